// The board's page in a real browser: Debian's chromium, headless, driven by puppeteer-core.
// exboard runs EXAM.COM with its line on TCP and the page on a free port; the test opens the
// page, types into its terminal as a user would and reads back what the page shows. Every
// wait is on something the page (or exboard) shows; the time-outs are only safety nets.
//
// Environment: EXBOARD, EXAM_COM (set by ctest); CHROMIUM (default: chromium on PATH);
// SCREENSHOT, where to write a picture of the page in the middle of Exam2.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const SAFETY_MS = 90000;
let exboard = null;
let browser = null;
let profile = null;
let failed = false;

function fail(message) {
  console.error('FAIL: ' + message);
  failed = true;
  throw new Error(message);
}
function check(ok, message) {
  if (ok) console.log('ok: ' + message);
  else fail(message);
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, 'chromium');
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (e) { /* next */ }
  }
  fail('chromium is not on PATH (install Debian\'s chromium, or set CHROMIUM)');
}

// Starts exboard and resolves with the page's address once exboard has printed it.
function startExboard() {
  return new Promise((resolve, reject) => {
    // The timer at 1 kHz: the program's pauses, counted in ticks, pass ten times quicker.
    exboard = spawn(process.env.EXBOARD, [process.env.EXAM_COM, '--web', '0', '--serial', 'tcp:0,wait=off',
      '--tick-hz', '1000'],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    exboard.stderrText = '';
    exboard.stdout.on('data', () => {});
    exboard.stderr.on('data', (d) => {
      exboard.stderrText += d.toString();
      const m = exboard.stderrText.match(/page is at (http:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    exboard.ended = new Promise((done) => exboard.on('exit', (code, signal) => done({ code, signal })));
    exboard.ended.then((e) => reject(new Error('exboard ended before it served the page: ' + JSON.stringify(e) +
      '\n' + exboard.stderrText)));
  });
}

// One HTTP request; resolves with {status, body} or, for an upgrade, {status: 101}.
function request(url, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { headers });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve({ status: res.statusCode }); });
    req.on('error', reject);
    req.end();
  });
}

function wsHeaders(origin) {
  return { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin };
}

