// The board at an instant of its past on its page, in Debian's chromium (headless, driven by
// puppeteer-core): the CPU's registers, a check's report and SIO1's pane.
//
// EXAM.COM in Exam2 takes a key by interrupt: put at the instants the analyzer shows IRQ4
// rising and falling, the CPU panel shows the code interrupted, then the handler reading the
// byte (AL holding it), one instruction after the IN before it. A receive handler of the
// tests' own that changes BX makes a check's report: a click on it puts the board at the
// report's instant, BX changed there and not before the byte came; the same click is refused
// by name once the instant has left a short history, and without one. A program echoing on
// SIO1 shows its pane's older text when the page goes back, and all of it again with Now.
// Every wait is on something the page shows; the time-outs are only safety nets.
//
// Environment: EXBOARD, EXAM_COM, INTERRUPT_MISTAKES_COM (its byte at 102h picks the mistake),
// SIO1_COM; CHROMIUM (default: chromium on PATH).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');
const { state, fail, check, chromiumPath, experimentLoop, spawnExboard, launchChromium, runTest } = require('./harness');

const SAFETY_MS = 90000;
const boards = [];
let browser = null;

function startExboard(program, extra = []) {
  const b = spawnExboard([program, '--web', '0', '--serial', 'tcp:0,wait=off'].concat(extra));
  boards.push(b);
  return b.url;
}

async function openPage(url, errors) {
  const page = await browser.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  page.setDefaultTimeout(SAFETY_MS);
  await page.goto(url);
  await page.waitForFunction(() => window.exboardPage && window.exboardPage.hello() && window.exboardPage.status());
  return page;
}

// Waits for `fn(arg)` on the page; on the safety net's end, fails saying what the page shows.
async function waitFor(page, fn, arg, what) {
  await page.bringToFront();   // a tab in the background is held by the browser
  await page.waitForFunction(fn, {}, arg).catch(async () => fail('the page never showed ' + what + '; the CPU panel: ' +
    JSON.stringify(await page.evaluate(() => window.exboardPage.cpu())) + '\nthe status: ' +
    JSON.stringify(await page.evaluate(() => window.exboardPage.status())) + '\nthe note: ' +
    await page.evaluate(() => window.exboardPage.note())));
  console.log('ok: the page shows ' + what);
}

// Puts the board at instruction `at` as a click on the analyzer's time axis does, and waits
// until the page shows that instant; returns the CPU panel as shown there.
async function goTo(page, at, what) {
  await page.evaluate((t) => window.exboardPage.goTo(t), at);
  await waitFor(page, (t) => {
    const s = window.exboardPage.status(), c = window.exboardPage.cpu();
    return s.now === t && s.history.past && c && c.instant.includes('(instruction ' + t + '), in the past');
  }, at, what);
  return page.evaluate(() => window.exboardPage.cpu());
}

const hex = (v) => v.toString(16).toUpperCase().padStart(4, '0');

