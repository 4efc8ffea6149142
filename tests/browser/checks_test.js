// The checks on the board's page, in Debian's chromium (headless, driven by puppeteer-core).
// exboard runs a small program built as EXAM.COM is, with its line table, that reads the
// serial unit's receive buffer with no byte there: once at its start and once after the first
// key. The test reads the reports in the page's checks panel (with their source lines), clicks
// one to see its instant on the analyzer, and asks "why didn't IRQ N fire?" from two pages at
// once. Every wait is on something the page shows; the time-outs are only safety nets.
//
// Environment: EXBOARD, CHECKS_COM (the program; its .elf beside it), CHECKS_SOURCE (its
// source, where the lines of the two reads are marked); CHROMIUM (default: chromium on PATH);
// SHOTS, a folder for a picture of the page with a report shown.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');
const { state, fail, check, chromiumPath, spawnExboard, launchChromium, runTest } = require('./harness');

const SAFETY_MS = 90000;
let exboard = null;
let browser = null;

function startExboard(program) {
  exboard = spawnExboard([program, '--web', '0', '--serial', 'tcp:0,wait=off']);
  return exboard.url;
}

// The line of the program's source that holds `mark`, as the reports should name it.
function sourceLine(mark) {
  const lines = fs.readFileSync(process.env.CHECKS_SOURCE, 'utf8').split('\n');
  const n = lines.findIndex((l) => l.includes(mark));
  if (n < 0) fail(process.env.CHECKS_SOURCE + ' has no line with "' + mark + '"');
  return path.basename(process.env.CHECKS_SOURCE) + ':' + (n + 1);
}

async function openPage(url, errors) {
  const page = await browser.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  page.setDefaultTimeout(SAFETY_MS);
  await page.goto(url);
  await page.waitForFunction(() => window.exboardPage && window.exboardPage.hello() && window.exboardPage.status());
  return page;
}

// What the panel lists: each item's parts as the page shows them.
const listed = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#checks li')).map((li) => ({
  name: li.querySelector('.name').textContent, where: li.querySelector('.where').textContent,
  time: li.querySelector('.time').textContent, sentence: li.querySelector('.sentence').textContent,
  shown: li.classList.contains('shown') })));

async function waitReports(page, n) {
  await page.waitForFunction((k) => window.exboardPage.reports().length === k, {}, n)
    .catch(async () => fail('the panel never listed ' + n + ' reports; it lists ' + JSON.stringify(await listed(page)) +
      '\nexboard said:\n' + exboard.stderrText));
}

// Clicks report `k` and checks that the analyzer's view is centred on its instant and marks it.
async function showReport(page, k) {
  const r = (await page.evaluate(() => window.exboardPage.reports()))[k];
  await page.click('#checks li:nth-child(' + (k + 1) + ')');
  await page.waitForFunction((when) => {
    const v = window.exboardPage.view(), m = window.exboardPage.marked();
    return !v.follow && m.when === when && m.x !== null && v.t0 <= when && when <= v.t1;
  }, {}, r.when).catch(async () => fail('a click on report ' + k + ' did not show its instant: view ' +
    JSON.stringify(await page.evaluate(() => [window.exboardPage.view(), window.exboardPage.marked()]))));
  const [v, m] = await page.evaluate(() => [window.exboardPage.view(), window.exboardPage.marked()]);
  const centre = (v.t0 + v.t1) / 2, span = v.t1 - v.t0;
  const at = v.left + (r.when - v.t0) / span * (v.right - v.left);
  if (r.when - span / 2 < Math.max(0, v.earliest)) {
    // Too near the start of what the analyzer has to be centred: the view starts there, or,
    // while the run is still shorter than the view (a slow machine), ends at the present with
    // the run's start in it.
    const start = Math.max(0, v.earliest);
    check(v.t0 === start || (v.t0 < start && v.t1 >= v.latest), 'a click on report ' + k + ', made ' + r.when +
      ' instructions into the run, shows the analyzer from the run\'s start (view ' + v.t0 + ' to ' + v.t1 +
      ', the present ' + v.latest + ')');
  } else {
    check(Math.abs(centre - r.when) <= span * 0.01,
      'a click on report ' + k + ' centres the analyzer on its instant (' + r.when + ', view ' + v.t0 + ' to ' + v.t1 + ')');
    check(Math.abs(at - (v.left + v.right) / 2) <= 2, 'the instant is in the middle of the plot');
  }
  check(Math.abs(m.x - at) <= 1.5, 'the analyzer marks the instant where it is on the plot (x ' + m.x + ', ' + at.toFixed(1) + ')');
  const items = await listed(page);
  check(items.filter((i) => i.shown).length === 1 && items[k].shown, 'the report clicked is the one highlighted');
  return r;
}

// Asks "why" about IRQ `irq` on `page` and resolves with the answer the page shows.
async function askWhy(page, irq) {
  await page.bringToFront();   // a tab in the background is held by the browser
  await page.select('#why-irq', String(irq));
  await page.click('#why');
  await page.waitForFunction((n) => {
    const a = window.exboardPage.whyAnswer();
    return a && a.irq === n && !document.getElementById('why-text').hidden;
  }, {}, irq).catch(async () => fail('no answer about IRQ' + irq + '; the page shows: ' +
    await page.$eval('#why-text', (e) => e.textContent)));
  const answer = await page.evaluate(() => window.exboardPage.whyAnswer());
  const shown = await page.$eval('#why-text', (e) => e.textContent);
  check(shown.includes(answer.now) && shown.includes(answer.last), 'the page shows the answer about IRQ' + irq);
  return answer;
}

