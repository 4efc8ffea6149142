// The board's page in a real browser: Debian's chromium, headless, driven by puppeteer-core.
// exboard runs EXAM.COM with its line on TCP and the page on a free port; the test opens the
// page, types into its terminal as a user would and reads back what the page shows. Every
// wait is on something the page (or exboard) shows; the time-outs are only safety nets.
//
// Environment: EXBOARD, EXAM_COM, STUDENT_COM (a student's program without an ELF twin; set by
// ctest); CHROMIUM (default: chromium on PATH); SCREENSHOT, where to write a picture of the
// page in the middle of Exam2; SHOTS, a folder for the pictures of the page at each screen
// size (named in the log).
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const puppeteer = require('puppeteer-core');
const { state, fail, check, chromiumPath, experimentLoop, spawnExboard, launchChromium, runTest, started } = require('./harness');

const SAFETY_MS = 90000;
let exboard = null;
let browser = null;

// Starts exboard on `program` and resolves with the page's address once exboard has printed it.
function startExboard(program) {
  // The timer at 1 kHz: the program's pauses, counted in ticks, pass ten times quicker.
  exboard = spawnExboard([program, '--web', '0', '--serial', 'tcp:0,wait=off', '--tick-hz', '1000']);
  return exboard.url;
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

// The screen sizes the page is made for: a laptop's and a desktop's.
const SIZES = [[1366, 768], [1920, 1080]];
const ROWS = ['RXD', 'TXD', 'IRQ0', 'IRQ4', 'IF', 'LED'];

// Where the page's parts are, in the window's coordinates.
function geometry(page) {
  return page.evaluate((rowNames) => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    const canvas = document.getElementById('analyzer');
    const c = canvas.getBoundingClientRect();
    const term = document.getElementById('terminal');
    const cs = getComputedStyle(term);
    const screen = term.querySelector('.xterm-screen');
    const size = window.exboardPage.terminalSize();
    const rows = window.exboardPage.rows();
    return {
      window: { width: innerWidth, height: innerHeight },
      scroll: { width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight },
      board: box(document.getElementById('board')),
      terminal: box(screen),
      panel: { width: term.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight),
        height: term.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) },
      cols: size.cols,
      rows: size.rows,
      lines: rows.filter((r) => rowNames.includes(r.name)).map((r) => ({ name: r.name,
        left: c.left + canvas.clientLeft, right: c.left + canvas.clientLeft + canvas.clientWidth,
        top: c.top + canvas.clientTop + r.top, bottom: c.top + canvas.clientTop + r.bottom })),
      drawnFor: canvas.clientWidth,
    };
  }, ROWS);
}

// What is wrong with the page's fit in its window, or '' when nothing is: the board, the
// terminal and the analyzer's main lines within the window, nothing to scroll, and the
// terminal as many cells as its panel holds (less than one cell and the scroll bar spare).
function misfit(g) {
  const out = [];
  const inside = (b) => b.left >= 0 && b.top >= 0 && b.right <= g.window.width + 0.5 && b.bottom <= g.window.height + 0.5;
  if (g.scroll.height > g.window.height || g.scroll.width > g.window.width)
    out.push('the page scrolls (' + g.scroll.width + 'x' + g.scroll.height + ')');
  if (!inside(g.board)) out.push('the board is at ' + JSON.stringify(g.board));
  if (!inside(g.terminal)) out.push('the terminal is at ' + JSON.stringify(g.terminal));
  if (g.lines.map((l) => l.name).join() !== ROWS.join()) out.push('the analyzer drew the lines ' + g.lines.map((l) => l.name));
  for (const l of g.lines) if (!inside(l)) out.push('the analyzer\'s ' + l.name + ' is at ' + JSON.stringify(l));
  const cellW = g.terminal.width / g.cols, cellH = g.terminal.height / g.rows;
  if (g.terminal.width > g.panel.width + 0.5 || g.terminal.width + cellW + 14 < g.panel.width)
    out.push(g.cols + ' columns of ' + cellW.toFixed(2) + ' px in a panel ' + g.panel.width + ' px wide');
  if (g.terminal.height > g.panel.height + 0.5 || g.terminal.height + cellH < g.panel.height)
    out.push(g.rows + ' rows of ' + cellH.toFixed(2) + ' px in a panel ' + g.panel.height + ' px high');
  return out.join('; ');
}

