// The board's second serial port on its page, in Debian's chromium (headless, driven by
// puppeteer-core). exboard runs a program that echoes on SIO1 from its interrupt handler and
// prints on SIO0; the test waits for SIO1's pane to open, types into it as a user would, reads
// the echo back there, sends typing for a port the board lacks (refused, by name), and ends
// the program with 'q' typed on SIO1. Every wait is on something the page shows; the time-outs
// are only safety nets.
//
// The board panel draws SIO1's UART under SIO0's, each with its bit rate; the "why" list
// offers every line of both controllers, and answers for SIO1's IRQ3 and a slave line.
//
// A second program takes interrupts from counter 1 through the slave controller: the
// analyzer gains TMROUT1's row once the counter runs, and never TMROUT2's.
//
// Environment: EXBOARD, SIO1_COM, SLAVE_TIMER_COM (the programs); CHROMIUM (default: chromium
// on PATH).
'use strict';
const os = require('os');
const net = require('net');
const puppeteer = require('puppeteer-core');
const { state, fail, check, chromiumPath, spawnExboard, launchChromium, runTest } = require('./harness');

const SAFETY_MS = 90000;
let exboard = null;
let browser = null;

function startExboard(program, serial = 'tcp:0,wait=off') {
  exboard = spawnExboard([program, '--web', '0', '--serial', serial]);
  return exboard.url;
}


