// The board's page: one WebSocket to exboard, and the board, terminal, analyzer and the
// program's state drawn from what it sends. Plain script; xterm.js is the only library.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const token = new URLSearchParams(location.search).get('token') || '';
  const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');
  const hex4 = (v) => v.toString(16).toUpperCase().padStart(4, '0');
  const fromBase64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

  let hello = null;        // what the board is
  let status = null;       // the board now
  let socket = null;
  let closedWhy = '';
  const ledSeen = new Set();

  // ---- EUC-KR both ways: the browser decodes it; the encoder is the decoder's inverse ----
  const decoder = new TextDecoder('euc-kr');
  const eucKr = new Map();
  (function buildEncoder() {
    const pairs = new Uint8Array(94 * 94 * 2);
    let k = 0;
    for (let lead = 0xA1; lead <= 0xFE; lead++)
      for (let trail = 0xA1; trail <= 0xFE; trail++) { pairs[k++] = lead; pairs[k++] = trail; }
    const text = new TextDecoder('euc-kr').decode(pairs);
    let i = 0;
    for (const ch of text) {
      if (ch !== '\uFFFD' && !eucKr.has(ch)) eucKr.set(ch, [pairs[i], pairs[i + 1]]);
      i += 2;
    }
  })();
  function encodeEucKr(text) {
    const out = [];
    const rejected = [];
    for (const ch of text) {
      const c = ch.codePointAt(0);
      if (c < 0x80) out.push(c);
      else if (eucKr.has(ch)) out.push(...eucKr.get(ch));
      else rejected.push(ch);
    }
    return { bytes: out, rejected };
  }

  // ---- the terminal ----
  const term = new Terminal({ cols: 80, rows: 26, fontSize: 13, convertEol: false, scrollback: 2000,
    theme: { background: '#000000' } });
  term.open($('terminal'));
  term.onData((data) => {
    const { bytes, rejected } = encodeEucKr(data);
    if (rejected.length) note('not typed: "' + rejected.join('') + '" has no EUC-KR code');
    if (bytes.length) send({ t: 'type', hex: bytes.map(hex2).join('') });
  });

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }
  let noteTimer = null;
  function note(text) {
    $('st-note').textContent = text;
    clearTimeout(noteTimer);
    noteTimer = setTimeout(() => { $('st-note').textContent = ''; }, 5000);
  }

  // ---- the logic analyzer ----
  const ROWS = ['RXD', 'TXD', 'IRQ0', 'IRQ4', 'IF', 'LED'];
  const KIND = { Rx: 0, Tx: 1, Irq0: 2, Irq4: 3, If: 4, Led: 5 };
  const frames = { 0: [], 1: [] };                  // {start, end, byte, bits}
  const levels = { 2: [], 3: [], 4: [], 5: [] };    // {when, v}
  const initial = { 2: 0, 3: 0, 4: 0, 5: 0 };
  const KEEP = 200000;
  let latest = 0;              // the newest virtual time known
  let viewEnd = null;          // null: follows the present
  let span = 0;                // instructions shown across the canvas

  function addEvents(list) {
    for (const e of list) {
      const kind = e[0];
      if (kind === KIND.Rx || kind === KIND.Tx) {
        frames[kind].push({ end: e[1], byte: e[2], start: e[3], bits: e[4] });
        if (frames[kind].length > KEEP) frames[kind].splice(0, frames[kind].length - KEEP);
      } else if (levels[kind]) {
        levels[kind].push({ when: e[1], v: e[2] });
        if (levels[kind].length > KEEP) {
          const cut = levels[kind].length - KEEP;
          initial[kind] = levels[kind][cut - 1].v;
          levels[kind].splice(0, cut);
        }
        if (kind === KIND.Led) ledSeen.add(e[2]);
      }
      if (e[1] > latest) latest = e[1];
    }
  }

  function viewRange() {
    const end = viewEnd === null ? latest : viewEnd;
    return [Math.max(0, end - span), end];
  }

  function levelAt(kind, t) {
    let v = initial[kind];
    for (const c of levels[kind]) { if (c.when > t) break; v = c.v; }
    return v;
  }

  // A frame's bits: start (0), data LSB first, stop (1); bit k spans [start + k*w, start + (k+1)*w).
  function frameBits(f) {
    const dataBits = Math.max(5, Math.min(8, f.bits - 2));
    const bits = [0];
    for (let k = 0; k < dataBits; k++) bits.push((f.byte >> k) & 1);
    while (bits.length < f.bits) bits.push(1);
    return bits;
  }

  function printable(b) {
    if (b >= 0x21 && b < 0x7F) return "'" + String.fromCharCode(b) + "'";
    return '0x' + hex2(b);
  }

  function drawAnalyzer() {
    const canvas = $('analyzer');
    const w = canvas.clientWidth || 1200;
    if (canvas.width !== w) canvas.width = w;
    const h = canvas.height;
    const g = canvas.getContext('2d');
    g.fillStyle = '#10141a';
    g.fillRect(0, 0, w, h);
    if (!hello) return;
    const [t0, t1] = viewRange();
    const left = 52, right = w - 8;
    const x = (t) => left + (t - t0) / (t1 - t0 || 1) * (right - left);
    const rowH = h / ROWS.length;
    g.font = '11px sans-serif';
    ROWS.forEach((name, r) => {
      const top = r * rowH + 8, bottom = (r + 1) * rowH - 8;
      g.fillStyle = '#9fb3c8';
      g.fillText(name, 6, (top + bottom) / 2 + 4);
      g.strokeStyle = ['#5fd7ff', '#87ff87', '#ffd75f', '#ff875f', '#d7afff', '#ff5f5f'][r];
      g.lineWidth = 1.5;
      g.beginPath();
      const y = (v) => (v ? top : bottom);
      if (r < 2) {
        // The line idles high; each frame drawn bit by bit with its byte written on it.
        let at = t0;
        g.moveTo(left, y(1));
        const visible = frames[r].filter((f) => f.end >= t0 && f.start <= t1);
        for (const f of visible) {
          const bits = frameBits(f);
          const bw = (f.end - f.start) / bits.length;
          g.lineTo(x(Math.max(f.start, t0)), y(1));
          let prev = 1;
          bits.forEach((b, k) => {
            const bs = Math.max(t0, f.start + k * bw);
            if (b !== prev) { g.lineTo(x(bs), y(prev)); g.lineTo(x(bs), y(b)); }
            prev = b;
          });
          g.lineTo(x(Math.min(f.end, t1)), y(prev));
          at = f.end;
        }
        g.lineTo(x(t1), y(1));
        g.stroke();
        g.fillStyle = '#ffffff';
        for (const f of visible) {
          const cx = (x(Math.max(f.start, t0)) + x(Math.min(f.end, t1))) / 2;
          const label = printable(f.byte);
          if (x(f.end) - x(f.start) > 14) g.fillText(label, cx - g.measureText(label).width / 2, (top + bottom) / 2 + 4);
          else { g.fillRect(cx - 1, top - 4, 2, 3); }
        }
        void at;
      } else {
        let v = levelAt(r, t0);
        g.moveTo(left, y(v));
        for (const c of levels[r]) {
          if (c.when < t0) continue;
          if (c.when > t1) break;
          g.lineTo(x(c.when), y(v));
          g.lineTo(x(c.when), y(c.v));
          v = c.v;
        }
        g.lineTo(x(t1), y(v));
        g.stroke();
      }
    });
    // A time scale along the top.
    g.fillStyle = '#6c7a89';
    const seconds = (t) => t / hello.ips;
    $('an-span').textContent = (viewEnd === null ? 'live' : 'paused view') + ', ' + fmtSpan(seconds(t1 - t0)) +
      ' across, ending at ' + seconds(t1).toFixed(3) + ' s';
  }

  function fmtSpan(s) {
    if (s >= 1) return s.toFixed(2) + ' s';
    if (s >= 1e-3) return (s * 1e3).toFixed(2) + ' ms';
    return (s * 1e6).toFixed(1) + ' us';
  }

  // What is on screen as a VCD file: times in nanoseconds from the left edge.
  function vcd() {
    const [t0, t1] = viewRange();
    const ns = (t) => Math.round((t - t0) * 1e9 / hello.ips);
    const ids = ['!', '"', '#', '$', '%', '&'];
    const names = ['rxd', 'txd', 'irq0', 'irq4', 'if', 'led'];
    const changes = [];   // [time, id, value]
    for (const r of [0, 1]) {
      for (const f of frames[r]) {
        if (f.end < t0 || f.start > t1) continue;
        const bits = frameBits(f);
        const bw = (f.end - f.start) / bits.length;
        bits.forEach((b, k) => {
          const at = f.start + k * bw;
          if (at >= t0 && at <= t1) changes.push([ns(at), ids[r], b]);
        });
        if (f.end <= t1) changes.push([ns(f.end), ids[r], 1]);
      }
    }
    for (const r of [2, 3, 4, 5])
      for (const c of levels[r]) if (c.when >= t0 && c.when <= t1) changes.push([ns(c.when), ids[r], c.v]);
    changes.sort((a, b) => a[0] - b[0]);
    let out = '$comment exboard: ' + (hello.program || '') + ', virtual time ' + (t0 / hello.ips).toFixed(6) +
      ' s to ' + (t1 / hello.ips).toFixed(6) + ' s $end\n$timescale 1 ns $end\n$scope module board $end\n';
    names.forEach((n, k) => { out += '$var wire 1 ' + ids[k] + ' ' + n + ' $end\n'; });
    out += '$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n';
    const rxAt = (r) => {
      for (const f of frames[r]) if (f.start <= t0 && f.end > t0) {
        const bits = frameBits(f); const bw = (f.end - f.start) / bits.length;
        return bits[Math.min(bits.length - 1, Math.floor((t0 - f.start) / bw))];
      }
      return 1;
    };
    out += rxAt(0) + ids[0] + '\n' + rxAt(1) + ids[1] + '\n';
    for (const r of [2, 3, 4, 5]) out += levelAt(r, t0) + ids[r] + '\n';
    out += '$end\n';
    let last = -1;
    for (const [t, id, v] of changes) {
      if (t !== last) { out += '#' + t + '\n'; last = t; }
      out += v + id + '\n';
    }
    out += '#' + ns(t1) + '\n';
    return out;
  }

  $('an-pause').onclick = () => {
    viewEnd = viewEnd === null ? latest : null;
    $('an-pause').textContent = viewEnd === null ? 'Pause view' : 'Follow';
  };
  const zoom = (f) => {
    span = Math.max(hello.ips / 100000, Math.min(hello.ips * 20, span * f));
  };
  $('an-in').onclick = () => zoom(0.5);
  $('an-out').onclick = () => zoom(2);
  $('analyzer').addEventListener('wheel', (ev) => { ev.preventDefault(); zoom(ev.deltaY > 0 ? 1.25 : 0.8); });
  $('an-vcd').onclick = () => {
    const blob = new Blob([vcd()], { type: 'text/plain' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'exboard.vcd';
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  };

  // ---- the board's drawing ----
  (function pins() {
    const g = $('pins');
    const ns = 'http://www.w3.org/2000/svg';
    for (let k = 0; k < 12; k++) {
      for (const [px, py, pw, ph] of [[116 + k * 8.5, 42, 4, 8], [116 + k * 8.5, 160, 4, 8], [102, 56 + k * 8.5, 8, 4], [220, 56 + k * 8.5, 8, 4]]) {
        const r = document.createElementNS(ns, 'rect');
        r.setAttribute('x', px); r.setAttribute('y', py); r.setAttribute('width', pw); r.setAttribute('height', ph);
        r.setAttribute('class', 'pin');
        g.appendChild(r);
      }
    }
  })();

  function drawBoard(s) {
    const lit = s.led === 1;
    const duty = Math.max(0, Math.min(1, s.duty));
    const led = $('led');
    led.setAttribute('data-lit', lit ? '1' : '0');
    led.style.fill = duty > 0.02 ? 'rgb(' + Math.round(90 + 165 * duty) + ',' + Math.round(20 + 60 * duty) + ',20)' : '#3a0c0c';
    $('led-glow').style.opacity = (0.75 * duty).toFixed(3);
    ledSeen.add(s.led);
  }

  function bitsBox(v) {
    let s = '<span class="bits">';
    for (let k = 7; k >= 0; k--) s += '<i class="' + ((v >> k) & 1 ? 'on' : '') + '">' + k + '</i>';
    return s + '</span>';
  }

  function drawRegisters(s) {
    const vec = (n, v) => 'INT ' + n + 'h ' + hex4(v.seg) + ':' + hex4(v.off) + ' ' +
      ({ nuvek: "NUVEK's", program: "the program's", other: 'elsewhere' }[v.owner] || v.owner) +
      (v.sym ? ' (' + v.sym + ')' : '');
    $('vectors').innerHTML = '<div id="vec-0c">' + vec('0C', s.vec['0c']) + '</div><div id="vec-1c">' + vec('1C', s.vec['1c']) + '</div>';
    const p = s.pic, u = s.uart;
    $('regs').innerHTML =
      '<div class="reg">PIC IMR ' + bitsBox(p.imr) + '</div><div class="reg">IRR ' + bitsBox(p.irr) +
      '</div><div class="reg">ISR ' + bitsBox(p.isr) + '</div><br>' +
      ['ier', 'iir', 'lcr', 'mcr', 'lsr', 'msr', 'scr'].map((r) => '<span class="reg" id="uart-' + r + '">' + r.toUpperCase() + ' ' + hex2(u[r]) + '</span>').join('') +
      '<span class="reg">divisor ' + u.div + '</span>';
  }

  function strip(bytes, count, id) {
    let s = '<div class="strip" id="' + id + '">';
    bytes.forEach((b, k) => {
      const cls = (k < count ? 'full' : '') + (k === count ? ' mark' : '');
      const ch = b >= 0x20 && b < 0x7F ? String.fromCharCode(b).replace('&', '&amp;').replace('<', '&lt;') : (b ? '·' : '');
      s += '<i class="' + cls + '" title="[' + k + '] 0x' + hex2(b) + '">' + ch + '</i>';
    });
    return s + '</div>';
  }

  function drawVariables(s) {
    if (!hello || !hello.symbols) { $('vars-note').textContent = 'no symbols (exam.elf not found)'; return; }
    const v = s.vars;
    let html = '';
    const plain = (name, text) => '<div class="var" id="var-' + name + '"><b>' + name + '</b> = <span class="value">' + text + '</span></div>';
    if ('rx_buf' in v) {
      const count = 'rx_count' in v ? v.rx_count : 0;
      html += '<div class="var"><b>rx_buf</b> (' + fromBase64(v.rx_buf).length + ' bytes; filled up to rx_count)</div>' +
        strip(Array.from(fromBase64(v.rx_buf)), count, 'rx_buf');
    }
    for (const name of ['rx_count', 'rx_dropped', 'tick_counter', 'delay_counter'])
      if (name in v) html += plain(name, v[name]);
    if ('line_buf' in v) {
      const bytes = Array.from(fromBase64(v.line_buf));
      let used = bytes.indexOf(0);
      if (used < 0) used = bytes.length;
      html += '<div class="var"><b>line_buf</b> (its index is a local of the experiment; filled cells up to the first zero)</div>' +
        strip(bytes, used, 'line_buf');
    }
    for (const name of ['port3_latch_shadow', 'port1_dir_shadow', 'sio_vector_unsaved'])
      if (name in v) html += plain(name, '0x' + hex2(v[name]));
    for (const name of ['saved_sio_vector', 'saved_tick_vector'])
      if (name in v) html += plain(name, hex4(v[name] >>> 16) + ':' + hex4(v[name] & 0xFFFF));
    $('vars').innerHTML = html;
  }

  function drawStatus(s) {
    let state = s.state;
    if (s.state === 'exited') state = 'ended, exit status ' + s.exit;
    if (s.state === 'faulted') state = 'guest fault: ' + s.fault;
    if (closedWhy && s.state !== 'exited' && s.state !== 'faulted') state += ' (' + closedWhy + ')';
    $('st-state').textContent = state;
    $('st-time').textContent = (s.now / hello.ips).toFixed(3) + ' s';
    $('st-ticks').textContent = s.ticks;
    $('st-overruns').textContent = s.overruns;
    $('st-exp').textContent = s.exp || '-';
    $('pause').textContent = s.state === 'paused' ? 'Resume' : 'Pause';
    $('speed').value = s.fast ? 'fast' : 'real';
    const lost = [];
    if (s.typed_dropped) lost.push(s.typed_dropped + ' typed bytes dropped');
    if (dropped.term || dropped.ev) lost.push('this page missed ' + dropped.term + ' line bytes and ' + dropped.ev + ' analyzer events');
    if (lost.length) $('st-note').textContent = lost.join('; ');
  }

  $('pause').onclick = () => send({ t: status && status.state === 'paused' ? 'resume' : 'pause' });
  $('speed').onchange = () => send({ t: 'speed', v: $('speed').value });
  $('restart').onclick = () => send({ t: 'restart' });

  // ---- the connection ----
  const dropped = { term: 0, ev: 0, merged: 0 };
  let dirty = false;
  function render() {
    dirty = false;
    if (!status) return;
    drawBoard(status);
    drawRegisters(status);
    drawVariables(status);
    drawStatus(status);
    drawAnalyzer();
  }
  function schedule() {
    if (!dirty) { dirty = true; requestAnimationFrame(render); }
  }

  function connect() {
    socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws?token=' + encodeURIComponent(token));
    socket.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.t === 'hello') {
        hello = msg;
        $('program').textContent = msg.program;
        span = msg.ips * 0.25;
        latest = msg.now;
        [2, 3, 4, 5].forEach((k, i) => { initial[k] = msg.lv[i]; });
        ledSeen.add(msg.lv[3]);
      } else if (msg.t === 'upd') {
        if (msg.term) term.write(decoder.decode(fromBase64(msg.term), { stream: true }));
        addEvents(msg.ev);
        if (msg.s) { status = msg.s; if (status.now > latest) latest = status.now; }
        dropped.term += msg.drop.term; dropped.ev += msg.drop.ev; dropped.merged += msg.drop.merged;
        schedule();
      } else if (msg.t === 'error') {
        note('exboard refused a message: ' + msg.what);
      }
    };
    socket.onclose = (ev) => {
      closedWhy = ev.reason ? 'page closed: ' + ev.reason : 'connection to exboard lost';
      if (status) drawStatus(status); else $('st-state').textContent = closedWhy;
    };
  }
  connect();

  // For the browser test and the curious: what the page shows, as data.
  window.exboardPage = {
    terminalText() {
      const b = term.buffer.active;
      const lines = [];
      for (let k = 0; k < b.length; k++) lines.push(b.getLine(k).translateToString(true));
      return lines.join('\n');
    },
    status: () => status,
    hello: () => hello,
    ledSeen: () => Array.from(ledSeen),
    visibleFrames(which) {
      const [t0, t1] = viewRange();
      return frames[which === 'tx' ? 1 : 0].filter((f) => f.end >= t0 && f.start <= t1).map((f) => f.byte);
    },
    vcd,
    zoom,
    dropped: () => dropped,
    closed: () => closedWhy,
    type(text) { const { bytes } = encodeEucKr(text); send({ t: 'type', hex: bytes.map(hex2).join('') }); },
  };
})();