// Sets the window's size and waits for the page to fit it; a picture of it goes to SHOTS.
async function checkFits(page, [w, h], shot) {
  await page.setViewport({ width: w, height: h });
  let g = null;
  const deadline = Date.now() + SAFETY_MS;
  for (;;) {
    g = await geometry(page);
    if (g.window.width === w && !misfit(g)) break;
    if (Date.now() > deadline) fail('at ' + w + 'x' + h + ' the page does not fit: ' + misfit(g));
    await new Promise((r) => setTimeout(r, 100));
  }
  check(true, 'at ' + w + 'x' + h + ' the board, the terminal (' + g.cols + 'x' + g.rows + ') and the analyzer\'s ' +
    ROWS.join(', ') + ' lie in the window, nothing to scroll');
  if (shot && process.env.SHOTS) {
    fs.mkdirSync(process.env.SHOTS, { recursive: true });
    const file = path.join(process.env.SHOTS, shot + '-' + w + 'x' + h + '.png');
    await page.screenshot({ path: file });
    console.log('ok: picture of the page at ' + w + 'x' + h + ' in ' + file);
  }
  return g;
}

async function main() {
  const url = await startExboard(process.env.EXAM_COM);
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
    '--disable-component-update', '--disable-sync', '--window-size=1366,768'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await launchChromium(puppeteer, { args, defaultViewport: { width: 1366, height: 768 } });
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
  await page.waitForFunction(() => window.exboardPage.status());

  // The program's own name, and the ELF twin its symbols come from.
  const hello = await page.evaluate(() => window.exboardPage.hello());
  check(hello.program === 'EXAM.COM' && hello.elf === 'exam.elf' && hello.symbols,
    'the page is told the program is EXAM.COM with its symbols from exam.elf (' + hello.program + ', ' + hello.elf + ')');
  const title = await page.title();
  check(title.includes('EXAM.COM'), 'the window\'s title names the program: "' + title + '"');
  const named = await page.evaluate(() => [document.getElementById('program').title, document.getElementById('vars-note').textContent]);
  check(named[0] === 'symbols from exam.elf' && named[1] === '', 'the page says its symbols come from exam.elf (' + named + ')');

  // The PIC's and the UART's bits: each cell named (IRQ7..IRQ0 over the PIC's, the register's
  // bit names in the UART's), lit as the register's value says.
  const legend = await page.evaluate(() => {
    const row = (id) => {
      const cells = Array.from(document.getElementById(id).querySelectorAll('td'));
      return { names: cells.slice(0, 8).map((c) => c.textContent), titles: cells.slice(0, 8).map((c) => c.title),
        lit: cells.slice(0, 8).map((c) => (c.classList.contains('on') ? 1 : 0)), hex: cells[8].textContent };
    };
    const heads = Array.from(document.querySelectorAll('#pic tr:first-child th')).map((c) => c.textContent).filter((t) => t);
    const out = { heads, s: window.exboardPage.status() };
    for (const id of ['pic-imr', 'pic-irr', 'pic-isr', 'uart-ier', 'uart-lcr', 'uart-lsr', 'uart-msr']) out[id] = row(id);
    return out;
  });
  check(legend.heads.join(' ') === 'PIC IRQ7 IRQ6 IRQ5 IRQ4 IRQ3 IRQ2 IRQ1 IRQ0', 'the PIC\'s columns are headed ' + legend.heads.join(' '));
  check(/IMR bit 4: IRQ4 \(SIO0/.test(legend['pic-imr'].titles[3]) && /IRQ0 \(the timer/.test(legend['pic-isr'].titles[7]),
    'a PIC cell\'s tooltip names its bit and what drives it: "' + legend['pic-imr'].titles[3] + '"');
  const bitNames = { 'uart-ier': ',,,,EDSSI,ELSI,ETBEI,ERBFI', 'uart-lcr': 'DLAB,BC,SP,EPS,PEN,STB,WLS1,WLS0',
    'uart-lsr': ',TEMT,THRE,BI,FE,PE,OE,DR', 'uart-msr': 'DCD,RI,DSR,CTS,DDCD,TERI,DDSR,DCTS' };
  for (const [id, names] of Object.entries(bitNames))
    check(legend[id].names.join() === names, id.slice(5).toUpperCase() + '\'s cells are named ' + legend[id].names.join(' '));
  check(/LSR bit 0, DR: data ready/.test(legend['uart-lsr'].titles[7]), 'a UART cell\'s tooltip says what its bit means: "' +
    legend['uart-lsr'].titles[7] + '"');
  for (const id of ['pic-imr', 'pic-irr', 'pic-isr', 'uart-ier', 'uart-lcr', 'uart-lsr', 'uart-msr']) {
    const v = parseInt(legend[id].hex, 16);
    const want = [7, 6, 5, 4, 3, 2, 1, 0].map((k) => (v >> k) & 1);
    check(legend[id].lit.join('') === want.join(''), id + ' ' + legend[id].hex + ' lights the cells ' + legend[id].lit.join(''));
  }
  check(parseInt(legend['pic-imr'].hex, 16) === legend.s.pic.imr && parseInt(legend['uart-lcr'].hex, 16) === legend.s.uart.lcr,
    'the registers shown are the board\'s (IMR ' + legend.s.pic.imr + ', LCR ' + legend.s.uart.lcr + ')');

  // The page fits a laptop's screen and a desktop's; the terminal follows its panel.
  const fits = [];
  for (const size of SIZES) fits.push(await checkFits(page, size, 'exam'));
  check(fits[1].cols > fits[0].cols && fits[1].rows > fits[0].rows,
    'the terminal grew with its panel: ' + fits[0].cols + 'x' + fits[0].rows + ' to ' + fits[1].cols + 'x' + fits[1].rows);
  await checkFits(page, SIZES[0], null);
  check(!(await page.evaluate(() => window.exboardPage.term1Shown())),
    'SIO1\'s pane stays closed: EXAM.COM never sets SIO1 up');

  await page.click('#terminal');
  await page.keyboard.type('ab1');
  await page.keyboard.down('Control');
  await page.keyboard.press('KeyJ');   // LF
  await page.keyboard.up('Control');
  await waitAfter('ExamSpecial', 'ab6ab6', '"ab6ab6"');
  await page.keyboard.type('q');
  await waitText('Exam2 -----', 'Exam2\'s banner');
  await page.waitForFunction(experimentLoop, {}, 'Exam2');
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

  // The analyzer. The last frame: the echo of the last key typed, centred, its bits readable
  // and its byte written on it; the view no longer follows, and says so.
  const view = () => page.evaluate(() => window.exboardPage.view());
  const labelText = (b) => (b >= 0x21 && b < 0x7F ? "'" + String.fromCharCode(b) + "'" : '0x' + b.toString(16).toUpperCase().padStart(2, '0'));
  await page.click('#an-last');
  await page.waitForFunction(() => !window.exboardPage.view().follow && window.exboardPage.labels().length > 0)
    .catch(async () => fail('Last frame showed no labelled frame: ' + JSON.stringify(await view())));
  const last = await page.evaluate(() => {
    const [rx, tx] = window.exboardPage.lastFrames();
    return Object.assign(!rx ? tx : !tx ? rx : rx.end >= tx.end ? rx : tx, { line: tx && (!rx || tx.end >= rx.end) ? 'TXD' : 'RXD' });
  });
  check(last.line === 'TXD' && last.byte === 0x43, 'the last frame is the echo of the last key typed, \'C\' on TXD (' +
    last.line + ' ' + labelText(last.byte) + ')');
  const frameLength = last.end - last.start;
  // The view may get there over a few frames of the page's drawing: wait for it (a loaded
  // machine draws slowly), then look.
  await page.waitForFunction((s, e) => {
    const w = window.exboardPage.view();
    return Math.abs((w.t0 + w.t1) / 2 - (s + e) / 2) < (e - s) * 0.01 && w.t1 - w.t0 <= 20 * (e - s);
  }, { timeout: 20000 }, last.start, last.end).catch(() => {});
  let v = await view();
  check(Math.abs((v.t0 + v.t1) / 2 - (last.start + last.end) / 2) < frameLength * 0.01 && v.t1 - v.t0 <= 20 * frameLength &&
    (v.right - v.left) * frameLength / (v.t1 - v.t0) / last.bits >= 8,
    'Last frame centres it at ' + ((v.t1 - v.t0) / frameLength).toFixed(1) + ' frames across (' +
    ((v.right - v.left) * frameLength / (v.t1 - v.t0) / last.bits).toFixed(1) + ' px a bit)');
  let labels = await page.evaluate(() => window.exboardPage.labels());
  check(labels.some((l) => l.row === 'TXD' && l.text === "'C'"), 'the frame is labelled \'C\' (' + JSON.stringify(labels) + ')');
  let followShown = await page.evaluate(() => [document.getElementById('an-follow').classList.contains('on'),
    document.getElementById('an-span').textContent]);
  check(!followShown[0] && /^history/.test(followShown[1]), 'the page shows the view no longer follows: ' + followShown[1]);
  if (process.env.SCREENSHOT) {
    await page.screenshot({ path: process.env.SCREENSHOT });
    console.log('ok: screenshot in ' + process.env.SCREENSHOT);
  }

  // The wheel zooms around the pointer: the time under it stays under it.
  const canvasAt = await page.$eval('#analyzer', (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left + e.clientLeft, y: r.top + e.clientTop };
  });
  const px = v.left + (v.right - v.left) * 0.3;
  const timeAt = (x) => page.evaluate((x) => window.exboardPage.timeAtX(x), x);
  const under = await timeAt(px);
  await page.mouse.move(canvasAt.x + px, canvasAt.y + 60);
  await page.mouse.wheel({ deltaY: -100 });
  await page.waitForFunction((span) => {
    const w = window.exboardPage.view();
    return w.t1 - w.t0 < span * 0.9;
  }, {}, v.t1 - v.t0).catch(async () => fail('the wheel did not zoom in: ' + JSON.stringify(await view())));
  let w = await view();
  const underNow = await timeAt(px);
  const perPixel = (w.t1 - w.t0) / (w.right - w.left);
  check(Math.abs(underNow - under) < perPixel * 0.5 && !w.follow, 'the wheel zoomed in ' + ((v.t1 - v.t0) / (w.t1 - w.t0)).toFixed(2) +
    'x with the time under the pointer kept (' + (under / w.ips).toFixed(7) + ' s, now ' + (underNow / w.ips).toFixed(7) + ' s)');

  // A drag pans by the time dragged: 300 px to the right shows what came 300 px' worth before.
  v = w;
  await page.mouse.down();
  await page.mouse.move(canvasAt.x + px + 300, canvasAt.y + 60, { steps: 6 });
  await page.mouse.up();
  await page.waitForFunction((t1) => window.exboardPage.view().t1 !== t1, {}, v.t1)
    .catch(async () => fail('the drag did not move the view: ' + JSON.stringify(await view())));
  w = await view();
  const dragged = 300 * (v.t1 - v.t0) / (v.right - v.left);
  check(Math.abs((v.t1 - w.t1) - dragged) < perPixel && Math.abs((w.t1 - w.t0) - (v.t1 - v.t0)) < 1e-6 * (v.t1 - v.t0),
    'a drag of 300 px moved the view ' + ((v.t1 - w.t1) / w.ips * 1e3).toFixed(4) + ' ms back (' + (dragged / w.ips * 1e3).toFixed(4) + ' ms dragged)');

  // A sideways wheel pans too: 200 px forward.
  v = w;
  await page.mouse.wheel({ deltaX: 200 });
  await page.waitForFunction((t1) => window.exboardPage.view().t1 !== t1, {}, v.t1)
    .catch(async () => fail('the sideways wheel did not move the view: ' + JSON.stringify(await view())));
  w = await view();
  check(Math.abs((w.t1 - v.t1) - 200 * (v.t1 - v.t0) / (v.right - v.left)) < perPixel && !w.follow,
    'a sideways wheel of 200 px moved the view ' + ((w.t1 - v.t1) / w.ips * 1e3).toFixed(4) + ' ms forward');

  // Zoomed out as far as it goes, the view holds the whole history the page keeps (no wider):
  // the three keys' frames, and its VCD their bits.
  for (let k = 0; k < 12; k++) await page.click('#an-out');
  await page.waitForFunction(() => {
    const w = window.exboardPage.view();
    return !w.follow && (w.t0 <= w.earliest + 1e-6 * (w.t1 - w.t0) || w.t1 - w.t0 >= 5 * w.ips);
  }).catch(async () => fail('zooming out did not widen the view to the history: ' + JSON.stringify(await view())));
  w = await view();
  check(w.t0 >= w.earliest - 1e-6 * (w.t1 - w.t0), 'zoomed out, the view starts no earlier than the history kept (' +
    (w.t0 / w.ips).toFixed(4) + ' s, ' + ((w.t1 - w.t0) / w.ips).toFixed(3) + ' s across)');
  const frames = await page.evaluate(() => window.exboardPage.visibleFrames('rx'));
  for (const c of 'abc')
    check(frames.includes(c.charCodeAt(0)), 'the analyzer shows an RXD frame for ' + c + ' (frames: ' + frames + ')');
  const vcd = await page.evaluate(() => window.exboardPage.vcd());
  check(/\$var wire 1 ! rxd \$end/.test(vcd) && (vcd.match(/^[01]!$/gm) || []).length >= 3 * 4,
    'the VCD of what is on screen has the RXD bits');
  // Saved from the button, the file is named after the program.
  const downloads = fs.mkdtempSync(path.join(started.profile, 'downloads-'));
  const cdp = await page.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.click('#an-vcd');
  const saved = path.join(downloads, 'EXAM.vcd');
  for (const deadline = Date.now() + SAFETY_MS; !fs.existsSync(saved);) {
    if (Date.now() > deadline) fail('Save as VCD saved no EXAM.vcd (the folder has ' + fs.readdirSync(downloads) + ')');
    await new Promise((r) => setTimeout(r, 100));
  }
  check(fs.readFileSync(saved, 'latin1').startsWith('$comment exboard: EXAM.COM'), 'Save as VCD saved EXAM.vcd');

  // Follow live: the right edge is the present again, and the page says so.
  const before = await page.evaluate(() => window.exboardPage.view().latest);
  await page.click('#an-follow');
  await page.waitForFunction((t) => {
    const w = window.exboardPage.view();
    return w.follow && w.t1 >= t && document.getElementById('an-follow').classList.contains('on') &&
      /^live/.test(document.getElementById('an-span').textContent);
  }, {}, before).catch(async () => fail('Follow live did not follow: ' + JSON.stringify(await view())));
  check(true, 'Follow live shows the present again');
  await page.click('#terminal');   // the keys go to the terminal again, not the buttons

  // On to the end: Exam2_A takes a line, then 'q' ends the program with the farewell.
  await page.keyboard.type('q');
  await waitText('Exam2_A -----', 'Exam2_A\'s banner');
  await page.waitForFunction(experimentLoop, {}, 'Exam2_A');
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
  await page.close();

  // A student's program with no ELF twin: the page names it and says it has no symbols. A
  // restart leaves a dim mark in the terminal, between the old run's output and the new one's,
  // and the mark never goes on the line: the program, which ends with the number of keys it
  // read, counts only those typed after it.
  const studentUrl = await startExboard(process.env.STUDENT_COM);
  const student = exboard;
  const page2 = await browser.newPage();
  page2.on('pageerror', (e) => errors.push(e.message));
  page2.setDefaultTimeout(SAFETY_MS);
  await page2.goto(studentUrl);
  await page2.waitForFunction(() => window.exboardPage && window.exboardPage.hello() && window.exboardPage.status());
  const name = path.basename(process.env.STUDENT_COM);
  const told = await page2.evaluate(() => window.exboardPage.hello());
  check(told.program === name && told.elf === null && !told.symbols, 'the page is told the program is ' + told.program +
    ' with no ELF twin (' + told.elf + ')');
  const title2 = await page2.title();
  check(title2.includes(name), 'the window\'s title names the student\'s program: "' + title2 + '"');
  const note2 = await page2.$eval('#vars-note', (e) => e.textContent);
  check(note2 === 'no symbols (' + name + ' has no ELF twin beside it)', 'the page says: ' + note2);
  await checkFits(page2, SIZES[0], 'student');
  const text2 = () => page2.evaluate(() => window.exboardPage.terminalText());
  await page2.click('#terminal');
  await page2.keyboard.type('hi');
  await page2.waitForFunction(() => window.exboardPage.terminalText().includes('hi'))
    .catch(async () => fail('the student\'s program never echoed "hi"; the terminal shows:\n' + await text2()));
  await page2.click('#restart');
  await page2.waitForFunction(() => window.exboardPage.dimLines().some((l) => /^--- restarted at \d+\.\d{3} s ---$/.test(l)))
    .catch(async () => fail('no restart mark; the terminal shows:\n' + await text2()));
  const mark = (await page2.evaluate(() => window.exboardPage.dimLines())).find((l) => /restarted/.test(l));
  check(true, 'the terminal shows a dim "' + mark + '"');
  await page2.waitForFunction(() => window.exboardPage.status().restarts === 1);
  await page2.click('#terminal');
  await page2.keyboard.type('yo');
  await page2.waitForFunction((m) => {
    const all = window.exboardPage.terminalText();
    return all.indexOf(m) > all.indexOf('hi') && all.slice(all.indexOf(m)).includes('yo');
  }, {}, mark).catch(async () => fail('"hi", the mark and "yo" are not in order; the terminal shows:\n' + await text2()));
  check(true, 'the mark stands between the first run\'s "hi" and the second\'s "yo"');
  await page2.keyboard.press('Escape');
  await page2.waitForFunction(() => /ended, exit status/.test(document.getElementById('st-state').textContent))
    .catch(async () => fail('the student\'s program never ended; the page says ' + await page2.$eval('#st-state', (e) => e.textContent)));
  const ended = await page2.$eval('#st-state', (e) => e.textContent);
  check(/ended, exit status 2\b/.test(ended), 'the second run read only the two keys typed after the restart: ' + ended);
  const studentEnd = await student.ended;
  check(studentEnd.code === 2, 'exboard ended with the program\'s status 2 (' + JSON.stringify(studentEnd) + ')');
  check(errors.length === 0, 'the pages raised no script errors ' + JSON.stringify(errors));
}

runTest(main);