async function main() {
  const url = await startExboard(process.env.CHECKS_COM);
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=1366,768'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await launchChromium(puppeteer, { args, defaultViewport: { width: 1366, height: 768 } });
  const errors = [];
  const page = await openPage(url, errors);
  const hello = await page.evaluate(() => window.exboardPage.hello());
  check(hello.symbols && hello.lines, 'the page is told the program has symbols and source lines (' + hello.elf + ')');
  const irqs = await page.$$eval('#why-irq option', (os) => os.map((o) => o.textContent));
  check(irqs.length === 16 && irqs[0] === '0 (TMROUT0, the tick)' && irqs[4] === '4 (SIO0)' && irqs[5] === '5',
    'the IRQs to ask about are every line of both controllers, each with what drives it: ' + irqs.join());

  // The first read was made before the page opened: the page is given it.
  await waitReports(page, 1);
  const first = sourceLine('// first empty read'), second = sourceLine('// second empty read');
  let items = await listed(page);
  check(items[0].name === 'rbr-empty-read' && /^0800:[0-9A-F]{4} \(read_without_looking\+0x[0-9a-f]+, /.test(items[0].where) &&
    items[0].where.endsWith(', ' + first + ')'), 'the panel lists the first read: ' + items[0].name + ' at ' + items[0].where);
  check(/^\d+\.\d{6} s$/.test(items[0].time) && /LSR says no byte is ready/.test(items[0].sentence),
    'with its virtual time (' + items[0].time + ') and its sentence');
  check(await page.$eval('#ck-count', (e) => e.textContent) === '1 report', 'the panel counts 1 report');

  // A key taken, the second read comes while the page watches.
  await page.click('#terminal');
  await page.keyboard.type('a');
  await waitReports(page, 2);
  items = await listed(page);
  check(items[1].where.endsWith(', ' + second + ')'), 'the second read comes as it is made: ' + items[1].where);
  await page.waitForFunction(() => document.getElementById('ck-count').textContent === '2 reports')
    .catch(async () => fail('the count says ' + await page.$eval('#ck-count', (e) => e.textContent)));
  check(true, 'the panel counts 2 reports');
  const reports = await page.evaluate(() => window.exboardPage.reports());
  check(reports[1].when > reports[0].when, 'the second report is later in virtual time than the first');

  // A click shows a report's instant on the analyzer; another click, the other's.
  await showReport(page, 0);
  await showReport(page, 1);

  if (process.env.SHOTS) {
    fs.mkdirSync(process.env.SHOTS, { recursive: true });
    const file = path.join(process.env.SHOTS, 'checks-1366x768.png');
    await page.screenshot({ path: file });
    console.log('ok: picture of the page with a report shown in ' + file);
  }

  // "Why didn't it fire?": the program turned the serial unit's interrupts off, so IRQ4 stops
  // at the device; the timer's IRQ0 goes through to NUVEK's handler.
  const why4 = await askWhy(page, 4);
  check(why4.now.startsWith('IRQ4, at this instant') && why4.now.includes('IER 00h') &&
    why4.now.includes("so: it stops here: the serial unit's interrupts are all off (IER 00h)"),
  'IRQ4 stops at the serial unit, its interrupts all off:\n' + why4.now);
  check(why4.last.startsWith('IRQ4 '), 'with what became of its last request: ' + why4.last.split('\n')[0]);

  // A second page: it asks about IRQ4 and gets its own answer; the first page, asking about
  // IRQ0 after it, is given its own alone (the answers go out in the order they were asked,
  // so one sent to both would have reached the first page before its own).
  const page2 = await openPage(url, errors);
  await waitReports(page2, 2);
  check(true, 'a page opened late lists both reports');
  const b4 = await askWhy(page2, 4);
  check(b4.now.startsWith('IRQ4, at this instant'), 'the second page got its answer, about IRQ4');
  const a0 = await askWhy(page, 0);
  // Asked between a tick and its delivery, the last request is on its way, nothing holding it.
  check(a0.now.startsWith('IRQ0, at this instant') && a0.now.includes('device: the timer') &&
    (/^IRQ0 was last raised at \d+\.\d{6} s\n  delivered at \d+\.\d{6} s through vector 08h/.test(a0.last) ||
     /^IRQ0 was last raised at \d+\.\d{6} s\n  not delivered yet;[^]*so: nothing holds it/.test(a0.last)),
  'IRQ0 is the timer, its last request delivered or on its way:\n' + a0.last);
  const counts = await Promise.all([page, page2].map((p) => p.evaluate(() => window.exboardPage.whyAnswers())));
  check(counts[0] === 2 && counts[1] === 1, 'each page was given the answers to its own questions alone (' + counts + ')');

  // A second key ends the program.
  await page.bringToFront();
  await page.click('#terminal');
  await page.keyboard.type('b');
  const end = await exboard.ended;
  check(end.code === 0, 'exboard ended with status 0 (' + JSON.stringify(end) + ')');
  check(/check rbr-empty-read at 0800:[0-9A-F]{4} \(read_without_looking\+0x[0-9a-f]+, rbr_empty_read\.cpp:\d+\)/.test(exboard.stderrText),
    'stderr names the reads with their source lines too');
  check(errors.length === 0, 'the pages raised no script errors ' + JSON.stringify(errors));
}

runTest(main);