async function main() {
  const url = await startExboard();
  const u = new URL(url);
  const token = u.searchParams.get('token');
  check(/^[0-9a-f]{32}$/.test(token), 'exboard printed the page\'s address with a token: ' + url);

  // Refusals: no token; a WebSocket from another origin; the right one is let in.
  let r = await request(u.origin + '/');
  check(r.status === 403 && /access token/.test(r.body), 'a request without the token is refused (' + r.status + ')');
  r = await request(u.origin + '/ws?token=' + token, wsHeaders('http://evil.example'));
  check(r.status === 403 && /origin/.test(r.body), 'a WebSocket from another origin is refused (' + r.status + ')');
  r = await request(u.origin + '/ws?token=' + token, wsHeaders(u.origin));
  check(r.status === 101, 'a WebSocket from the page\'s own origin is let in');

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=1280,960'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'exboard-chromium-'));
  browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args, userDataDir: profile,
    defaultViewport: { width: 1280, height: 960 } });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.setDefaultTimeout(SAFETY_MS);
  // Forty connections that never send a request (as another page could open) are open
  // while this one loads: they must not lock it out.
  const idle = await Promise.all(Array.from({ length: 40 }, () => new Promise((resolve, reject) => {
    const s = net.connect(Number(u.port), u.hostname, () => resolve(s));
    s.on('error', () => {});   // the server closes them in its own time
    s.once('error', reject);
  })));
  const response = await page.goto(url);
  check(response.status() === 200, 'the page loads with 40 idle connections open (' + response.status() + ')');
  for (const s of idle) s.destroy();
  check((await browser.cookies()).length === 0, 'the page left no cookie in the browser');

  const terminal = () => page.evaluate(() => window.exboardPage.terminalText());
  const waitText = async (text, what) => {
    await page.waitForFunction((t) => window.exboardPage && window.exboardPage.terminalText().includes(t), {}, text)
      .catch(async () => fail('the terminal never showed ' + what + '; it shows:\n' + await terminal()));
    console.log('ok: the terminal shows ' + what);
  };
  // Text after the last banner, as the terminal shows it.
  const waitAfter = async (banner, text, what) => {
    await page.waitForFunction((b, t) => {
      const all = window.exboardPage.terminalText();
      const at = all.lastIndexOf(b);
      return at >= 0 && all.slice(at).replace(/\n/g, '').includes(t);
    }, {}, banner, text).catch(async () => fail('the terminal never showed ' + what + '; it shows:\n' + await terminal()));
    console.log('ok: the terminal shows ' + what);
  };

  await waitText('ExamSpecial', 'the ExamSpecial banner');
  await page.click('#terminal');
  await page.keyboard.type('ab1');
  await page.keyboard.down('Control');
  await page.keyboard.press('KeyJ');   // LF
  await page.keyboard.up('Control');
  await waitAfter('ExamSpecial', 'ab6ab6', '"ab6ab6"');
  await page.keyboard.type('q');
  await waitText('Exam2 -----', 'Exam2\'s banner');
  await page.waitForFunction(() => window.exboardPage.status().exp === 'Exam2');
  check(true, 'the status says Exam2 runs');

  // Exam2: each key through the interrupt handler into rx_buf, taken by the loop, shown
  // as a capital, the LED toggled. rx_count is above 0 only until the loop's next take, which
  // may come before the page's next update (updates are merged), so what is waited for is what
  // stays: the key in rx_buf's first cell (each take starts the buffer again) and rx_count back
  // at 0.
  const ledBefore = await page.$eval('#led', (e) => e.getAttribute('data-lit'));
  const firstCell = () => page.evaluate(() => {
    const cell = document.querySelector('#rx_buf i');
    return cell ? cell.getAttribute('title') : '(no rx_buf on the page)';
  });
  for (const [key, shown] of [['a', 'A'], ['b', 'AB'], ['c', 'ABC']]) {
    await page.keyboard.type(key);
    await waitAfter('Exam2 -----', shown, '"' + shown + '"');
    const title = '[0] 0x' + key.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0');
    await page.waitForFunction((t) => {
      const cell = document.querySelector('#rx_buf i');
      const count = document.querySelector('#var-rx_count .value');
      return cell && cell.getAttribute('title') === t && count && Number(count.textContent) === 0;
    }, {}, title).catch(async () => fail('rx_buf[0] never showed ' + key + ' with rx_count back at 0; the cell says ' +
      await firstCell() + ', rx_count ' + await page.$eval('#var-rx_count .value', (e) => e.textContent).catch(() => '?')));
    check(true, 'rx_buf[0] holds ' + key + ' and rx_count is back at 0');
  }
  await page.waitForFunction((before) => document.querySelector('#led').getAttribute('data-lit') !== before, {}, ledBefore)
    .catch(() => fail('the LED never changed'));
  check(true, 'the LED on the page changed');

  // The analyzer: hold the view, widen it to the last few seconds, and find the frames.
  await page.click('#an-pause');
  for (let k = 0; k < 5; k++) await page.click('#an-out');
  const frames = await page.evaluate(() => window.exboardPage.visibleFrames('rx'));
  for (const c of 'abc')
    check(frames.includes(c.charCodeAt(0)), 'the analyzer shows an RXD frame for ' + c + ' (frames: ' + frames + ')');
  const vcd = await page.evaluate(() => window.exboardPage.vcd());
  check(/\$var wire 1 ! rxd \$end/.test(vcd) && (vcd.match(/^[01]!$/gm) || []).length >= 3 * 4,
    'the VCD of what is on screen has the RXD bits');
  await page.waitForFunction(() => document.getElementById('analyzer') && window.exboardPage.status());
  if (process.env.SCREENSHOT) {
    await page.screenshot({ path: process.env.SCREENSHOT, fullPage: true });
    console.log('ok: screenshot in ' + process.env.SCREENSHOT);
  }
  await page.click('#an-pause');
  await page.click('#terminal');   // the keys go to the terminal again, not the buttons

  // On to the end: Exam2_A takes a line, then 'q' ends the program with the farewell.
  await page.keyboard.type('q');
  await waitText('Exam2_A -----', 'Exam2_A\'s banner');
  await page.waitForFunction(() => window.exboardPage.status().exp === 'Exam2_A');
  await page.keyboard.type('cd');
  await page.keyboard.press('Enter');
  // The echo "CD", then the line as typed: only once the line is back is the next key at the
  // start of a line (a 'q' in the same batch as the Enter is dropped with the rest of it).
  await waitAfter('Exam2_A -----', 'CDcd', 'the echo "CD" and the line "cd"');
  await page.keyboard.type('q');
  await waitText('감사합니다.', 'the farewell');
  await page.waitForFunction(() => /ended, exit status 0/.test(document.getElementById('st-state').textContent))
    .catch(async () => fail('the page never said the run ended; it says ' +
      await page.$eval('#st-state', (e) => e.textContent)));
  check(true, 'the page says the run ended with exit status 0');
  const end = await exboard.ended;
  check(end.code === 0, 'exboard ended with status 0 (' + JSON.stringify(end) + ')');
  check(errors.length === 0, 'the page raised no script errors ' + JSON.stringify(errors));
}

main()
  .catch((e) => {
    if (!failed) console.error('FAIL: ' + (e && e.stack ? e.stack : e));
    failed = true;
  })
  .finally(async () => {
    if (browser) await browser.close().catch(() => {});
    // The browser's profile is ours alone; nothing of it is kept.
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
    if (exboard && exboard.exitCode === null) exboard.kill('SIGTERM');
    if (failed && exboard) console.error('exboard said:\n' + exboard.stderrText);
    console.log(failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
    process.exit(failed ? 1 : 0);
  });
