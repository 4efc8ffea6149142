// What every browser test of the page shares: its verdict, the two ways of saying a step's
// result, and where Debian's chromium is.
'use strict';
const fs = require('fs');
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

module.exports = { state, fail, check, chromiumPath, experimentLoop };
