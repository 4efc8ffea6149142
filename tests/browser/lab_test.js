// Two boards on one cable, on the page of the first, in Debian's chromium (headless, driven by
// puppeteer-core). Both boards run cable_talk_key: each sends a line over the cable on SIO1,
// prints the line it got on its console (SIO0), then waits there for a key. The test reads
// board 2's line in board 2's pane, shows board 2 on the board panel (its name above it, its
// SIO1 at 9600 bit/s), types a key in board 2's pane as a user would and sees board 2 alone end
// with it; then a key on board 1's terminal ends the run, with status 0. Every wait is on
// something the page shows; the time-outs are only safety nets.
//
// Environment: EXBOARD, LAB_COM (the program for both boards); CHROMIUM (default: chromium on
// PATH).
'use strict';
const path = require('path');
const puppeteer = require('puppeteer-core');
const { state, check, chromiumPath, spawnExboard, launchChromium, runTest } = require('./harness');

const SAFETY_MS = 90000;
let exboard = null;
let browser = null;

function startExboard(args) {
  exboard = spawnExboard(args);
  return exboard.url;
}

async function main() {
  const program = process.env.LAB_COM;
  const name = path.basename(program);
  const url = await startExboard([program, '--board2', program, '--web', '0', '--serial', 'tcp:0,wait=off']);
  browser = await launchChromium(puppeteer, { args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.setDefaultTimeout(SAFETY_MS);
  await page.setViewport({ width: 1366, height: 768 });
  await page.goto(url);
  await page.waitForFunction(() => window.exboardPage && window.exboardPage.hello() && window.exboardPage.status());

  const hello = await page.evaluate(() => window.exboardPage.hello());
  check(hello.board2 && hello.board2.program === name, 'the page is told of board 2 and its program: ' + JSON.stringify(hello.board2));
  const panes = await page.evaluate(() => {
    const box = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return { h: r.height, bottom: r.bottom }; };
    return { shown: window.exboardPage.termB2Shown(), b2: box('terminal-b2'), b1: box('terminal'), window: innerHeight,
      title: document.querySelector('#term-b2-box h2').textContent, b1title: document.querySelector('#term-panel > h2').textContent };
  });
  check(panes.shown && panes.b2.h > 60 && panes.b1.h > 60 && panes.b2.bottom <= panes.window,
    'board 2\'s pane is open beside board 1\'s terminal, both within the window (' + JSON.stringify(panes) + ')');
  check(panes.title.startsWith('Board 2 (' + name + ')') && panes.b1title.startsWith('Board 1 (' + name + ')'),
    'each terminal says which board it is: "' + panes.b1title + '", "' + panes.title + '"');
  const why = await page.$eval('#why-bar label', (e) => e.textContent);
  check(why.startsWith('Board 1, IRQ'), '"why" says it is about board 1: "' + why + '"');

  // Board 2's console shows what its program printed after the line came over the cable.
  await page.waitForFunction(() => window.exboardPage.termB2Text().includes('press a key'));
  const b2text = await page.evaluate(() => window.exboardPage.termB2Text());
  check(b2text.includes('got: hello over the cable'), 'board 2\'s pane shows the line it got over the cable: ' + JSON.stringify(b2text));
  await page.waitForFunction(() => window.exboardPage.terminalText().includes('press a key'));

  // The board panel shows board 2 when asked, named above it.
  await page.click('#show-b2');
  await page.waitForFunction(() => /^Board 2: /.test(document.getElementById('board-title').textContent) &&
    !document.getElementById('regs-sio1').hidden);
  const shown2 = await page.evaluate(() => ({
    title: document.getElementById('board-title').textContent, label: document.getElementById('board-label').textContent,
    pressed: document.getElementById('show-b2').getAttribute('aria-pressed'),
    div: document.querySelector('#uart1-div b').textContent, rate: document.querySelector('#uart1-baud b').textContent,
    lcr: document.querySelector('#uart1-lcr td.hex').textContent, status: window.exboardPage.status().b2 }));
  check(shown2.title.startsWith('Board 2: ' + name + ', running, at ') && shown2.label === 'board 2: ' + name && shown2.pressed === 'true',
    'the board panel says it shows board 2: "' + shown2.title + '", "' + shown2.label + '"');
  check(shown2.div === '12' && shown2.rate === '9600 bit/s' && shown2.lcr === '03' && shown2.status.sio1.uart.div === 12,
    'board 2\'s SIO1 is drawn as its program set it, 9600 bit/s: ' + JSON.stringify(shown2));

  // A key typed in board 2's pane reaches board 2's SIO0, and board 2 alone ends with it.
  await page.click('#terminal-b2');
  await page.keyboard.type('b');
  await page.waitForFunction(() => window.exboardPage.termB2Text().includes('key: b'));
  await page.waitForFunction(() => document.getElementById('st-b2-state').textContent === 'ended, exit status 0');
  const after = await page.evaluate(() => ({ b1: window.exboardPage.terminalText(), state: window.exboardPage.status().state,
    title: document.getElementById('board-title').textContent }));
  check(!after.b1.includes('key:') && after.state === 'running',
    'the key went to board 2 only: board 1 still waits (' + after.state + ', ' + JSON.stringify(after.b1) + ')');
  check(after.title.includes('ended, exit status 0'), 'the panel says board 2 has ended: "' + after.title + '"');
  check(exboard.exitCode === null, 'exboard runs on while board 1 does');

  // Back to board 1's panel, then a key on board 1's terminal ends the run.
  await page.click('#show-b1');
  await page.waitForFunction(() => document.getElementById('board-title').textContent === 'Board 1: ' + window.exboardPage.hello().program);
  check(await page.$eval('#board-label', (e) => e.textContent) === 'board 1: ' + name, 'the panel is back on board 1');
  await page.click('#terminal');
  await page.keyboard.type('a');
  await page.waitForFunction(() => window.exboardPage.terminalText().includes('key: a'));
  const end = await exboard.ended;
  check(end.code === 0, 'both boards ended with status 0, and so did exboard (' + JSON.stringify(end) + ')');
  check(exboard.stderrText.includes('board 2 (' + program + ') exited with status 0'),
    'exboard says board 2 exited with status 0');
  check(errors.length === 0, 'the page raised no script errors ' + JSON.stringify(errors));
}

runTest(main);
