// What every browser test of the page shares: its verdict, the two ways of saying a step's
// result, where Debian's chromium is, starting exboard and chromium, and the test's end, which
// stops what it started.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

// `failed` is the test's verdict so far: its last lines print it and make it the exit status.
const state = { failed: false };

function fail(message) {
  console.error('FAIL: ' + message);
  state.failed = true;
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

// For page.waitForFunction, with an experiment's name: EXAM.COM runs that experiment's loop.
// Its banner is printed before the experiment sets the serial unit up and empties its buffer,
// so a key typed before then may be dropped; the loop pauses in delay_ticks every turn, after
// both, and the page's CPU panel shows where the CPU is.
const experimentLoop = (name) => window.exboardPage.status().exp === name && !!window.exboardPage.cpu() &&
  /^\(delay_ticks\+/.test(window.exboardPage.cpu().where);

// What the test started, for its end to stop: every exboard, and the browser with its profile.
const started = { boards: [], browser: null, profile: null };

// Starts exboard with `args`, standard input closed. The process keeps what it wrote on stderr
// in `.stderrText`; `.ended` resolves with how it ended, and `.url` with the page's address once
// exboard has printed it (rejected when exboard ends first).
function spawnExboard(args) {
  const b = spawn(process.env.EXBOARD, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  started.boards.push(b);
  b.stderrText = '';
  b.stdout.on('data', () => {});
  b.ended = new Promise((done) => b.on('exit', (code, signal) => done({ code, signal })));
  b.url = new Promise((resolve, reject) => {
    b.stderr.on('data', (d) => {
      b.stderrText += d.toString();
      const m = b.stderrText.match(/page is at (http:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    b.ended.then((e) => reject(new Error('exboard ended before it served the page: ' + JSON.stringify(e) + '\n' +
      b.stderrText)));
  });
  return b;
}

// Launches headless chromium with a profile of its own (removed at the end) and `options`
// for puppeteer (args, defaultViewport).
async function launchChromium(puppeteer, options) {
  started.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'exboard-chromium-'));
  started.browser = await puppeteer.launch(Object.assign({ executablePath: chromiumPath(), headless: true,
    userDataDir: started.profile }, options));
  return started.browser;
}

// Runs the test's `main` and ends the process with its verdict: the browser closed, its profile
// removed, every exboard still running stopped, and on a failure what each exboard said.
function runTest(main) {
  main()
    .catch((e) => {
      if (!state.failed) console.error('FAIL: ' + (e && e.stack ? e.stack : e));
      state.failed = true;
    })
    .finally(async () => {
      if (started.browser) await started.browser.close().catch(() => {});
      if (started.profile) fs.rmSync(started.profile, { recursive: true, force: true });
      for (const b of started.boards) {
        if (b.exitCode === null) b.kill('SIGTERM');
        if (state.failed) console.error('exboard (' + b.spawnargs.slice(1).join(' ') + ') said:\n' + b.stderrText);
      }
      console.log(state.failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
      process.exit(state.failed ? 1 : 0);
    });
}

module.exports = { state, fail, check, chromiumPath, experimentLoop, spawnExboard, launchChromium, runTest, started };