// EXAM.COM: the CPU at the instants of a key's interrupt.
async function examRegisters(errors) {
  const page = await openPage(await startExboard(process.env.EXAM_COM, ['--tick-hz', '1000']), errors);
  await waitFor(page, (t) => window.exboardPage.terminalText().includes(t), 'ExamSpecial', 'the ExamSpecial banner');
  const first = await page.evaluate(() => window.exboardPage.cpu());
  check(/^at \d+\.\d{6} s \(instruction \d+\), now$/.test(first.instant) && first.varsInstant === first.instant,
    'the CPU panel and the program\'s state say they show now: "' + first.instant + '"');
  await page.click('#terminal');
  await page.keyboard.type('q');
  await waitFor(page, experimentLoop, 'Exam2', 'Exam2 running its loop');
  await page.keyboard.type('a');
  await waitFor(page, () => window.exboardPage.terminalText().includes('A') &&
    window.exboardPage.changes('IRQ4').length >= 2, null, 'the echo "A" and IRQ4 raised and lowered for the key');
  const irq4 = await page.evaluate(() => window.exboardPage.changes('IRQ4'));
  const up = irq4[irq4.length - 2], down = irq4[irq4.length - 1];
  check(up.v === 1 && down.v === 0 && down.when > up.when, 'IRQ4 rose at ' + up.when + ' and fell at ' + down.when);

  // Where IRQ4 rose the CPU is in the code the interrupt is about to break into.
  const atUp = await goTo(page, up.when, 'the board at the instant IRQ4 rose');
  check(!/sio_rx_isr/.test(atUp.where), 'there the CPU is not yet in the receive handler: ' + atUp.csip + ' ' + atUp.where);
  check(atUp.varsInstant === atUp.instant, 'the program\'s state names the same instant: "' + atUp.varsInstant + '"');
  // Where it fell, the handler has just read the byte from RBR: AL holds the key.
  const atDown = await goTo(page, down.when, 'the board at the instant IRQ4 fell');
  check(/^\(sio_rx_isr_body\+0x[0-9a-f]+, \w+\.cpp:\d+\)$/.test(atDown.where),
    'there the CPU is in the receive handler, with its source line: ' + atDown.csip + ' ' + atDown.where);
  check(atDown.ax.endsWith(hex('a'.charCodeAt(0)).slice(2)), 'AL holds the key read, a: AX ' + atDown.ax);
  check(!atDown.lit.includes('IF'), 'inside the handler IF is clear: FLAGS ' + atDown.flags + ' (' + atDown.lit + ')');
  check(atDown.csip !== atUp.csip || atDown.ax !== atUp.ax || atDown.sp !== atUp.sp, 'the registers differ between the two instants');
  // One instruction before, the CPU is at that IN, one byte back.
  const before = await goTo(page, down.when - 1, 'the board one instruction before');
  const [cs, ip] = atDown.csip.split(':').map((h) => parseInt(h, 16));
  check(before.csip === hex(cs) + ':' + hex(ip - 1), 'the CPU is at the IN before it (' + before.csip + ', then ' + atDown.csip + ')');
  // The board stays at that instant while the page's updates come.
  for (let k = 0; k < 3; k++) {
    await page.evaluate(() => { window.seenStatus = window.exboardPage.status(); });
    await waitFor(page, () => window.exboardPage.status() !== window.seenStatus, null, 'a later update');
  }
  const still = await page.evaluate(() => window.exboardPage.cpu());
  check(still.csip === before.csip && still.ax === before.ax && still.instant === before.instant,
    'the CPU panel stays at that instant: ' + still.csip + ' ' + still.instant);

  await page.click('#now');
  await waitFor(page, () => window.exboardPage.instant() === 'now' && /, now$/.test(window.exboardPage.cpu().instant) &&
    !window.exboardPage.status().history.past, null, 'the CPU panel at now again');
  await page.close();
}

// A receive handler that changes BX: its report's instant, and the refusals.
async function checkReport(errors) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exboard-instant-'));
  const program = path.join(dir, 'clobber.com');
  const image = fs.readFileSync(process.env.INTERRUPT_MISTAKES_COM);
  image[2] = 2;   // offset 102h: BX changed by the handler
  fs.writeFileSync(program, image);

  // Reports the page lists, once there are `n`.
  const reportsOf = async (page, n) => {
    await waitFor(page, (k) => window.exboardPage.reports().length === k, n, n + ' report(s) listed');
    return page.evaluate(() => window.exboardPage.reports());
  };
  const keyAndReport = async (page) => {
    await page.click('#terminal');
    await page.keyboard.type('x');
    const [r] = await reportsOf(page, 1);
    check(r.name === 'handler-clobbers' && /EBX changed/.test(r.sentence), 'the report names the handler changing EBX: ' + r.text);
    return r;
  };

  const page = await openPage(await startExboard(program), errors);
  const before = (await page.evaluate(() => window.exboardPage.status())).now;
  const r = await keyAndReport(page);
  check(r.when > before, 'the report was made after the instant ' + before + ' (at ' + r.when + ')');
  const place = hex(r.cs) + ':' + hex(r.ip);
  const clickReport = async () => {
    await page.click('#checks li:nth-child(1)');
    await waitFor(page, ([t, p]) => {
      const s = window.exboardPage.status();
      return s.history.past && s.now === t && window.exboardPage.instant().endsWith('; the instant of the check "handler-clobbers" at ' + p);
    }, [r.when, place], 'the board at the report\'s instant, the status naming the report');
    return page.evaluate(() => window.exboardPage.cpu());
  };
  const atReport = await clickReport();
  check(atReport.bx === '1234' && atReport.instant.includes('(instruction ' + r.when + '), in the past'),
    'at the report\'s instant the CPU panel shows BX as the handler left it, 1234: ' + JSON.stringify(atReport));
  const marked = await page.evaluate(() => window.exboardPage.marked());
  check(marked.when === r.when && marked.x !== null && !(await page.evaluate(() => window.exboardPage.view().follow)),
    'the analyzer holds still on the report\'s instant and marks it');
  const atBefore = await goTo(page, before, 'the board before the byte came');
  check(atBefore.bx === '0000', 'before the byte came BX is 0000: ' + atBefore.bx);
  check(!(await page.evaluate(() => window.exboardPage.instant())).includes('handler-clobbers'),
    'elsewhere the status no longer names the report');
  const again = await clickReport();
  check(again.bx === '1234' && again.csip === atReport.csip && again.sp === atReport.sp,
    'a second click shows the same instant again: ' + again.csip + ' BX ' + again.bx);
  // "Why didn't it fire?" asked there: the chain at that instant, and a last request that
  // may be later than it said to be what the checks saw up to now.
  await page.select('#why-irq', '4');
  await page.click('#why');
  await waitFor(page, (t) => {
    const a = window.exboardPage.whyAnswer();
    return a && a.irq === 4 && a.when === t;
  }, r.when, 'the answer about IRQ4 asked at the report\'s instant');
  const why = await page.$eval('#why-text', (e) => e.textContent);
  check(why.includes('IRQ4, at this instant') && /Its last request, as the checks saw it up to now \(\d+\.\d{6} s; it may be later than the instant shown\):/.test(why),
    'asked in the past, the answer says whose its last request is: ' + why.split('\n').filter((l) => /last request/.test(l)));
  await page.click('#now');
  await waitFor(page, () => window.exboardPage.instant() === 'now', null, 'now again');
  await page.close();

  // A history of a fifth of a second: once the report's instant has left it, the click is
  // refused by name and the page stays at now.
  const short = await openPage(await startExboard(program, ['--history', '200ms']), errors);
  const old = await (async () => {
    await short.click('#terminal');
    await short.keyboard.type('x');
    await waitFor(short, () => window.exboardPage.reports().length === 1, null, 'the report with a short history');
    return (await short.evaluate(() => window.exboardPage.reports()))[0];
  })();
  await waitFor(short, (t) => window.exboardPage.status().history.start > t, old.when, 'the history moved past the report');
  await short.click('#checks li:nth-child(1)');
  await waitFor(short, (t) => new RegExp('^the board cannot go to the instant of the check "handler-clobbers" \\(\\d+\\.\\d{6} s\\): ' +
    'no instant ' + t + ' in the history').test(window.exboardPage.note()), old.when,
  'the refusal of an instant older than the history, naming the report');
  check(await short.evaluate(() => window.exboardPage.instant()) === 'now', 'after the refusal the page still shows now');
  await short.close();

  // No history at all.
  const bare = await openPage(await startExboard(program, ['--history', 'off']), errors);
  await bare.click('#terminal');
  await bare.keyboard.type('x');
  await waitFor(bare, () => window.exboardPage.reports().length === 1, null, 'the report without a history');
  await bare.click('#checks li:nth-child(1)');
  await waitFor(bare, () => /^the board cannot go to the instant of the check "handler-clobbers" .*keeps no history/
    .test(window.exboardPage.note()), null, 'the refusal without a history, naming the report');
  await bare.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