async function main() {
  const url = await startExboard(process.env.SIO1_COM);
  browser = await launchChromium(puppeteer, { args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.setDefaultTimeout(SAFETY_MS);
  await page.setViewport({ width: 1366, height: 768 });
  await page.goto(url);
  await page.waitForFunction(() => window.exboardPage && window.exboardPage.hello() && window.exboardPage.status());

  const consoleText = () => page.evaluate(() => window.exboardPage.terminalText());
  const sio1Text = () => page.evaluate(() => window.exboardPage.term1Text());
  await page.waitForFunction(() => window.exboardPage.terminalText().includes('ready'));
  check(true, 'the program said "ready" on SIO0\'s terminal');
  await page.waitForFunction(() => window.exboardPage.term1Shown());
  const box = await page.evaluate(() => {
    const r = document.getElementById('terminal1').getBoundingClientRect();
    return { width: r.width, height: r.height, bottom: r.bottom, window: innerHeight };
  });
  check(box.width > 200 && box.height > 60 && box.bottom <= box.window,
    'SIO1\'s pane opened once the program set SIO1 up, within the window (' + JSON.stringify(box) + ')');

  // Keys typed in SIO1's pane go on SIO1's line; the handler's echo comes back in that pane
  // and not in SIO0's.
  await page.click('#terminal1');
  await page.keyboard.type('hello');
  await page.waitForFunction(() => window.exboardPage.term1Text().includes('hello'));
  check(true, 'the echo of "hello" typed in SIO1\'s pane is shown there');
  await page.waitForFunction(() => window.exboardPage.allFrames('tx1').length >= 5);
  const lines = await page.evaluate(() => ({ rows: window.exboardPage.rows().map((r) => r.name),
    rx1: window.exboardPage.allFrames('rx1'), tx1: window.exboardPage.allFrames('tx1'),
    rx: window.exboardPage.allFrames('rx'), irq3: window.exboardPage.levelChanges('IRQ3') }));
  const text = (bytes) => String.fromCharCode(...bytes);
  check(['RXD1', 'TXD1', 'IRQ3'].every((n) => lines.rows.includes(n)) && !lines.rows.includes('TMROUT1'),
    'the analyzer draws SIO1\'s lines and IRQ3, and no counter\'s output: ' + lines.rows);
  check(text(lines.rx1) === 'hello' && text(lines.tx1) === 'hello' && lines.rx.length === 0,
    'SIO1\'s RXD and TXD carry "hello" both ways, SIO0\'s RXD nothing (' + JSON.stringify(lines) + ')');
  check(lines.irq3 >= 2 * 5, 'IRQ3 rose and fell for each byte (' + lines.irq3 + ' changes)');
  check(!(await consoleText()).includes('hello'), 'and not on SIO0\'s terminal: ' + JSON.stringify(await consoleText()));

  // SIO1's registers as the program set them (9600 bit/s, 8 bits, received-data interrupt),
  // beside SIO0's at 19200.
  await page.waitForFunction(() => !document.getElementById('regs-sio1').hidden &&
    document.querySelector('#uart1-ier td.hex').textContent === '01');
  const uarts = await page.evaluate(() => {
    const hex = (id) => document.querySelector('#' + id + ' td.hex').textContent;
    const b = (id) => document.querySelector('#' + id + ' b').textContent;
    return { lcr: hex('uart1-lcr'), ier: hex('uart1-ier'), div: b('uart1-div'), rate: b('uart1-baud'), rate0: b('uart-baud'),
      erbfi: document.querySelector('#uart1-ier td:nth-of-type(8)').className,
      title: document.querySelector('#uart1-lcr td:nth-of-type(1)').title };
  });
  check(uarts.lcr === '03' && uarts.ier === '01' && uarts.div === '12' && uarts.rate === '9600 bit/s' && uarts.erbfi === 'on',
    'the board panel shows SIO1\'s UART at 9600 bit/s, 8 bits, its received-data interrupt on: ' + JSON.stringify(uarts));
  check(uarts.rate0 === '19200 bit/s' && /^SIO1 LCR bit 7, DLAB/.test(uarts.title),
    'SIO0\'s rate beside it is 19200 bit/s, and SIO1\'s cells are named as its own: ' + JSON.stringify(uarts));

  // "Why" for SIO1's line and for a slave's line, among all sixteen.
  const options = await page.$$eval('#why-irq option', (os) => os.map((o) => o.textContent));
  check(options.length === 16 && options[3] === '3 (SIO1)' && options[10] === '10 (TMROUT1)' && options[2] === '2 (the slave controller)',
    'the why list offers IRQ0-15, IRQ3 as SIO1\'s and IRQ10 as counter 1\'s: ' + options.join(', '));
  for (const [irq, says] of [[3, 'device: the serial unit SIO1 (port 02F8h); no received byte'], [10, 'IMR bit 2: 1, masked']]) {
    await page.select('#why-irq', String(irq));
    await page.click('#why');
    await page.waitForFunction((n) => { const a = window.exboardPage.whyAnswer(); return a && a.irq === n; }, {}, irq);
    const shown = await page.$eval('#why-text', (e) => e.textContent);
    check(shown.includes('IRQ' + irq + ', at this instant') && shown.includes(says),
      'the answer about IRQ' + irq + ' follows its chain (' + says + '): ' + JSON.stringify(shown.slice(0, 400)));
  }

  // Typing for a port the board does not have, or no port number at all: refused by name,
  // and the page stays open.
  for (const [port, shown] of [[2, '"port" "2"'], ['x', '"port" "x"'], [-1, '"port" "-1"']]) {
    await page.evaluate((p) => { document.getElementById('st-note').textContent = ''; window.exboardPage.sendRaw({ t: 'type', hex: '71', port: p }); }, port);
    await page.waitForFunction(() => document.getElementById('st-note').textContent !== '');
    const said = await page.$eval('#st-note', (e) => e.textContent);
    check(said.includes('exboard refused a message') && said.includes(shown) && said.includes('0 (SIO0) to 1 (SIO1)'),
      'typing for port ' + JSON.stringify(port) + ' is refused, naming it and the ports there are: ' + said);
  }
  check(!(await sio1Text()).includes('q') && exboard.exitCode === null, 'no refused key reached SIO1 (the program runs on)');

  // A page opened now is given what SIO1 sent so far.
  const late = await browser.newPage();
  await late.goto(url);
  await late.waitForFunction(() => window.exboardPage && window.exboardPage.term1Shown() &&
    window.exboardPage.term1Text().includes('hello'));
  check(true, 'a page opened late shows SIO1\'s pane with its output so far');
  await late.close();

  await page.bringToFront();
  await page.click('#terminal1');
  await page.keyboard.type('q');
  await page.waitForFunction(() => window.exboardPage.terminalText().includes('bye'));
  const end = await exboard.ended;
  check(end.code === 0, '\'q\' on SIO1 ended the program with status 0 (' + JSON.stringify(end) + ')');
  check(errors.length === 0, 'the page raised no script errors ' + JSON.stringify(errors));
  await page.close();

  // Counter 1 through the slave, its handler without the slave's EOI: one interrupt, and the
  // slave's ISR keeps IR2 (IRQ10) in service. The board waits for a client on its line, so
  // the page is open before the program starts.
  const url2 = await startExboard(process.env.SLAVE_TIMER_COM, 'tcp:0');
  const tcpPort = await new Promise((resolve) => {
    const look = () => {
      const m = exboard.stderrText.match(/serial line on tcp 127\.0\.0\.1:(\d+)/);
      if (m) resolve(Number(m[1])); else setTimeout(look, 20);
    };
    look();
  });
  const page2 = await browser.newPage();
  page2.on('pageerror', (e) => errors.push(e.message));
  page2.setDefaultTimeout(SAFETY_MS);
  await page2.setViewport({ width: 1366, height: 768 });
  await page2.goto(url2);
  await page2.waitForFunction(() => window.exboardPage && window.exboardPage.hello());
  const client = net.connect(tcpPort, '127.0.0.1');
  client.on('data', () => {});
  client.on('error', () => {});
  await page2.waitForFunction(() => window.exboardPage.terminalText().includes('slave interrupts:'));
  await page2.waitForFunction(() => window.exboardPage.rows().some((r) => r.name === 'TMROUT1'));
  const after = await page2.evaluate(() => ({ rows: window.exboardPage.rows().map((r) => r.name),
    tmr1: window.exboardPage.levelChanges('TMROUT1'), term: window.exboardPage.terminalText() }));
  const n = Number((after.term.match(/slave interrupts: (\d+)/) || [])[1]);
  check(!after.rows.includes('TMROUT2') && !after.rows.includes('RXD1'),
    'TMROUT1 is drawn once counter 1 runs; TMROUT2 and SIO1 stay off: ' + after.rows);
  check(n === 1 && after.tmr1 >= 8, 'one slave interrupt, while TMROUT1 pulsed on (' + n + ' interrupts, ' + after.tmr1 + ' changes)');
  await page2.waitForFunction(() => window.exboardPage.status() && window.exboardPage.status().state === 'exited');
  const panel = await page2.evaluate(() => {
    const cells = (id) => Array.from(document.querySelectorAll('#' + id + ' td')).map((td) => td.textContent);
    return { isr: cells('slave-isr'), isrTitle: document.querySelector('#slave-isr td:nth-of-type(6)').title,
      heads: Array.from(document.querySelectorAll('#slave tr:first-child th')).map((th) => th.textContent).filter((t) => t),
      c0: cells('timer-0'), c1: cells('timer-1'), clock: document.querySelector('#timer-clock b').textContent };
  });
  check(panel.isr.join(' ') === '0 0 0 0 0 1 0 0 04' && /IRQ10 \(TMROUT1/.test(panel.isrTitle),
    'the slave\'s ISR shows IR2 (IRQ10, TMROUT1) still in service: ' + panel.isr.join(' ') + ', "' + panel.isrTitle + '"');
  check(panel.heads.join(' ') === 'slave IRQ15 IRQ14 IRQ13 IRQ12 IRQ11 IRQ10 IRQ9 IRQ8', 'the slave\'s columns are headed ' + panel.heads.join(' '));
  check(panel.c0[1] === '12500' && panel.c1[0] === '0' && panel.clock === '1.2500 MHz',
    'the timer shows the tick\'s count on counter 0, counter 1 stopped in mode 0, the 1.25 MHz clock: ' +
    JSON.stringify(panel));
  const end2 = await exboard.ended;
  client.destroy();
  check(end2.code === 0, 'the program ended with status 0 (' + JSON.stringify(end2) + ')');
  check(errors.length === 0, 'the second page raised no script errors ' + JSON.stringify(errors));
}

runTest(main);
