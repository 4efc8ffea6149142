// The CPU's registers and the program's other globals on the board's page, at the instant the
// board is at: the present, or an instant of its history, and the panel says which. page.js
// draws them with the rest of the status (window.exboardCpuPanel.draw).
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');
  const hex4 = (v) => v.toString(16).toUpperCase().padStart(4, '0');
  const escapeHtml = (t) => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
  const fromBase64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

  const ROWS = [['ax', 'bx', 'cx', 'dx'], ['si', 'di', 'bp', 'sp'], ['ds', 'es', 'ss']];
  const TITLES = { ax: 'the accumulator', bx: 'the base register', cx: 'the count register', dx: 'the data register',
    si: 'the source index', di: 'the destination index', bp: 'the base pointer', sp: 'the stack pointer (SS:SP)',
    ds: 'the data segment', es: 'the extra segment', ss: 'the stack segment' };
  // FLAGS bit by bit, the highest first, as a debugger lists them.
  const FLAGS = [[11, 'OF', 'overflow'], [10, 'DF', 'direction: string instructions count down'],
    [9, 'IF', 'interrupts enabled'], [8, 'TF', 'trap: single step'], [7, 'SF', 'sign'], [6, 'ZF', 'zero'],
    [4, 'AF', 'auxiliary carry'], [2, 'PF', 'parity'], [0, 'CF', 'carry']];
  let built = false;

  function build() {
    let h = '<table class="cpu-regs">';
    for (const row of ROWS) {
      h += '<tr>';
      for (const r of row)
        h += '<th title="' + r.toUpperCase() + ', ' + TITLES[r] + '">' + r.toUpperCase() + '</th><td id="cpu-' + r +
          '" class="value"></td>';
      h += '</tr>';
    }
    h += '</table><div class="cpu-line" id="cpu-csip"><span class="reg" title="where the CPU is: its next instruction">' +
      'CS:IP <b class="value"></b></span> <span class="where"></span></div>' +
      '<div class="cpu-line" id="cpu-flags"><span class="reg" title="the flags register">FLAGS <b class="value"></b></span> ';
    for (const [bit, name, what] of FLAGS)
      h += '<i class="flag" id="cpu-flag-' + name.toLowerCase() + '" title="' + name + ' (bit ' + bit + '): ' + escapeHtml(what) +
        '">' + name + '</i>';
    h += '</div>';
    $('cpu').innerHTML = h;
    built = true;
  }

  // Which instant the panels show, in words.
  function instantWords(s, hello) {
    const at = (s.now / hello.ips).toFixed(6) + ' s (instruction ' + s.now + ')';
    if (s.history && s.history.past)
      return 'at ' + at + ', in the past (now is ' + (s.history.present / hello.ips).toFixed(6) + ' s)';
    return 'at ' + at + ', now';
  }

  function where(c, hello) {
    if (!c.in_program) return "outside the program's code (NUVEK's or the BIOS's)";
    if (!hello.symbols) return "in the program's code (no symbols)";
    const parts = [c.sym || 'no symbol near', c.src].filter((x) => x);
    return '(' + parts.join(', ') + ')';
  }

  function drawCpu(s, hello) {
    const c = s.cpu;
    if (!c) return;
    if (!built) build();
    for (const row of ROWS) for (const r of row) $('cpu-' + r).textContent = hex4(c[r]);
    $('cpu-csip').querySelector('.value').textContent = hex4(c.cs) + ':' + hex4(c.ip);
    let w = where(c, hello);
    if (c.waiting) w += '; waiting in a DOS service';
    if (c.halted) w += '; halted until an interrupt';
    $('cpu-csip').querySelector('.where').textContent = w;
    $('cpu-flags').querySelector('.value').textContent = hex4(c.flags);
    for (const [bit, name] of FLAGS) $('cpu-flag-' + name.toLowerCase()).classList.toggle('on', ((c.flags >> bit) & 1) === 1);
    const words = instantWords(s, hello);
    const past = !!(s.history && s.history.past);
    for (const id of ['cpu-instant', 'vars-instant']) {
      $(id).textContent = words;
      $(id).classList.toggle('past', past);
    }
  }

  // The program's globals beyond those page.js draws by name: a number, or its first bytes.
  // Open at first for a program whose state page.js does not draw by name (a student's own).
  let globalsOpened = false;
  function drawGlobals(s, hello) {
    const box = $('globals');
    const list = s.globals || [];
    $('globals-box').hidden = !hello.symbols || !list.length;
    if ($('globals-box').hidden) { box.innerHTML = ''; return; }
    if (!globalsOpened) {
      globalsOpened = true;
      if (!(hello.vars || []).length) $('globals-box').open = true;
    }
    let h = '';
    for (const g of list) {
      const id = 'glob-' + escapeHtml(g.name);
      if (g.bytes !== undefined) {
        const b = Array.from(fromBase64(g.bytes));
        h += '<div class="var" id="' + id + '"><b>' + escapeHtml(g.name) + '</b> (' + g.size + ' bytes' +
          (b.length < g.size ? ', the first ' + b.length + ' shown' : '') + ') <span class="value">' + b.map(hex2).join(' ') +
          '</span></div>';
      } else {
        const digits = g.size * 2;
        h += '<div class="var" id="' + id + '"><b>' + escapeHtml(g.name) + '</b> = <span class="value">' + g.v +
          '</span> <span class="hex">(0x' + g.v.toString(16).toUpperCase().padStart(digits, '0') + ')</span></div>';
      }
    }
    box.innerHTML = h;
  }

  window.exboardCpuPanel = {
    draw(s, hello) {
      drawCpu(s, hello);
      drawGlobals(s, hello);
    },
    // What the panel shows, as text: each register by name, CS:IP and where it is, FLAGS and
    // the flags lit, and the instant it says.
    shown() {
      if (!built) return null;
      const out = {};
      for (const row of ROWS) for (const r of row) out[r] = $('cpu-' + r).textContent;
      out.csip = $('cpu-csip').querySelector('.value').textContent;
      out.where = $('cpu-csip').querySelector('.where').textContent;
      out.flags = $('cpu-flags').querySelector('.value').textContent;
      out.lit = FLAGS.map((f) => f[1]).filter((n) => $('cpu-flag-' + n.toLowerCase()).classList.contains('on'));
      out.instant = $('cpu-instant').textContent;
      out.varsInstant = $('vars-instant').textContent;
      return out;
    },
    globals: () => Array.from($('globals').querySelectorAll('.var[id]')).map((e) => ({
      name: e.querySelector('b').textContent, value: e.querySelector('.value').textContent })),
  };
})();
