// Going back in time on the board's page, in Debian's chromium (headless, driven by
// puppeteer-core). exboard runs EXAM.COM with its history (on by default with --web); the test
// types two keys in Exam2, clicks the analyzer's time axis between the first key's echo and the
// second key, and reads the older state off the page: the terminal without the second echo,
// rx_buf with the first key, the instant named as the past. "Now" brings the present back; a
// key typed in the past starts a new future; an instant outside the history, and a run that
// keeps none, are refused by name. Every wait is on something the page shows; the time-outs are
// only safety nets.
//
// Environment: EXBOARD, EXAM_COM; CHROMIUM (default: chromium on PATH).
'use strict';
const puppeteer = require('puppeteer-core');
const { state, fail, check, chromiumPath, experimentLoop, spawnExboard, launchChromium, runTest } = require('./harness');

const SAFETY_MS = 90000;
const boards = [];
let browser = null;

function startExboard(extra) {
  const b = spawnExboard([process.env.EXAM_COM, '--web', '0', '--serial', 'tcp:0,wait=off', '--tick-hz', '1000']
    .concat(extra));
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

async function main() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=1366,768'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await launchChromium(puppeteer, { args, defaultViewport: { width: 1366, height: 768 } });
  const errors = [];
  const page = await openPage(await startExboard([]), errors);
  const exboard = boards[0];

  const terminal = () => page.evaluate(() => window.exboardPage.terminalText());
  // The terminal's text after Exam2's banner, its lines joined.
  const afterBanner = () => page.evaluate(() => {
    const all = window.exboardPage.terminalText();
    const at = all.lastIndexOf('Exam2 -----');
    return at < 0 ? null : all.slice(at + 'Exam2 -----'.length).replace(/\n/g, '');
  });
  const waitFor = async (fn, arg, what) => {
    await page.waitForFunction(fn, {}, arg).catch(async () => fail('the page never showed ' + what +
      '; the terminal shows:\n' + await terminal() + '\nthe status: ' + JSON.stringify(await page.evaluate(() =>
        window.exboardPage.status())) + '\nthe note: ' + await page.evaluate(() => window.exboardPage.note())));
    console.log('ok: the page shows ' + what);
  };
  const cellIs = (key) => '[0] 0x' + key.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0');
  // The echo `shown` after Exam2's banner, and `key` in rx_buf's first cell with rx_count back at 0.
  const waitKey = (shown, key, what) => waitFor(([s, title]) => {
    const all = window.exboardPage.terminalText();
    const at = all.lastIndexOf('Exam2 -----');
    const cell = document.querySelector('#rx_buf i');
    const count = document.querySelector('#var-rx_count .value');
    return at >= 0 && all.slice(at).replace(/\n/g, '').includes(s) && cell && cell.getAttribute('title') === title &&
      count && Number(count.textContent) === 0;
  }, [shown, cellIs(key)], what);

  await waitFor((t) => window.exboardPage.terminalText().includes(t), 'ExamSpecial', 'the ExamSpecial banner');
  const s0 = await page.evaluate(() => window.exboardPage.status());
  check(s0.history && !s0.history.past && await page.evaluate(() => window.exboardPage.instant()) === 'now',
    'with --web the board keeps its history, and the page says it shows now');
  await page.click('#terminal');
  await page.keyboard.type('q');
  await waitFor(experimentLoop, 'Exam2', 'Exam2 running its loop');

  await page.keyboard.type('a');
  await waitKey('A', 'a', 'the echo "A" with rx_buf[0] holding a');
  const txA = await page.evaluate(() => window.exboardPage.lastFrames()[1]);
  check(txA && txA.byte === 'A'.charCodeAt(0), 'the analyzer has the echo A as its last TXD frame');
  await page.keyboard.type('b');
  await waitKey('AB', 'b', 'the echo "AB" with rx_buf[0] holding b');
  const rxB = await page.evaluate(() => window.exboardPage.lastFrames()[0]);
  check(rxB && rxB.byte === 'b'.charCodeAt(0) && rxB.start > txA.end,
    'the analyzer has the key b as its last RXD frame, after the echo of a');

  // The view held still, with both frames on it.
  await page.click('#an-follow');
  let v = null;
  for (let k = 0; k < 12; k++) {
    await page.waitForFunction(() => !window.exboardPage.view().follow);
    v = await page.evaluate(() => window.exboardPage.view());
    if (v.t0 <= txA.end && v.t1 >= rxB.start) break;
    await page.click('#an-out');
    await page.waitForFunction((t1) => window.exboardPage.view().t1 - window.exboardPage.view().t0 > t1, {}, v.t1 - v.t0);
  }
  check(v.t0 <= txA.end && v.t1 >= rxB.start, 'the analyzer shows the echo of a and the key b');
  const target = (txA.end + rxB.start) / 2;
  // Where the target lies on the screen, read with the view in one go. The page may still
  // redraw its panels between that and the click (a status update changing the layout): the
  // view is read again after the click, and a click made on a view that moved is tried again
  // from the present.
  const geometry = () => page.evaluate(() => {
    const c = document.getElementById('analyzer');
    const r = c.getBoundingClientRect();
    return { view: window.exboardPage.view(), left: r.left + c.clientLeft, top: r.top + c.clientTop };
  });
  const same = (a, b) => a.left === b.left && a.top === b.top && a.view.t0 === b.view.t0 && a.view.t1 === b.view.t1 &&
    a.view.left === b.view.left && a.view.right === b.view.right;
  let past = null;
  for (let tries = 0; tries < 4 && past === null; tries++) {
    const g = await geometry();
    v = g.view;
    const px = v.left + (target - v.t0) / (v.t1 - v.t0) * (v.right - v.left);
    const perPixel = (v.t1 - v.t0) / (v.right - v.left);
    if (tries === 0)
      check(rxB.start - txA.end > 4 * perPixel, 'the gap between the echo and the key is wider than a few pixels (' +
        ((rxB.start - txA.end) / perPixel).toFixed(1) + ')');
    // On the time axis, at the top of the plot.
    await page.mouse.click(g.left + px, g.top + 8);
    await waitFor(() => {
      const s = window.exboardPage.status();
      return s.history && s.history.past && window.exboardPage.instant().startsWith('at ');
    }, null, 'the board in its past after the click on the time axis');
    if (same(g, await geometry())) {
      past = await page.evaluate(() => window.exboardPage.status());
      break;
    }
    await page.click('#now');
    await waitFor(() => window.exboardPage.instant() === 'now' && !window.exboardPage.nowShown(), null, 'now, to click again');
  }
  check(past !== null, 'a click on a view that held still');
  check(past.now > txA.end && past.now < rxB.start, 'the board is at the instant clicked, between the echo and the key (' +
    past.now + ' in ' + txA.end + '..' + rxB.start + ')');
  const instant = await page.evaluate(() => window.exboardPage.instant());
  const ips = await page.evaluate(() => window.exboardPage.hello().ips);
  check(instant.startsWith('at ' + (past.now / ips).toFixed(6) + ' s, in the past'),
    'the page names the instant it shows as the past: "' + instant + '"');
  check(/new future/.test(instant), 'the page says a key typed there starts a new future');
  await waitFor((title) => {
    const cell = document.querySelector('#rx_buf i');
    const text = window.exboardPage.terminalText().replace(/\n/g, '');
    return cell && cell.getAttribute('title') === title && text.includes('A') && !text.includes('AB');
  }, cellIs('a'), 'the older state: rx_buf[0] holding a, the terminal with "A" and without "AB"');
  const older = await afterBanner();
  check(older !== null && older.includes('A') && !older.includes('AB'), 'the terminal shows what had arrived by then: "' + older + '"');
  check(await page.evaluate(() => window.exboardPage.nowShown()), 'the Now button is offered');
  await waitFor(() => window.exboardPage.pastX() !== null, null, 'the shown instant marked on the analyzer');
  // The page's later updates keep saying the same instant: the board is held there.
  for (let k = 0; k < 3; k++) {
    await page.evaluate(() => { window.seenStatus = window.exboardPage.status(); });
    await waitFor(() => window.exboardPage.status() !== window.seenStatus, null, 'a later update');
  }
  check((await page.evaluate(() => window.exboardPage.status())).now === past.now, 'the board stays at that instant');

  // Back to the present: the later state, the run going on.
  await page.click('#now');
  await waitFor(() => window.exboardPage.instant() === 'now' && !window.exboardPage.nowShown(), null, 'now again');
  await waitKey('AB', 'b', 'the present again: "AB", rx_buf[0] holding b');
  check((await page.evaluate(() => window.exboardPage.status())).now >= rxB.end, 'the board is past the key b again');
  await page.click('#terminal');   // the keys go where a user types them, not to the button
  await page.keyboard.type('c');
  await waitKey('ABC', 'c', 'the run going on from the present: "ABC"');

  // An instant outside the history is refused, the board left where it is.
  await page.evaluate(() => window.exboardPage.goTo(1e15));
  await waitFor(() => /no instant 1000000000000000 in the history: the history holds/.test(window.exboardPage.note()), null,
    'the refusal of an instant past the present');
  check(await page.evaluate(() => window.exboardPage.instant()) === 'now', 'after the refusal the page still shows now');

  // A key typed in the past starts a new future from there.
  await page.evaluate((t) => window.exboardPage.goTo(t), target);
  await waitFor(() => window.exboardPage.instant().startsWith('at '), null, 'the past again, by the page\'s action');
  await waitKey('A', 'a', 'the older state again');
  await page.click('#terminal');
  await page.keyboard.type('x');
  await waitFor(() => /started a new future/.test(window.exboardPage.note()) && window.exboardPage.instant() === 'now', null,
    'the new future said');
  await waitKey('AX', 'x', 'the new future: "AX" after the banner, rx_buf[0] holding x');
  const future = await afterBanner();
  check(!future.includes('AB'), 'the dropped future\'s "AB" is gone from the terminal: "' + future + '"');
  check(/starts a new future/.test(exboard.stderrText), 'exboard said on stderr that a future was dropped');
  const frames = await page.evaluate(() => window.exboardPage.lastFrames());
  check(frames[0].byte === 'x'.charCodeAt(0), 'the analyzer\'s last RXD frame is the x, the b of the dropped future gone');

  // A run that keeps no history: the page's request is refused by name.
  const bare = await openPage(await startExboard(['--history', 'off']), errors);
  await bare.waitForFunction((t) => window.exboardPage.terminalText().includes(t), {}, 'ExamSpecial');
  check(!(await bare.evaluate(() => window.exboardPage.status())).history, 'with --history off the status has no history');
  await bare.evaluate(() => window.exboardPage.goTo(1));
  await bare.waitForFunction(() => /keeps no history/.test(window.exboardPage.note()))
    .catch(async () => fail('no refusal for a run without history; the note: ' + await bare.evaluate(() => window.exboardPage.note())));
  check(true, 'a run that keeps no history refuses the page\'s request by name');

  check(errors.length === 0, 'no script errors on the pages' + (errors.length ? ': ' + errors.join('; ') : ''));
}

runTest(main);
