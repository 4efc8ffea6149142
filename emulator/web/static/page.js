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
  // The terminal takes its panel's size: columns and rows from the panel's inner box over
  // the size of one cell, which xterm.js's screen gives (its width is cols cells).
  const SCROLLBAR = 14;
  function fitTerminal() { fitTerminalIn($('terminal'), term); }
  function fitTerminalIn(box, term) {
    const screen = box.querySelector('.xterm-screen');
    if (!screen) return;
    const r = screen.getBoundingClientRect();
    const cellW = r.width / term.cols, cellH = r.height / term.rows;
    if (!(cellW > 0) || !(cellH > 0)) return;
    const cs = getComputedStyle(box);
    const w = box.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - SCROLLBAR;
    const h = box.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
    const cols = Math.max(20, Math.floor(w / cellW)), rows = Math.max(4, Math.floor(h / cellH));
    if (cols !== term.cols || rows !== term.rows) term.resize(cols, rows);
  }
  new ResizeObserver(() => fitTerminal()).observe($('terminal'));
  fitTerminal();
  term.onData((data) => typeOn(0, data));
  function typeOn(port, data) {
    const { bytes, rejected } = encodeEucKr(data);
    if (rejected.length) note('not typed: "' + rejected.join('') + '" has no EUC-KR code');
    if (bytes.length) send(port ? { t: 'type', hex: bytes.map(hex2).join(''), port } : { t: 'type', hex: bytes.map(hex2).join('') });
  }

  // SIO1's terminal: its pane stays hidden until the program sets SIO1 up or it has traffic,
  // so that a program that never touches it keeps the whole column for SIO0. Bytes that come
  // before the pane opens wait for it.
  const decoder1 = new TextDecoder('euc-kr');
  let term1 = null;
  let term1Waiting = '';
  function term1Write(bytes) {
    const text = decoder1.decode(bytes, { stream: true });
    if (term1) term1.write(text); else term1Waiting += text;
  }
  // The board moved in its history: the pane is to show only what SIO1 had sent by then.
  function resetTerm1() {
    decoder1.decode();   // a character cut in two by the move is dropped
    term1Waiting = '';
    if (term1) term1.reset();
  }
  function showTerm1() {
    if (term1) return;
    $('term1-box').hidden = false;
    term1 = new Terminal({ cols: 80, rows: 8, fontSize: 13, convertEol: false, scrollback: 1000,
      theme: { background: '#000000' } });
    term1.open($('terminal1'));
    term1.onData((data) => typeOn(1, data));
    new ResizeObserver(() => fitTerminalIn($('terminal1'), term1)).observe($('terminal1'));
    fitTerminalIn($('terminal1'), term1);
    fitTerminal();
    if (term1Waiting) { term1.write(term1Waiting); term1Waiting = ''; }
  }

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
  // The view is a span of virtual time ending at `viewEnd`, or at the newest time known while
  // it follows the board live. Navigating (wheel, buttons, drag, the last frame) moves the
  // view within the history the page keeps; any move that leaves the present stops following.
  // Each line by the number exboard gives its events; SIO1's and the counters' after SIO0's.
  const KIND = { Rx: 0, Tx: 1, Irq0: 2, Irq4: 3, If: 4, Led: 5, Rx1: 6, Tx1: 7, Irq3: 8, Tmrout1: 9, Tmrout2: 10 };
  const NAMES = ['RXD', 'TXD', 'IRQ0', 'IRQ4', 'IF', 'LED', 'RXD1', 'TXD1', 'IRQ3', 'TMROUT1', 'TMROUT2'];
  const VCD_NAMES = ['rxd', 'txd', 'irq0', 'irq4', 'if', 'led', 'rxd1', 'txd1', 'irq3', 'tmrout1', 'tmrout2'];
  const COLOURS = ['#5fd7ff', '#87ff87', '#ffd75f', '#ff875f', '#d7afff', '#ff5f5f', '#5fafff', '#5fd787', '#ffaf5f',
    '#afd75f', '#87d7d7'];
  // The rows in the order drawn: SIO1's once the program uses SIO1, a counter's output once
  // it has changed since the page opened (a program drives it).
  const ORDER = [KIND.Rx, KIND.Tx, KIND.Rx1, KIND.Tx1, KIND.Irq0, KIND.Irq4, KIND.Irq3, KIND.Tmrout1, KIND.Tmrout2,
    KIND.If, KIND.Led];
  const isFrames = (k) => k === KIND.Rx || k === KIND.Tx || k === KIND.Rx1 || k === KIND.Tx1;
  const rowSeen = new Set();
  function shownKinds() {
    const sio1 = rowSeen.has(KIND.Rx1) || rowSeen.has(KIND.Tx1) || rowSeen.has(KIND.Irq3) ||
      !!(status && status.sio1 && status.sio1.used);
    return ORDER.filter((k) => k < KIND.Rx1 || ((k === KIND.Rx1 || k === KIND.Tx1 || k === KIND.Irq3) ? sio1 : rowSeen.has(k)));
  }
  const frames = { 0: [], 1: [], 6: [], 7: [] };    // {start, end, byte, bits}
  const levels = { 2: [], 3: [], 4: [], 5: [], 8: [], 9: [], 10: [] };    // {when, v}
  const initial = { 2: 0, 3: 0, 4: 0, 5: 0, 8: 0, 9: 0, 10: 0 };
  const KEEP = 200000;
  const PLOT_LEFT = 52, PLOT_RIGHT_MARGIN = 8, AXIS_H = 18;
  let latest = 0;              // the newest virtual time known
  let earliest = 0;            // the oldest virtual time the page still has every event for
  let follow = true;           // the right edge is the present
  let viewEnd = 0;             // the right edge when not following
  let span = 0;                // virtual time across the plot
  let drawn = { t0: 0, t1: 0, left: PLOT_LEFT, right: 0, labels: [], rows: [] };   // the last picture
  let marked = null;           // the instant a check's report was made, when one is shown

  // A new future started at `t` (a key typed in the past): what the analyzer had after it
  // is of a run that is no more.
  function dropAfter(t) {
    for (const r of Object.keys(frames)) frames[r] = frames[r].filter((f) => f.end <= t);
    for (const r of Object.keys(levels)) levels[r] = levels[r].filter((c) => c.when <= t);
    latest = t;
  }
  function addEvents(list) {
    for (const e of list) {
      const kind = e[0];
      rowSeen.add(kind);
      if (isFrames(kind)) {
        frames[kind].push({ end: e[1], byte: e[2], start: e[3], bits: e[4] });
        if (frames[kind].length > KEEP) {
          const cut = frames[kind].length - KEEP;
          earliest = Math.max(earliest, frames[kind][cut - 1].end);
          frames[kind].splice(0, cut);
        }
      } else if (levels[kind]) {
        levels[kind].push({ when: e[1], v: e[2] });
        if (levels[kind].length > KEEP) {
          const cut = levels[kind].length - KEEP;
          initial[kind] = levels[kind][cut - 1].v;
          earliest = Math.max(earliest, levels[kind][cut - 1].when);
          levels[kind].splice(0, cut);
        }
        if (kind === KIND.Led) ledSeen.add(e[2]);
      }
      if (e[1] > latest) latest = e[1];
    }
  }

  const minSpan = () => hello.ips / 100000;   // 10 us
  const maxSpan = () => hello.ips * 20;       // 20 s

  function viewRange() {
    const end = follow ? latest : viewEnd;
    return [end - span, end];
  }

  // Moves the view to end at `end` with `newSpan` across, kept within what the page knows:
  // no later than now, and no earlier than the oldest event kept (unless the history is
  // shorter than the span). A view that ends before now no longer follows.
  function navigate(end, newSpan) {
    // Zooming out stops at the whole history kept (a view wider than it shows only emptiness).
    if (newSpan > span) newSpan = Math.min(newSpan, Math.max(span, latest - earliest));
    span = Math.max(minSpan(), Math.min(maxSpan(), newSpan));
    const lowest = Math.min(latest, earliest + span);
    viewEnd = Math.max(lowest, Math.min(latest, end));
    if (viewEnd < latest) follow = false;
    showFollow();
    schedule();
  }
  function setFollow(on) {
    follow = on;
    if (!on) viewEnd = latest;
    showFollow();
    schedule();
  }
  function showFollow() {
    const b = $('an-follow');
    b.classList.toggle('on', follow);
    b.setAttribute('aria-pressed', follow ? 'true' : 'false');
    b.textContent = follow ? 'Following live' : 'Follow live';
    $('analyzer-panel').classList.toggle('history', !follow);
  }

  // The plot's x of a virtual time and back, in CSS pixels from the canvas's left edge.
  function plotWidth() { return Math.max(1, drawn.right - drawn.left); }
  function timeAtX(px) {
    const [t0] = viewRange();
    return t0 + (px - drawn.left) / plotWidth() * span;
  }

  // Zoom by `factor` keeping the time at plot x `px` where it is.
  function zoomAt(px, factor) {
    const [t0] = viewRange();
    const p = Math.max(drawn.left, Math.min(drawn.right, px));
    const frac = (p - drawn.left) / plotWidth();
    const at = t0 + frac * span;
    const s = Math.max(minSpan(), Math.min(maxSpan(), span * factor));
    navigate(at - frac * s + s, s);
  }
  const zoom = (factor) => zoomAt((drawn.left + drawn.right) / 2, factor);

  // The last frame on either line, centred, eight times its length across: its bits readable.
  function lastFrame() {
    let f = null;
    for (const k of shownKinds().filter(isFrames)) {
      const last = frames[k][frames[k].length - 1];
      if (last && (!f || last.end > f.end)) f = last;
    }
    if (!f) { note('no serial frame yet'); return null; }
    const s = Math.max(minSpan(), (f.end - f.start) * 8);
    navigate((f.start + f.end) / 2 + s / 2, s);
    return f;
  }

  // The first index in `list` whose `key` is at or after `t` (the lists are in time order).
  function firstAtOrAfter(list, key, t) {
    let lo = 0, hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (list[mid][key] < t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  function levelAt(kind, t) {
    const k = firstAtOrAfter(levels[kind], 'when', t + 1e-9);   // the last change at or before t
    return k > 0 ? levels[kind][k - 1].v : initial[kind];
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

  // A step for the time scale: 1, 2 or 5 times a power of ten, at least `min` long.
  function niceStep(min) {
    const p = Math.pow(10, Math.floor(Math.log10(min)));
    for (const m of [1, 2, 5, 10]) if (m * p >= min) return m * p;
    return 10 * p;
  }

  function visibleFrames(r, t0, t1) {
    const list = frames[r];
    const out = [];
    for (let k = firstAtOrAfter(list, 'end', t0); k < list.length && list[k].start <= t1; k++) out.push(list[k]);
    return out;
  }

  function drawAnalyzer() {
    const canvas = $('analyzer');
    const cw = Math.max(100, canvas.clientWidth), ch = Math.max(60, canvas.clientHeight);
    const dpr = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(cw * dpr) || canvas.height !== Math.round(ch * dpr)) {
      canvas.width = Math.round(cw * dpr);
      canvas.height = Math.round(ch * dpr);
    }
    const g = canvas.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.fillStyle = '#10141a';
    g.fillRect(0, 0, cw, ch);
    if (!hello) return;
    const [t0, t1] = viewRange();
    const left = PLOT_LEFT, right = cw - PLOT_RIGHT_MARGIN;
    const labels = [], rows = [];
    drawn = { t0, t1, left, right, labels, rows };
    const x = (t) => left + (t - t0) / (t1 - t0 || 1) * (right - left);
    const seconds = (t) => t / hello.ips;

    // The time scale along the top, with faint lines down through the rows.
    const step = niceStep(seconds(t1 - t0) * 90 / (right - left)) * hello.ips;
    const digits = Math.max(0, Math.ceil(-Math.log10(step / hello.ips) - 1e-9));
    g.font = '10px sans-serif';
    g.textBaseline = 'alphabetic';
    for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
      if (t < 0) continue;
      const px = Math.round(x(t)) + 0.5;
      g.strokeStyle = '#263040';
      g.lineWidth = 1;
      g.beginPath(); g.moveTo(px, AXIS_H - 4); g.lineTo(px, ch); g.stroke();
      g.fillStyle = '#7d8b9a';
      const text = seconds(t).toFixed(digits) + ' s';
      g.fillText(text, Math.min(px + 3, cw - g.measureText(text).width - 2), 11);
    }
    g.fillStyle = '#10141a';
    g.fillRect(0, AXIS_H, left - 2, ch - AXIS_H);

    const shown = shownKinds();
    const rowH = (ch - AXIS_H) / shown.length;
    const pad = Math.min(8, rowH / 5);
    shown.forEach((r, i) => {
      const name = NAMES[r];
      const top = AXIS_H + i * rowH + pad, bottom = AXIS_H + (i + 1) * rowH - pad;
      const mid = (top + bottom) / 2;
      rows.push({ name, top: AXIS_H + i * rowH, bottom: AXIS_H + (i + 1) * rowH });
      g.font = '11px sans-serif';
      g.fillStyle = '#9fb3c8';
      g.fillText(name, 6, mid + 4);
      g.strokeStyle = COLOURS[r];
      g.lineWidth = 1.5;
      g.beginPath();
      const y = (v) => (v ? top : bottom);
      // Nothing is drawn before the run's start or the oldest event kept.
      const from = Math.max(t0, earliest, 0);
      if (from >= t1) return;
      if (isFrames(r)) {
        // The line idles high; each frame drawn bit by bit with its byte written on it.
        const visible = visibleFrames(r, from, t1);
        g.moveTo(x(from), y(1));
        for (const f of visible) {
          const bits = frameBits(f);
          const bw = (f.end - f.start) / bits.length;
          g.lineTo(x(Math.max(f.start, from)), y(1));
          let prev = 1;
          bits.forEach((b, k) => {
            const bs = f.start + k * bw;
            if (bs > t1) return;
            if (b !== prev) { g.lineTo(x(Math.max(bs, from)), y(prev)); g.lineTo(x(Math.max(bs, from)), y(b)); }
            prev = b;
          });
          g.lineTo(x(Math.min(f.end, t1)), y(prev));
          if (prev !== 1 && f.end <= t1) g.lineTo(x(f.end), y(1));
        }
        g.lineTo(x(t1), y(1));
        g.stroke();
        // A frame's byte goes on it where it fits (on a dark plate, over the bits' edges);
        // beside a narrower frame, in the idle line's room after it (or before it), where
        // that runs into neither the next frame nor the label before; else a tick marks it.
        g.font = '11px ui-monospace, monospace';
        let freeFrom = left;
        visible.forEach((f, k) => {
          const fx0 = x(f.start), fx1 = x(f.end);
          const next = visible[k + 1] ? x(visible[k + 1].start) : right;
          const prevEnd = k > 0 ? x(visible[k - 1].end) : left;
          const text = printable(f.byte);
          const tw = g.measureText(text).width;
          let lx = null;
          if (fx1 - fx0 >= tw + 6) {
            const cx = (Math.max(fx0, left) + Math.min(fx1, right)) / 2;
            lx = Math.max(Math.max(fx0, left) + 2, Math.min(Math.min(fx1, right) - tw - 2, cx - tw / 2));
            if (Math.min(fx1, right) - Math.max(fx0, left) < tw + 4) lx = null;   // cut by an edge
            else {
              g.fillStyle = 'rgba(16,20,26,0.8)';
              g.fillRect(lx - 2, mid - 7, tw + 4, 14);
            }
          } else if (fx1 + 3 + tw <= Math.min(next - 3, right) && fx1 + 3 >= freeFrom && fx1 >= left) {
            lx = fx1 + 3;
          } else if (fx0 - 3 - tw >= Math.max(prevEnd + 3, freeFrom, left) && fx0 <= right) {
            lx = fx0 - 3 - tw;
          }
          if (lx === null) {
            const cx = (fx0 + fx1) / 2;
            if (cx >= left && cx <= right) { g.fillStyle = '#ffffff'; g.fillRect(Math.round(cx) - 1, top - 5, 2, 3); }
            return;
          }
          g.fillStyle = '#ffffff';
          g.fillText(text, lx, mid + 4);
          labels.push({ row: NAMES[r], byte: f.byte, text, x: lx + tw / 2 });
          freeFrom = lx + tw + 4;
        });
      } else {
        let v = levelAt(r, from);
        g.moveTo(x(from), y(v));
        for (let k = firstAtOrAfter(levels[r], 'when', from); k < levels[r].length; k++) {
          const c = levels[r][k];
          if (c.when > t1) break;
          g.lineTo(x(c.when), y(v));
          g.lineTo(x(c.when), y(c.v));
          v = c.v;
        }
        g.lineTo(x(t1), y(v));
        g.stroke();
      }
    });
    // The instant of the report shown, a line down through every row.
    // The instant the board is at, when it is in its past.
    drawn.past = null;
    if (status && status.history && status.history.past && status.now >= t0 && status.now <= t1) {
      const px = Math.round(x(status.now)) + 0.5;
      g.strokeStyle = '#00e0e0';
      g.lineWidth = 2;
      g.beginPath(); g.moveTo(px, 0); g.lineTo(px, ch); g.stroke();
      g.fillStyle = '#00e0e0';
      g.font = '10px sans-serif';
      g.fillText('shown', Math.min(px + 3, cw - 34), AXIS_H + 10);
      drawn.past = px;
    }
    drawn.mark = null;
    if (marked !== null && marked >= t0 && marked <= t1) {
      const mx = Math.round(x(marked)) + 0.5;
      g.strokeStyle = '#ffb000';
      g.lineWidth = 2;
      g.beginPath(); g.moveTo(mx, AXIS_H); g.lineTo(mx, ch); g.stroke();
      g.fillStyle = '#ffb000';
      g.font = '10px sans-serif';
      g.fillText('check', Math.min(mx + 3, cw - 30), ch - 4);
      drawn.mark = mx;
    }
    const behind = seconds(latest - t1);
    $('an-span').textContent = (follow ? 'live' : behind > 0 ? 'history, ' + fmtSpan(behind) + ' before now' : 'held at now') +
      '; ' + fmtSpan(seconds(t1 - t0)) + ' across, ' + Math.max(0, seconds(t0)).toFixed(4) + ' s to ' +
      seconds(t1).toFixed(4) + ' s';
  }

  function fmtSpan(s) {
    if (s >= 1) return s.toFixed(2) + ' s';
    if (s >= 1e-3) return (s * 1e3).toFixed(2) + ' ms';
    return (s * 1e6).toFixed(1) + ' us';
  }

  // What is on screen as a VCD file: times in nanoseconds from the left edge.
  function vcd() {
    const [from, t1] = viewRange();
    const t0 = Math.max(0, from);   // a view wider than the run so far starts at its start
    const ns = (t) => Math.round((t - t0) * 1e9 / hello.ips);
    const shown = shownKinds();
    const ids = {};
    shown.forEach((k, i) => { ids[k] = String.fromCharCode(33 + i); });
    const changes = [];   // [time, id, value]
    for (const r of shown.filter(isFrames)) {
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
    for (const r of shown.filter((k) => !isFrames(k)))
      for (const c of levels[r]) if (c.when >= t0 && c.when <= t1) changes.push([ns(c.when), ids[r], c.v]);
    changes.sort((a, b) => a[0] - b[0]);
    let out = '$comment exboard: ' + (hello.program || '') + ', virtual time ' + (t0 / hello.ips).toFixed(6) +
      ' s to ' + (t1 / hello.ips).toFixed(6) + ' s $end\n$timescale 1 ns $end\n$scope module board $end\n';
    shown.forEach((k) => { out += '$var wire 1 ' + ids[k] + ' ' + VCD_NAMES[k] + ' $end\n'; });
    out += '$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n';
    const rxAt = (r) => {
      for (const f of frames[r]) if (f.start <= t0 && f.end > t0) {
        const bits = frameBits(f); const bw = (f.end - f.start) / bits.length;
        return bits[Math.min(bits.length - 1, Math.floor((t0 - f.start) / bw))];
      }
      return 1;
    };
    for (const r of shown) out += (isFrames(r) ? rxAt(r) : levelAt(r, t0)) + ids[r] + '\n';
    out += '$end\n';
    let last = -1;
    for (const [t, id, v] of changes) {
      if (t !== last) { out += '#' + t + '\n'; last = t; }
      out += v + id + '\n';
    }
    out += '#' + ns(t1) + '\n';
    return out;
  }

  $('an-follow').onclick = () => setFollow(!follow);
  $('an-last').onclick = () => lastFrame();
  $('an-in').onclick = () => zoom(0.5);
  $('an-out').onclick = () => zoom(2);
  // The pointer's x in the canvas's drawing (CSS pixels inside its border).
  const canvasX = (ev) => ev.clientX - $('analyzer').getBoundingClientRect().left - $('analyzer').clientLeft;
  // The wheel zooms at the pointer, a mouse's notch (100 px) by 1.25, a touchpad's small steps
  // by as little; a sideways wheel (or a touchpad's sideways swipe) pans.
  const wheelPixels = (ev, d) => (ev.deltaMode === 1 ? d * 33 : ev.deltaMode === 2 ? d * 400 : d);
  $('analyzer').addEventListener('wheel', (ev) => {
    ev.preventDefault();
    if (!hello) return;
    const dx = wheelPixels(ev, ev.deltaX), dy = wheelPixels(ev, ev.deltaY);
    if (Math.abs(dx) > Math.abs(dy)) {
      const [, t1] = viewRange();
      navigate(t1 + dx / plotWidth() * span, span);
    } else if (dy) {
      zoomAt(canvasX(ev), Math.pow(1.25, Math.max(-4, Math.min(4, dy / 100))));
    }
  }, { passive: false });
  // Dragging pans: the time under the pointer stays under it.
  let drag = null;
  $('analyzer').addEventListener('pointerdown', (ev) => {
    if (!hello || ev.button !== 0) return;
    const [, t1] = viewRange();
    drag = { x: canvasX(ev), y: ev.clientY - $('analyzer').getBoundingClientRect().top - $('analyzer').clientTop,
      end: t1, id: ev.pointerId, moved: false };
    $('analyzer').setPointerCapture(ev.pointerId);
    $('analyzer').classList.add('dragging');
  });
  $('analyzer').addEventListener('pointermove', (ev) => {
    if (!drag || ev.pointerId !== drag.id) return;
    const dx = canvasX(ev) - drag.x;
    if (Math.abs(dx) >= 3) drag.moved = true;
    if (dx !== 0) navigate(drag.end - dx / plotWidth() * span, span);
  });
  const endDrag = (ev) => {
    if (!drag || ev.pointerId !== drag.id) return;
    // A click on the time axis (not a drag) puts the board at the instant under it.
    if (ev.type === 'pointerup' && !drag.moved && drag.y < AXIS_H && drag.x >= drawn.left && drag.x <= drawn.right)
      goTo(timeAtX(drag.x));
    drag = null;
    $('analyzer').classList.remove('dragging');
  };
  $('analyzer').addEventListener('pointerup', endDrag);
  $('analyzer').addEventListener('pointercancel', endDrag);
  $('an-vcd').onclick = () => {
    const blob = new Blob([vcd()], { type: 'text/plain' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    // Named after the program: EXAM.COM's view is saved as EXAM.vcd.
    a.download = (hello.program.replace(/\.[^.]*$/, '') || 'exboard') + '.vcd';
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  };

  // ---- the checks ----
  // Each report as it comes, the newest last, at most as many as exboard keeps for a page; a
  // click centres the analyzer on the instant it was made and marks it there.
  const CHECKS_SHOWN = 256;
  const reports = [];
  const fmtSeconds = (t) => (t / hello.ips).toFixed(6) + ' s';
  const placeText = (r) => hex4(r.cs) + ':' + hex4(r.ip) +
    (r.symbol || r.source ? ' (' + [r.symbol, r.source].filter((x) => x).join(', ') + ')' : '');

  function addReports(list) {
    const ol = $('checks');
    for (const r of list) {
      reports.push(r);
      const li = document.createElement('li');
      li.className = 'check';
      const name = document.createElement('span'); name.className = 'name'; name.textContent = r.name;
      const where = document.createElement('span'); where.className = 'where'; where.textContent = placeText(r);
      const time = document.createElement('span'); time.className = 'time'; time.textContent = fmtSeconds(r.when);
      const sentence = document.createElement('span'); sentence.className = 'sentence'; sentence.textContent = r.sentence;
      li.append(name, where, time, sentence);
      li.title = r.text;
      li.onclick = () => { showInstant(r.when, li); goToReport(r); };
      ol.appendChild(li);
    }
    while (reports.length > CHECKS_SHOWN) { reports.shift(); ol.removeChild(ol.firstChild); }
    if (list.length) showCount();
  }
  function showCount() {
    const total = status && status.checks !== undefined ? status.checks : reports.length;
    let text = total === 0 ? 'no reports' : total === 1 ? '1 report' : total + ' reports';
    if (total > reports.length) text += ', the last ' + reports.length + ' listed';
    $('ck-count').textContent = text;
  }
  // Centres the analyzer's view on virtual time `when` and marks it. The view keeps its span,
  // or is narrowed to what lies between the instant and the present (or the oldest event
  // kept) on either side, so that the instant is in its middle; one too near either end for
  // even the narrowest view is shown where it falls.
  function showInstant(when, li) {
    for (const e of $('checks').querySelectorAll('li.shown')) e.classList.remove('shown');
    if (li) li.classList.add('shown');
    marked = when;
    if (when < earliest) note('that instant is older than the events the analyzer still keeps');
    const room = 2 * Math.min(latest - when, when - Math.max(0, earliest));
    const s = room >= minSpan() ? Math.min(span, room) : span;
    navigate(when + s / 2, s);
    // An instant so recent that the view ends at the present still holds still on it.
    if (follow) { follow = false; showFollow(); }
  }

  // Each line with what drives it, when something does ("4 (SIO0)").
  function fillIrqs(irqs, wires) {
    const sel = $('why-irq');
    const was = sel.value;
    sel.textContent = '';
    for (const n of irqs) {
      const o = document.createElement('option');
      o.value = String(n);
      o.textContent = String(n) + (wires && wires[n] ? ' (' + wires[n] + ')' : '');
      sel.appendChild(o);
    }
    if (irqs.map(String).includes(was)) sel.value = was;
  }
  let whyAnswer = null, whyAnswers = 0;
  function showWhy(msg) {
    whyAnswer = msg;
    whyAnswers++;
    const box = $('why-text');
    box.hidden = false;
    box.textContent = 'Asked at ' + fmtSeconds(msg.when) + ':\n' + msg.now + (msg.last ? '\n' + lastRequestHeading(msg) + '\n' + msg.last : '');
  }
  // The chain is read off the chips at the instant shown; the checks' memory of the last
  // request is not rewound with the board, so in the past it may tell of a later one.
  function lastRequestHeading(msg) {
    const past = status && status.history && status.history.past && msg.when === status.now;
    return past ? 'Its last request, as the checks saw it up to now (' + fmtSeconds(status.history.present) +
      '; it may be later than the instant shown):' : 'Its last request:';
  }
  $('why').onclick = () => {
    const irq = Number($('why-irq').value);
    if (!(irq >= 0)) return;
    $('why-text').hidden = false;
    $('why-text').textContent = 'asking exboard about IRQ' + irq + '...';
    send({ t: 'why', irq });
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

  // The PIC's and the UART's registers bit by bit, each cell named: built once (so that the
  // cells' tooltips stay put under the pointer) and then only lit and unlit.
  const IRQ_WIRES = { 0: "the timer's tick", 2: 'the slave PIC', 3: 'SIO1', 4: 'SIO0, the serial line' };
  const SLAVE_WIRES = { 2: 'TMROUT1, counter 1', 3: 'TMROUT2, counter 2' };
  const TMROUT_WIRES = ["the tick, on the master's IR0", "the slave's IR2 (IRQ10)", "the slave's IR3 (IRQ11)"];
  const UART_BITS = {   // bit 0 first; '' is a bit the 16450 reads as 0
    ier: [['ERBFI', 'interrupt on received data'], ['ETBEI', 'interrupt on transmitter holding register empty'],
      ['ELSI', 'interrupt on receiver line status'], ['EDSSI', 'interrupt on modem status'], '', '', '', ''],
    iir: [['NOPND', 'no interrupt pending (0: one is)'], ['ID0', 'interrupt identification, bit 0'],
      ['ID1', 'interrupt identification, bit 1 (ID1 ID0: 11 line status, 10 received data, 01 transmitter empty, 00 modem status)'],
      '', '', '', '', ''],
    lcr: [['WLS0', 'word length select, bit 0 (WLS1 WLS0: 00 5 bits .. 11 8 bits)'], ['WLS1', 'word length select, bit 1'],
      ['STB', 'stop bits: 0 one, 1 two (1.5 for 5-bit words)'], ['PEN', 'parity enable'], ['EPS', 'even parity select'],
      ['SP', 'stick parity'], ['BC', 'break control: the line held low'], ['DLAB', 'divisor latch access']],
    mcr: [['DTR', 'data terminal ready'], ['RTS', 'request to send'], ['OUT1', 'output 1'], ['OUT2', 'output 2'],
      ['LOOP', 'loopback'], '', '', ''],
    lsr: [['DR', 'data ready: a byte waits in RBR'], ['OE', 'overrun error: a byte was lost'], ['PE', 'parity error'],
      ['FE', 'framing error'], ['BI', 'break interrupt'], ['THRE', 'transmitter holding register empty'],
      ['TEMT', 'transmitter empty'], ''],
    msr: [['DCTS', 'CTS changed'], ['DDSR', 'DSR changed'], ['TERI', 'RI ended'], ['DDCD', 'DCD changed'],
      ['CTS', 'clear to send'], ['DSR', 'data set ready'], ['RI', 'ring indicator'], ['DCD', 'data carrier detect']],
  };
  const UART_NAMES = { ier: 'interrupt enable', iir: 'interrupt identification', lcr: 'line control', mcr: 'modem control',
    lsr: 'line status', msr: 'modem status' };
  const PIC_NAMES = { imr: 'interrupt mask register: 1 = the request is masked',
    irr: 'interrupt request register: 1 = the request is latched, waiting', isr: 'in-service register: 1 = its handler runs (no EOI yet)' };
  const escapeHtml = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
  let regsBuilt = false;

  function buildRegisters() {
    let h = '<table class="bitreg" id="pic"><tr><th class="name" title="the 8259A PIC (master)">PIC</th>';
    for (let k = 7; k >= 0; k--) h += '<th title="IRQ' + k + (IRQ_WIRES[k] ? ': ' + IRQ_WIRES[k] : '') + '">IRQ' + k + '</th>';
    h += '<th></th></tr>';
    for (const r of ['imr', 'irr', 'isr']) {
      h += '<tr id="pic-' + r + '"><th class="name" title="' + r.toUpperCase() + ', the ' + PIC_NAMES[r] + '">' + r.toUpperCase() + '</th>';
      for (let k = 7; k >= 0; k--) h += '<td title="' + r.toUpperCase() + ' bit ' + k + ': IRQ' + k + (IRQ_WIRES[k] ? ' (' + IRQ_WIRES[k] + ')' : '') + '"></td>';
      h += '<td class="hex"></td></tr>';
    }
    // The slave on the master's IR2: its inputs are IRQ8-15.
    h += '</table><table class="bitreg" id="slave"><tr><th class="name" title="the slave 8259A, on the master\'s IR2">slave</th>';
    for (let k = 7; k >= 0; k--) h += '<th title="IRQ' + (8 + k) + (SLAVE_WIRES[k] ? ': ' + SLAVE_WIRES[k] : '') + '">IRQ' + (8 + k) + '</th>';
    h += '<th></th></tr>';
    for (const r of ['imr', 'irr', 'isr']) {
      h += '<tr id="slave-' + r + '"><th class="name" title="the slave\'s ' + r.toUpperCase() + ', the ' + PIC_NAMES[r] + '">' + r.toUpperCase() + '</th>';
      for (let k = 7; k >= 0; k--) h += '<td title="slave ' + r.toUpperCase() + ' bit ' + k + ': IRQ' + (8 + k) + (SLAVE_WIRES[k] ? ' (' + SLAVE_WIRES[k] + ')' : '') + '"></td>';
      h += '<td class="hex"></td></tr>';
    }
    h += '</table><table class="counters" id="timer"><tr><th class="name" title="the timer unit\'s three counters">timer</th>' +
      '<th title="the counter\'s mode, 0-5">mode</th><th title="the count written (0: the full range)">count</th>' +
      '<th title="the counting element now">value</th><th title="the counter\'s output">OUT</th></tr>';
    for (let k = 0; k < 3; k++)
      h += '<tr id="timer-' + k + '"><th class="name" title="counter ' + k + ', TMROUT' + k + ': ' + TMROUT_WIRES[k] + '">' + k +
        '</th><td class="mode"></td><td class="count"></td><td class="value"></td><td class="out"></td></tr>';
    h += '</table><div class="reg-line"><span class="reg" id="timer-clock" title="the counters\' input clock">clock <b></b></span></div>';
    h += '<table class="bitreg" id="uart"><tr><th class="name" title="the 8250/16450 UART of SIO0">UART</th>';
    for (let k = 7; k >= 0; k--) h += '<th>' + k + '</th>';
    h += '<th></th></tr>';
    for (const r of Object.keys(UART_BITS)) {
      h += '<tr id="uart-' + r + '"><th class="name" title="' + r.toUpperCase() + ', ' + UART_NAMES[r] + '">' + r.toUpperCase() + '</th>';
      for (let k = 7; k >= 0; k--) {
        const b = UART_BITS[r][k];
        h += b ? '<td title="' + r.toUpperCase() + ' bit ' + k + ', ' + b[0] + ': ' + escapeHtml(b[1]) + '">' + b[0] + '</td>'
               : '<td class="unused" title="' + r.toUpperCase() + ' bit ' + k + ': reads as 0"></td>';
      }
      h += '<td class="hex"></td></tr>';
    }
    h += '</table><div class="reg-line"><span class="reg" id="uart-scr" title="SCR, the scratch register">SCR <b></b></span>' +
      '<span class="reg" id="uart-div" title="the divisor latch: 115200 / divisor = the bit rate">divisor <b></b></span></div>';
    $('regs').innerHTML = h;
    regsBuilt = true;
  }

  function lightRow(id, v, showBits) {
    const row = $(id);
    const cells = row.querySelectorAll('td');
    for (let k = 7; k >= 0; k--) {
      const cell = cells[7 - k];
      const on = ((v >> k) & 1) === 1;
      cell.classList.toggle('on', on);
      if (showBits) cell.textContent = on ? '1' : '0';
    }
    cells[8].textContent = hex2(v);
  }

  function drawRegisters(s) {
    const vec = (n, v) => 'INT ' + n + 'h ' + hex4(v.seg) + ':' + hex4(v.off) + ' ' +
      ({ nuvek: "NUVEK's", program: "the program's", other: 'elsewhere' }[v.owner] || v.owner) +
      (v.sym ? ' (' + v.sym + ')' : '');
    $('vectors').innerHTML = '<div id="vec-0c">' + vec('0C', s.vec['0c']) + '</div><div id="vec-1c">' + vec('1C', s.vec['1c']) + '</div>';
    if (!regsBuilt) buildRegisters();
    for (const r of ['imr', 'irr', 'isr']) lightRow('pic-' + r, s.pic[r], true);
    if (s.slave) for (const r of ['imr', 'irr', 'isr']) lightRow('slave-' + r, s.slave[r], true);
    if (s.timer) {
      s.timer.c.forEach((c, k) => {
        const row = $('timer-' + k);
        row.querySelector('.mode').textContent = c.mode + (c.bcd ? ' BCD' : '');
        row.querySelector('.count').textContent = String(c.count);
        row.querySelector('.value').textContent = c.counting ? String(c.value) : '-';
        const out = row.querySelector('.out');
        out.textContent = c.out ? '1' : '0';
        out.classList.toggle('on', !!c.out);
      });
      $('timer-clock').querySelector('b').textContent = (s.timer.hz / 1e6).toFixed(4) + ' MHz';
    }
    for (const r of Object.keys(UART_BITS)) lightRow('uart-' + r, s.uart[r], false);
    $('uart-scr').querySelector('b').textContent = hex2(s.uart.scr);
    $('uart-div').querySelector('b').textContent = String(s.uart.div);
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
    if (!hello || !hello.symbols) { $('vars').innerHTML = ''; return; }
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
    // Which instant the page shows: the present, or one of the board's history.
    const past = !!(s.history && s.history.past);
    $('st-instant').textContent = past
      ? 'at ' + (s.now / hello.ips).toFixed(6) + ' s, in the past (' + (s.history.present / hello.ips).toFixed(6) +
        ' s is now; a key typed here starts a new future and drops what followed)'
      : 'now';
    $('st-instant').classList.toggle('past', past);
    sayReportShown(s, past);
    $('now').hidden = !past;
    $('speed').value = s.fast ? 'fast' : 'real';
    const lost = [];
    if (s.typed_dropped) lost.push(s.typed_dropped + ' typed bytes dropped');
    if (dropped.term || dropped.ev) lost.push('this page missed ' + dropped.term + ' line bytes and ' + dropped.ev + ' analyzer events');
    if (lost.length) $('st-note').textContent = lost.join('; ');
  }

  $('pause').onclick = () => send({ t: status && status.state === 'paused' ? 'resume' : 'pause' });
  $('speed').onchange = () => send({ t: 'speed', v: $('speed').value });
  $('restart').onclick = () => send({ t: 'restart' });
  $('now').onclick = () => { reportAsked = null; send({ t: 'now' }); };
  // The board at virtual time `t` (in instructions), through its history.
  function goTo(t) {
    if (!status) return;
    reportAsked = null;
    send({ t: 'goto', at: Math.max(0, Math.round(t)) });
  }

  // A click on a check's report puts the board at the instant the report was made, through
  // its history; the status names the report while the board is there, and a refusal says
  // which report's instant could not be had.
  let reportAsked = null;    // the report whose instant the page last asked for
  let reportShown = false;   // ... and the board has been there since
  function goToReport(r) {
    goTo(r.when);
    reportAsked = r;
    reportShown = false;
  }
  function sayReportShown(s, past) {
    if (!reportAsked) return;
    if (past && s.now === reportAsked.when) {
      reportShown = true;
      $('st-instant').textContent += '; the instant of the check "' + reportAsked.name + '" at ' + placeText(reportAsked);
    } else if (reportShown) {
      reportAsked = null;   // the board has moved on from it
    }
  }
  function refusedReport(error) {
    if (!reportAsked) return error;
    const r = reportAsked;
    reportAsked = null;
    return 'the board cannot go to the instant of the check "' + r.name + '" (' + fmtSeconds(r.when) + '): ' + error;
  }

  // The program's name, in the title and the header, and where its symbols come from.
  function showProgram(h) {
    $('program').textContent = h.program;
    document.title = h.program + ' on exboard';
    let why;
    if (h.symbols) why = 'symbols from ' + h.elf;
    else if (h.elf) why = 'no symbols (' + h.elf + ' has none that could be read)';
    else why = 'no symbols (' + h.program + ' has no ELF twin beside it)';
    $('vars-note').textContent = h.symbols ? '' : why;
    $('vars-note').title = why;
    $('program').title = why;
  }

  // A restart (from this page or another) leaves a dim line in the terminal, written here
  // and never sent on the line.
  function markRestart(before, now) {
    if (!before || now.restarts === before.restarts) return;
    const at = now.restart_at / hello.ips;
    term.write('\r\n\x1b[2m--- restarted at ' + at.toFixed(3) + ' s ---\x1b[22m\r\n');
  }

  // ---- SIO1's registers, under SIO0's ----
  // Built as SIO0's are, once a status says the board has SIO1; each UART's bit rate beside
  // its divisor (the UART's clock over 16 times the divisor).
  let sio1RegsBuilt = false;
  const bitRate = (div) => (hello && hello.uart_hz && div ? Math.round(hello.uart_hz / (16 * div)) + ' bit/s' : '-');
  function buildSio1Registers() {
    let h = '<table class="bitreg" id="uart1"><tr><th class="name" title="SIO1\'s 8250/16450 UART, at 2F8h, on IRQ3">SIO1</th>';
    for (let k = 7; k >= 0; k--) h += '<th>' + k + '</th>';
    h += '<th></th></tr>';
    for (const r of Object.keys(UART_BITS)) {
      const name = 'SIO1 ' + r.toUpperCase();
      h += '<tr id="uart1-' + r + '"><th class="name" title="' + name + ', ' + UART_NAMES[r] + '">' + r.toUpperCase() + '</th>';
      for (let k = 7; k >= 0; k--) {
        const b = UART_BITS[r][k];
        h += b ? '<td title="' + name + ' bit ' + k + ', ' + b[0] + ': ' + escapeHtml(b[1]) + '">' + b[0] + '</td>'
               : '<td class="unused" title="' + name + ' bit ' + k + ': reads as 0"></td>';
      }
      h += '<td class="hex"></td></tr>';
    }
    h += '</table><div class="reg-line"><span class="reg" id="uart1-scr" title="SIO1\'s SCR, the scratch register">SCR <b></b></span>' +
      '<span class="reg" id="uart1-div" title="SIO1\'s divisor latch">divisor <b></b></span>' +
      '<span class="reg" id="uart1-baud" title="SIO1\'s bit rate: 115200 / divisor">rate <b></b></span></div>';
    $('regs-sio1').innerHTML = h;
    sio1RegsBuilt = true;
  }
  function drawSio1Registers(s) {
    // SIO0's rate beside its divisor.
    const div0 = $('uart-div');
    if (div0 && !$('uart-baud')) {
      const span = document.createElement('span');
      span.className = 'reg';
      span.id = 'uart-baud';
      span.title = 'SIO0\'s bit rate: 115200 / divisor';
      span.append('rate ', document.createElement('b'));
      div0.after(span);
    }
    if ($('uart-baud')) $('uart-baud').querySelector('b').textContent = bitRate(s.uart.div);
    const u = s.sio1 && s.sio1.uart;
    $('regs-sio1').hidden = !u;
    if (!u) return;
    if (!sio1RegsBuilt) {
      buildSio1Registers();
      // With two UARTs drawn, SIO0's is named as SIO1's is.
      const head = document.querySelector('#uart th.name');
      if (head) head.textContent = 'SIO0';
    }
    for (const r of Object.keys(UART_BITS)) lightRow('uart1-' + r, u[r], false);
    $('uart1-scr').querySelector('b').textContent = hex2(u.scr);
    $('uart1-div').querySelector('b').textContent = String(u.div);
    $('uart1-baud').querySelector('b').textContent = bitRate(u.div);
  }

  // ---- a lab's second board (--board2) ----
  // Its SIO0 in a pane of its own (typing there goes to board 2), its state in the status
  // bar, and the board panel showing either board, the one shown named above it.
  let boardShown = 1;
  let termB2 = null;
  const decoderB2 = new TextDecoder('euc-kr');
  function setUpBoard2(h) {
    if (!h.board2 || termB2) return;
    $('board-choice').hidden = false;
    $('show-b1').title = 'board 1, ' + h.program + ': the board this page is of';
    $('show-b2').title = 'board 2, ' + h.board2.program + ': on the cable to board 1';
    $('show-b1').onclick = () => showBoard(1);
    $('show-b2').onclick = () => showBoard(2);
    $('board-title').hidden = false;
    $('st-b2').hidden = false;
    const title = document.querySelector('#term-panel > h2');
    if (title && !title.querySelector('.board')) {
      const b = document.createElement('span');
      b.className = 'board';
      b.textContent = 'Board 1 (' + h.program + '): ';
      title.prepend(b);
    }
    // The checks and "why" watch board 1.
    const whyLabel = $('why-bar').querySelector('label');
    if (whyLabel && whyLabel.firstChild) whyLabel.firstChild.textContent = 'Board 1, IRQ ';
    $('term-b2-name').textContent = h.board2.program;
    $('term-b2-box').hidden = false;
    termB2 = new Terminal({ cols: 80, rows: 8, fontSize: 13, convertEol: false, scrollback: 1000,
      theme: { background: '#000000' } });
    termB2.open($('terminal-b2'));
    termB2.onData((data) => typeOnBoard2(data));
    new ResizeObserver(() => fitTerminalIn($('terminal-b2'), termB2)).observe($('terminal-b2'));
    new MutationObserver(() => panes()).observe($('term1-box'), { attributes: true, attributeFilter: ['hidden'] });
    panes();
    fitTerminalIn($('terminal-b2'), termB2);
    showBoard(1);
  }
  // SIO1's pane and board 2's share the column with board 1's terminal.
  function panes() {
    $('term-panel').classList.toggle('two-panes', !$('term1-box').hidden && !$('term-b2-box').hidden);
    fitTerminal();
  }
  function termB2Write(bytes) {
    if (termB2) termB2.write(decoderB2.decode(bytes, { stream: true }));
  }
  function typeOnBoard2(data) {
    const { bytes, rejected } = encodeEucKr(data);
    if (rejected.length) note('not typed: "' + rejected.join('') + '" has no EUC-KR code');
    if (bytes.length) send({ t: 'type', hex: bytes.map(hex2).join(''), board: 2 });
  }
  function showBoard(n) {
    boardShown = n === 2 && hello && hello.board2 ? 2 : 1;
    for (const k of [1, 2]) {
      const b = $('show-b' + k);
      b.classList.toggle('on', k === boardShown);
      b.setAttribute('aria-pressed', k === boardShown ? 'true' : 'false');
    }
    schedule();
  }
  function boardPanelStatus(s) { return boardShown === 2 && s.b2 ? s.b2 : s; }
  function board2State(b) {
    if (b.state === 'exited') return 'ended, exit status ' + b.exit;
    if (b.state === 'faulted') return 'guest fault: ' + b.fault;
    return b.state;
  }
  function drawBoard2(s) {
    if (!hello || !hello.board2 || !s.b2) return;
    $('st-b2-state').textContent = board2State(s.b2);
    // Which board the panel shows, and at which instant of the one virtual time.
    const b = boardShown === 2 ? s.b2 : null;
    const title = $('board-title');
    title.textContent = b ? 'Board 2: ' + hello.board2.program + ', ' + board2State(b) + ', at ' + (b.now / hello.ips).toFixed(3) + ' s'
      : 'Board 1: ' + hello.program;
    title.classList.toggle('second', !!b);
    document.getElementById('board-label').textContent = b ? 'board 2: ' + hello.board2.program : 'board 1: ' + hello.program;
  }

  // ---- the connection ----
  const dropped = { term: 0, ev: 0, merged: 0 };
  let dirty = false;
  function render() {
    dirty = false;
    if (!status) return;
    // The board panel draws the board chosen (a lab's second board has one of its own).
    const panel = boardPanelStatus(status);
    drawBoard(panel);
    drawRegisters(panel);
    drawSio1Registers(panel);
    drawBoard2(status);
    drawVariables(status);
    if (window.exboardCpuPanel) window.exboardCpuPanel.draw(status, hello);
    drawStatus(status);
    showCount();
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
        showProgram(msg);
        span = msg.ips * 0.25;
        latest = earliest = msg.now;
        [2, 3, 4, 5, 8, 9, 10].forEach((k, i) => { if (msg.lv[i] !== undefined) initial[k] = msg.lv[i]; });
        ledSeen.add(msg.lv[3]);
        fillIrqs(msg.irqs || [], msg.wires);
        setUpBoard2(msg);
      } else if (msg.t === 'past') {
        note(refusedReport(msg.error));
      } else if (msg.t === 'why') {
        showWhy(msg);
      } else if (msg.t === 'upd') {
        // Before the board's first slice (it may wait for a client on its line) the status is
        // an empty object: nothing to draw yet.
        if (msg.s && msg.s.now === undefined) msg.s = null;
        // exboard sends what came before a restart in an update of its own, so the mark
        // goes before this update's output.
        if (msg.s) markRestart(status, msg.s);
        // The board moved in its history: the terminal shows what had arrived by then.
        if (msg.term_replaces) term.reset();
        if (msg.term) term.write(decoder.decode(fromBase64(msg.term), { stream: true }));
        if (msg.term1_replaces) resetTerm1();
        if (msg.term1) term1Write(fromBase64(msg.term1));
        if (msg.term1 || (msg.s && msg.s.sio1 && msg.s.sio1.used)) showTerm1();
        if (msg.term_b2_replaces && termB2) termB2.reset();
        if (msg.term_b2) termB2Write(fromBase64(msg.term_b2));
        addEvents(msg.ev);
        if (msg.ck) addReports(msg.ck);
        if (msg.s) {
          // Left the past by a key typed there: a new future from that instant.
          if (status && status.history && status.history.past && msg.s.history && !msg.s.history.past &&
              msg.s.now < status.history.present) {
            dropAfter(msg.s.now);
            note('a key typed in the past started a new future at ' + (msg.s.now / hello.ips).toFixed(6) + ' s; what followed is dropped');
          }
          status = msg.s;
          if (status.now > latest) latest = status.now;
        }
        dropped.term += msg.drop.term + (msg.drop.term1 || 0); dropped.ev += msg.drop.ev; dropped.merged += msg.drop.merged;
        dropped.term += msg.drop.term_b2 || 0;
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
      return frames[{ rx: 0, tx: 1, rx1: 6, tx1: 7 }[which] || 0].filter((f) => f.end >= t0 && f.start <= t1).map((f) => f.byte);
    },
    vcd,
    zoom,
    terminalSize: () => ({ cols: term.cols, rows: term.rows }),
    // The analyzer's view as last drawn: its times, whether it follows, the plot's edges in
    // CSS pixels from the canvas's left, and the frames' labels it could write.
    view: () => ({ t0: drawn.t0, t1: drawn.t1, follow, left: drawn.left, right: drawn.right, latest, earliest,
      ips: hello && hello.ips }),
    labels: () => drawn.labels.slice(),
    rows: () => drawn.rows.slice(),
    // Every frame kept on a serial line ('rx', 'tx', 'rx1', 'tx1'), and the changes kept of a
    // level's row, by the row's name.
    allFrames: (which) => frames[{ rx: 0, tx: 1, rx1: 6, tx1: 7 }[which]].map((f) => f.byte),
    levelChanges: (name) => (levels[NAMES.indexOf(name)] || []).length,
    lastFrames: () => [0, 1].map((r) => frames[r].length ? Object.assign({}, frames[r][frames[r].length - 1]) : null),
    // The terminal's lines drawn dim (the page's own notes).
    dimLines() {
      const b = term.buffer.active;
      const out = [];
      for (let k = 0; k < b.length; k++) {
        const line = b.getLine(k);
        const cell = line.getCell(0);
        if (cell && cell.isDim()) out.push(line.translateToString(true));
      }
      return out;
    },
    timeAtX,
    // The checks' reports listed, the count shown, the instant marked on the analyzer (and
    // its x as last drawn, null when off the view), and the last answer to "why".
    reports: () => reports.map((r) => Object.assign({}, r)),
    checkCount: () => $('ck-count').textContent,
    marked: () => ({ when: marked, x: drawn.mark === undefined ? null : drawn.mark }),
    whyAnswer: () => whyAnswer && Object.assign({}, whyAnswer),
    whyAnswers: () => whyAnswers,
    dropped: () => dropped,
    closed: () => closedWhy,
    instant: () => $('st-instant').textContent,
    nowShown: () => !$('now').hidden,
    note: () => $('st-note').textContent,
    pastX: () => drawn.past,
    goTo,
    now: () => $('now').click(),
    type(text) { const { bytes } = encodeEucKr(text); send({ t: 'type', hex: bytes.map(hex2).join('') }); },
    // SIO1's pane: shown or not, its text, and typing into it as a user's keys would.
    term1Shown: () => !$('term1-box').hidden,
    term1Text() {
      if (!term1) return term1Waiting;
      const b = term1.buffer.active;
      const lines = [];
      for (let k = 0; k < b.length; k++) lines.push(b.getLine(k).translateToString(true));
      return lines.join('\n');
    },
    typeSio1(text) { typeOn(1, text); },
    sendRaw(message) { send(message); },
    // The CPU panel and the program's other globals as shown (cpu.js).
    cpu: () => window.exboardCpuPanel.shown(),
    globals: () => window.exboardCpuPanel.globals(),
    // A row's changes (a level's, by its name) and a line's frames ('rx', 'tx', 'rx1', 'tx1'),
    // with their times.
    changes: (name) => (levels[NAMES.indexOf(name)] || []).map((c) => Object.assign({}, c)),
    framesWithTimes: (which) => frames[{ rx: 0, tx: 1, rx1: 6, tx1: 7 }[which]].map((f) => Object.assign({}, f)),
  };
  // A lab's second board and SIO1's registers, for the browser test.
  Object.assign(window.exboardPage, {
    termB2Shown: () => !$('term-b2-box').hidden,
    termB2Text() {
      if (!termB2) return '';
      const b = termB2.buffer.active;
      const lines = [];
      for (let k = 0; k < b.length; k++) lines.push(b.getLine(k).translateToString(true));
      return lines.join('\n');
    },
    typeBoard2(text) { typeOnBoard2(text); },
    showBoard,
    boardShown: () => boardShown,
  });
})();