// SIO1's pane when the page goes back.
async function sio1Pane(errors) {
  const page = await openPage(await startExboard(process.env.SIO1_COM), errors);
  const exboard = boards[boards.length - 1];
  await waitFor(page, () => window.exboardPage.terminalText().includes('ready') && window.exboardPage.term1Shown(), null,
    '"ready" on SIO0 and SIO1\'s pane open');
  await page.click('#terminal1');
  await page.keyboard.type('ab');
  await waitFor(page, () => window.exboardPage.term1Text().includes('ab') && window.exboardPage.allFrames('tx1').length === 2,
    null, 'the echo of "ab" in SIO1\'s pane');
  await page.keyboard.type('cd');
  await waitFor(page, () => window.exboardPage.term1Text().includes('abcd') && window.exboardPage.allFrames('tx1').length === 4,
    null, 'the echo of "abcd"');
  const tx1 = await page.evaluate(() => window.exboardPage.framesWithTimes('tx1'));
  const rx1 = await page.evaluate(() => window.exboardPage.framesWithTimes('rx1'));
  const at = Math.round((tx1[1].end + rx1[2].start) / 2);
  check(tx1[1].end < at && at < rx1[2].start, 'an instant between the echo of b and the key c: ' + at);
  await goTo(page, at, 'the board between the echo of b and the key c');
  await waitFor(page, () => {
    const t = window.exboardPage.term1Text();
    return t.includes('ab') && !t.includes('abc');
  }, null, 'SIO1\'s pane with "ab" alone, as it was then');
  check((await page.evaluate(() => window.exboardPage.terminalText())).includes('ready'), 'SIO0\'s terminal still shows "ready"');
  await page.click('#now');
  await waitFor(page, () => window.exboardPage.instant() === 'now' && window.exboardPage.term1Text().includes('abcd'), null,
    'SIO1\'s pane with "abcd" again at now');
  await page.click('#terminal1');
  await page.keyboard.type('q');
  const end = await exboard.ended;
  check(end.code === 0, '\'q\' on SIO1 ended the program with status 0 (' + JSON.stringify(end) + ')');
  await page.close();
}

async function main() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=1366,768'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await launchChromium(puppeteer, { args, defaultViewport: { width: 1366, height: 768 } });
  const errors = [];
  await examRegisters(errors);
  await checkReport(errors);
  await sio1Pane(errors);
  check(errors.length === 0, 'no script errors on the pages' + (errors.length ? ': ' + errors.join('; ') : ''));
}

runTest(main);
