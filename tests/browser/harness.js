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

module.exports = { state, fail, check, chromiumPath };
