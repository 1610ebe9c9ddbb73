// The live page: figures of the latest row, power over the last hour or
// day with each row's band of single-cycle power, and the spectrum; with
// a circuits file also a card per circuit and the circuits stacked. All
// of it comes from this server; rows arrive as server-sent events. The
// hour is drawn from whole rows, the day from the server's buckets.
'use strict';

const FIGS = [  // column, label, main; the units come from the server's table
  ['power_w', 'Power', true],
  ['voltage_v', 'Voltage'],
  ['current_a', 'Current'],
  ['apparent_va', 'Apparent power'],
  ['power_factor', 'Power factor'],
  ['frequency_hz', 'Frequency'],
  ['voltage_thd_pct', 'THD voltage'],
  ['current_thd_pct', 'THD current'],
  ['energy_kwh', 'Energy'],
  ['energy_export_kwh', 'Energy export'],
];
const SERIES = 'power_w,power_min_w,power_max_w';
const DAY = 86400, HOUR = 3600;
// Rows older than a few intervals (or than this) mark the page stale.
const STALE_ROWS = 3, STALE_MIN_S = 5;

const st = {
  decimals: {}, units: {},   // column -> decimals, unit, from the server's table
  // The last hour or two as whole rows (the 1-hour graph), oldest first.
  fine: {t: [], p: [], lo: [], hi: []},
  // The day as the server's buckets, one a pixel column of the graph:
  // bucket k spans t0 + k * step; n rows, their mean, lowest, highest.
  coarse: null,
  span: HOUR,
  drawQueued: false,
  harmAt: 0,
  lastT: 0, ival: 1,         // the latest row's time and the rows' spacing
};

function $(id) { return document.getElementById(id); }

// The circuits of a circuits file: every row's newest (api/latest) and
// every row's power in buckets over the span shown (api/stack). The
// figures and the power graph above follow the mains sum, or the first
// circuit when there is none.
const circ = {
  rows: [],                  // [{circuit, sum}] in the meter's order
  stack: null,               // {t0, step, N, p: [row][bucket]}
  latestAt: 0, stackAt: 0,   // when each was last asked for, ms
};
const PALETTE = ['#1f6fd1', '#e8710a', '#188038', '#a142f4', '#d93025', '#12a4af',
                 '#f9ab00', '#795548', '#c2185b', '#5f6368'];

function rowColour(k) { return PALETTE[k % PALETTE.length]; }

function makeCards(latest) {
  circ.rows = latest.map(r => ({circuit: r.circuit, sum: r.sum}));
  const box = $('cards');
  const exp = 'energy_export_kwh' in st.decimals;
  latest.forEach((r, k) => {
    const d = document.createElement('div');
    d.className = r.sum ? 'card sum' : 'card';
    d.dataset.circuit = r.circuit;
    if (!r.sum) d.style.setProperty('--key', rowColour(k));
    d.innerHTML = '<div class="label"></div><span class="value" id="c' + k +
      '-power_w">–</span><span class="unit"></span><div class="energy">import <span id="c' + k +
      '-energy_kwh">–</span> ' + st.units.energy_kwh + (exp ? ', export <span id="c' + k +
      '-energy_export_kwh">–</span> ' + st.units.energy_export_kwh : '') + '</div>';
    d.querySelector('.label').textContent = r.sum ? r.circuit + ' (total)' : r.circuit;
    d.querySelector('.unit').textContent = st.units.power_w;
    box.appendChild(d);
  });
  const leg = $('stack-legend');
  latest.forEach((r, k) => {
    const key = document.createElement('span');
    key.className = r.sum ? 'key sum' : 'key';
    if (!r.sum) key.style.background = rowColour(k);
    leg.appendChild(key);
    leg.appendChild(document.createTextNode(' ' + r.circuit + (r.sum ? ' (total)' : '')));
  });
  box.hidden = false;
  $('stack-panel').hidden = false;
}

function showCards(latest) {
  latest.forEach((r, k) => {
    for (const col of ['power_w', 'energy_kwh', 'energy_export_kwh']) {
      const el = $('c' + k + '-' + col);
      if (!el) continue;
      const v = r.row ? r.row[col] : null;
      el.textContent = v === null || v === undefined ? '–' : v.toFixed(st.decimals[col]);
    }
  });
}

// Every row's power over the span shown, a bucket a pixel column, ending
// at the latest row.
async function loadStack() {
  circ.stackAt = Date.now();
  const N = plotWidth();
  const t1 = (st.lastT || Date.now() / 1000) + 1;
  const r = await json('api/stack?points=' + N + '&since=' + (t1 - st.span) + '&until=' + t1);
  const p = r.rows.map(() => new Array(N).fill(NaN));
  for (const b of r.buckets)
    for (let c = 0; c < r.rows.length; c++) if (b[2 + c] !== null) p[c][b[0]] = b[2 + c];
  circ.stack = {t0: r.since, step: (r.until - r.since) / N, N, p};
}

// The circuits stacked: each bucket's positive powers upwards from zero
// and the negative ones (export) downwards, in the cards' colours; the
// mains sum as a line over them.
function drawStack() {
  const c = $('stack'), s = circ.stack;
  if (!s || $('stack-panel').hidden) return;
  const [g, W, H] = fitCanvas(c);
  g.clearRect(0, 0, W, H);
  const pw = s.N, ph = H - T - B;
  const parts = circ.rows.map((r, k) => k).filter(k => !circ.rows[k].sum);
  const sum = circ.rows.findIndex(r => r.sum);
  // Each part's band edges per bucket: [lower, upper] on its own side.
  const up = new Float64Array(pw), down = new Float64Array(pw);
  const edges = parts.map(() => ({a: new Float64Array(pw), b: new Float64Array(pw)}));
  let lo = 0, hi = 0, drawn = 0;
  for (let x = 0; x < pw; x++) {
    let any = false;
    parts.forEach((k, i) => {
      const v = s.p[k][x];
      if (Number.isNaN(v)) { edges[i].a[x] = edges[i].b[x] = NaN; return; }
      any = true;
      if (v >= 0) { edges[i].a[x] = up[x]; up[x] += v; edges[i].b[x] = up[x]; }
      else { edges[i].a[x] = down[x]; down[x] += v; edges[i].b[x] = down[x]; }
    });
    if (any) drawn++;
    lo = Math.min(lo, down[x]); hi = Math.max(hi, up[x]);
    if (sum >= 0 && !Number.isNaN(s.p[sum][x])) {
      lo = Math.min(lo, s.p[sum][x]); hi = Math.max(hi, s.p[sum][x]);
    }
  }
  c.dataset.points = drawn;
  c.dataset.rows = parts.length;
  if (hi === lo) hi = lo + 1;
  const step = niceStep(hi - lo, 4);
  lo = Math.floor(lo / step) * step; hi = Math.ceil(hi / step) * step;
  const y = v => T + ph - (v - lo) / (hi - lo) * ph;
  const X = x => L + x + 0.5;
  powerGrid(g, lo, hi, step, pw, ph, s.t0, s.N * s.step);
  // A band per part over each run of buckets it has.
  parts.forEach((k, i) => {
    const e = edges[i];
    g.fillStyle = rowColour(k);
    let x = 0;
    while (x < pw) {
      while (x < pw && Number.isNaN(e.a[x])) x++;
      const s0 = x;
      while (x < pw && !Number.isNaN(e.a[x])) x++;
      if (s0 === x) break;
      g.beginPath();
      for (let j = s0; j < x; j++) g.lineTo(X(j), y(e.b[j]));
      if (x - s0 === 1) g.lineTo(X(s0) + 1, y(e.b[s0]));
      for (let j = x - 1; j >= s0; j--) g.lineTo(X(j), y(e.a[j]));
      if (x - s0 === 1) g.lineTo(X(s0) + 1, y(e.a[s0]));
      g.closePath(); g.fill();
    }
  });
  if (sum >= 0) {
    const p = s.p[sum];
    g.strokeStyle = getComputedStyle(document.documentElement).getPropertyValue('--fg') ||
                    '#1c2430';
    g.lineWidth = 1.5;
    g.beginPath();
    let on = false;
    for (let x = 0; x < pw; x++) {
      if (Number.isNaN(p[x])) { on = false; continue; }
      if (on) g.lineTo(X(x), y(p[x])); else g.moveTo(X(x), y(p[x]));
      on = true;
    }
    g.stroke();
  }
  c.dataset.span = st.span;
}

// After a row: the cards a second at most, the stack at most once a
// bucket (and a few seconds).
function circuitsSoon() {
  if (!circ.rows.length) return;
  const now = Date.now();
  if (now - circ.latestAt >= 1000) {
    circ.latestAt = now;
    json('api/latest').then(showCards).catch(() => {});
  }
  const every = Math.max(3000, circ.stack ? circ.stack.step * 1000 : 0);
  if (now - circ.stackAt >= every) loadStack().then(drawStack).catch(() => {});
}

function makeFigures() {
  const box = $('figures');
  for (const [col, label, main] of FIGS) {
    if (!(col in st.decimals)) continue;
    const d = document.createElement('div');
    d.className = main ? 'fig main' : 'fig';
    d.innerHTML = '<div class="label"></div><span class="value" id="v-' + col +
      '">–</span><span class="unit"></span>';
    d.querySelector('.label').textContent = label;
    d.querySelector('.unit').textContent = st.units[col];
    box.appendChild(d);
  }
}

// Every figure with the digits the CSV has (the energy's 0.1 Wh, say).
function showRow(row) {
  for (const [col] of FIGS) {
    const el = $('v-' + col);
    if (!el) continue;
    const v = row[col];
    el.textContent = v === null || v === undefined ? '–' : v.toFixed(st.decimals[col]);
  }
  document.body.dataset.latest = row.unix_time;
  if (st.lastT && row.unix_time > st.lastT) st.ival = row.unix_time - st.lastT;
  st.lastT = Math.max(st.lastT, row.unix_time);
  showAge();
}

// The data's age: a stale marker once no row came for a few intervals
// (the card away, the logger stopped). By the browser's clock against the
// rows' times, which NTP keeps within a second of each other.
function showAge() {
  const el = $('status');
  if (!st.lastT || el.classList.contains('lost')) return;
  const age = Date.now() / 1000 - st.lastT;
  const stale = age > Math.max(STALE_MIN_S, STALE_ROWS * st.ival);
  const t = new Date(st.lastT * 1000).toLocaleTimeString();
  el.textContent = stale ? 'stale: latest ' + t + ', ' + Math.round(age) + ' s ago'
                         : 'latest ' + t;
  el.classList.toggle('stale', stale);
  document.body.dataset.stale = stale ? '1' : '0';
}

function addFine(t, p, lo, hi) {
  const f = st.fine, n = f.t.length;
  if (n && t <= f.t[n - 1]) return;
  f.t.push(t); f.p.push(p); f.lo.push(lo); f.hi.push(hi);
  // Two hours at most, cut a thousand rows at a time.
  let k = 0;
  while (k < f.t.length && f.t[k] < t - 2 * HOUR) k++;
  if (k > 1000) for (const a of [f.t, f.p, f.lo, f.hi]) a.splice(0, k);
}

// A new row into the day's buckets: the grid moves on by whole buckets
// when the row lies past its end, so each bucket stays one pixel column.
function addCoarse(t, p, lo, hi) {
  const c = st.coarse;
  if (!c || p === null) return;
  let k = Math.floor((t - c.t0) / c.step);
  if (k < 0) return;
  if (k >= c.n.length) {
    const by = k - c.n.length + 1;
    for (const a of [c.n, c.p, c.lo, c.hi]) {
      a.splice(0, Math.min(by, a.length));
      while (a.length < c.N) a.push(a === c.n ? 0 : NaN);
    }
    c.t0 += by * c.step;
    k = c.N - 1;
  }
  const n = c.n[k];
  c.p[k] = n ? c.p[k] + (p - c.p[k]) / (n + 1) : p;
  c.lo[k] = n ? Math.min(c.lo[k], lo === null ? p : lo) : (lo === null ? p : lo);
  c.hi[k] = n ? Math.max(c.hi[k], hi === null ? p : hi) : (hi === null ? p : hi);
  c.n[k] = n + 1;
}

function addPoint(row) {
  addFine(row.unix_time, row.power_w, row.power_min_w, row.power_max_w);
  addCoarse(row.unix_time, row.power_w, row.power_min_w, row.power_max_w);
}

function fitCanvas(c) {
  const r = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(c.clientWidth * r));
  const h = Math.max(1, Math.round(c.clientHeight * r));
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  const g = c.getContext('2d');
  g.setTransform(r, 0, 0, r, 0, 0);
  return [g, c.clientWidth, c.clientHeight];
}

function niceStep(range, n) {
  const raw = range / n;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

// A graph's axis label: the decimals its step has and no more, and kW
// from a step of 1000 W on, so that it fits the margin whatever the power.
function axisLabel(v, step, unit) {
  const k = unit === 'W' && step >= 1000 ? 1000 : 1, s = step / k;
  let d = 0;
  while (d < 6 && Math.abs(Math.round(s * 10 ** d) - s * 10 ** d) > 1e-6 * 10 ** d) d++;
  return (v / k).toFixed(d).replace(/^-(0\.?0*)$/, '$1') + (k > 1 ? ' k' : ' ') + unit;
}

// The axis labels' font: 11 px, smaller for labels that would not fit
// the margin (a large power over a small range needs many digits).
function labelFont(g, labels, room) {
  g.font = '11px system-ui, sans-serif';
  const w = Math.max(...labels.map(s => g.measureText(s).width));
  const px = w > room ? Math.max(7, Math.floor(11 * room / w)) : 11;
  g.font = px + 'px system-ui, sans-serif';
}

// The values of an axis from lo to hi a step apart.
function ticks(lo, hi, step) {
  const v = [];
  for (let x = lo; x <= hi + step / 2; x += step) v.push(x);
  return v;
}

function firstAtOrAfter(a, x) {
  let lo = 0, hi = a.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (a[m] < x) lo = m + 1; else hi = m; }
  return lo;
}

const L = 52, R = 8, T = 8, B = 22;   // the graph's margins

// The plot's width in CSS pixels: one bucket of the day each.
function plotWidth() {
  return Math.max(1, Math.floor($('graph').clientWidth - L - R));
}

// A line across the plot and a label left of it at each step from lo to
// hi, in unit; y gives a value's pixel row.
function valueGrid(g, lo, hi, step, unit, y, pw) {
  g.textAlign = 'right'; g.textBaseline = 'middle';
  const vs = ticks(lo, hi, step), labels = vs.map(v => axisLabel(v, step, unit));
  labelFont(g, labels, L - 6);
  vs.forEach((v, k) => {
    g.beginPath(); g.moveTo(L, Math.round(y(v)) + 0.5); g.lineTo(L + pw, Math.round(y(v)) + 0.5);
    g.stroke();
    g.fillText(labels[k], L - 4, y(v));
  });
}

// The power graphs' grid: a line and a label at each step of the power
// from lo to hi, and the time below every 10 minutes (every 3 hours over
// more than 2 hours) of the span from t0.
function powerGrid(g, lo, hi, step, pw, ph, t0, span) {
  const y = v => T + ph - (v - lo) / (hi - lo) * ph;
  g.fillStyle = '#677385'; g.strokeStyle = '#e3e7ec'; g.lineWidth = 1;
  valueGrid(g, lo, hi, step, 'W', y, pw);
  g.font = '11px system-ui, sans-serif';
  g.textAlign = 'center'; g.textBaseline = 'top';
  const tick = span > 7200 ? 3 * 3600 : 600;
  for (let t = Math.ceil(t0 / tick) * tick; t <= t0 + span; t += tick) {
    const d = new Date(t * 1000);
    g.fillText(d.getHours().toString().padStart(2, '0') + ':' +
               d.getMinutes().toString().padStart(2, '0'), L + (t - t0) / span * pw, T + ph + 5);
  }
}

// One column of pixels gathers what falls in it: the mean of the power
// (weighted by rows), the lowest of the lows and the highest of the
// highs. The hour comes from whole rows; the day from the server's
// buckets, a few hundred points whatever the rows.
function drawGraph() {
  st.drawQueued = false;
  const c = $('graph');
  const [g, W, H] = fitCanvas(c);
  g.clearRect(0, 0, W, H);
  const pw = Math.max(1, Math.floor(W - L - R)), ph = H - T - B;
  const cnt = new Float64Array(pw), sum = new Float64Array(pw);
  const mn = new Float64Array(pw).fill(Infinity), mx = new Float64Array(pw).fill(-Infinity);
  let lo = Infinity, hi = -Infinity, drawn = 0;
  const put = (t, n, p, a, b) => {
    const x = Math.min(pw - 1, Math.floor((t - t0) / st.span * pw));
    if (x < 0 || p === null || Number.isNaN(p)) return;
    if (a === null || Number.isNaN(a)) a = p;
    if (b === null || Number.isNaN(b)) b = p;
    cnt[x] += n; sum[x] += p * n;
    if (a < mn[x]) mn[x] = a;
    if (b > mx[x]) mx[x] = b;
    if (a < lo) lo = a;
    if (b > hi) hi = b;
    drawn += n;
  };
  const f = st.fine, nf = f.t.length, cs = st.coarse;
  const useCoarse = st.span > HOUR && cs;
  const t1 = useCoarse ? cs.t0 + cs.N * cs.step : nf ? f.t[nf - 1] : Date.now() / 1000;
  const t0 = t1 - st.span;
  if (useCoarse) {
    for (let k = 0; k < cs.N; k++)
      if (cs.n[k]) put(cs.t0 + (k + 0.5) * cs.step, cs.n[k], cs.p[k], cs.lo[k], cs.hi[k]);
  } else {
    for (let k = firstAtOrAfter(f.t, t0); k < nf; k++) put(f.t[k], 1, f.p[k], f.lo[k], f.hi[k]);
  }
  c.dataset.points = drawn;
  if (!drawn) { lo = 0; hi = 1; }
  if (lo > 0 && lo < (hi - lo) * 2) lo = 0;
  if (hi === lo) { hi += 1; lo -= 1; }
  const step = niceStep(hi - lo, 4);
  lo = Math.floor(lo / step) * step; hi = Math.ceil(hi / step) * step;
  const y = v => T + ph - (v - lo) / (hi - lo) * ph;
  const X = x => L + x + 0.5;
  const css = getComputedStyle(document.documentElement);
  powerGrid(g, lo, hi, step, pw, ph, t0, st.span);
  // The band, one polygon over the columns that have rows; a column
  // without rows (a gap) breaks it.
  g.fillStyle = css.getPropertyValue('--band') || 'rgba(31,111,209,0.22)';
  g.strokeStyle = css.getPropertyValue('--accent') || '#1f6fd1';
  let x = 0;
  while (x < pw) {
    while (x < pw && !cnt[x]) x++;
    const s = x;
    while (x < pw && cnt[x]) x++;
    if (s === x) break;
    g.beginPath();
    for (let k = s; k < x; k++) g.lineTo(X(k), y(mx[k]));
    for (let k = x - 1; k >= s; k--) g.lineTo(X(k), y(mn[k]));
    g.closePath(); g.fill();
    g.beginPath(); g.lineWidth = 1.5;
    for (let k = s; k < x; k++) g.lineTo(X(k), y(sum[k] / cnt[k]));
    if (x - s === 1) g.lineTo(X(s) + 1, y(sum[s] / cnt[s]));
    g.stroke();
  }
  c.dataset.span = st.span;
}

function queueDraw() {
  if (st.drawQueued) return;
  st.drawQueued = true;
  requestAnimationFrame(drawGraph);
}

// Orders 2 to 50 in % of the fundamental, which the note gives.
function drawBars(id, v, unit) {
  const c = $(id);
  const [g, W, H] = fitCanvas(c);
  g.clearRect(0, 0, W, H);
  const f = v[0];
  $(id + '-note').textContent = f > 0 ? 'fundamental ' + f.toPrecision(4) + ' ' + unit +
    ', orders 2–50 in %' : '';
  if (!(f > 0)) { c.dataset.bars = 0; return; }
  const pct = v.slice(1).map(a => a / f * 100);
  const L = 34, B = 18, T = 6, pw = W - L - 4, ph = H - T - B;
  let top = Math.max(...pct, 0.1);
  const step = niceStep(top, 3);
  top = Math.ceil(top / step) * step;
  g.font = '10px system-ui, sans-serif'; g.fillStyle = '#677385';
  g.textAlign = 'right'; g.textBaseline = 'middle'; g.strokeStyle = '#e3e7ec';
  for (let s = 0; s <= top + step / 2; s += step) {
    const yy = T + ph - s / top * ph;
    g.beginPath(); g.moveTo(L, Math.round(yy) + 0.5); g.lineTo(L + pw, Math.round(yy) + 0.5);
    g.stroke();
    g.fillText(+s.toPrecision(4) + '%', L - 3, yy);
  }
  const bw = pw / pct.length;
  g.textAlign = 'center'; g.textBaseline = 'top';
  for (let k = 0; k < pct.length; k++) {
    const h = pct[k] / top * ph;
    g.fillStyle = (k + 2) % 2 ? '#1f6fd1' : '#8fb3e3';
    g.fillRect(L + k * bw + 1, T + ph - h, Math.max(1, bw - 2), h);
    if ((k + 2) % 5 === 0 || k === 0) {
      g.fillStyle = '#677385';
      g.fillText(k + 2, L + (k + 0.5) * bw, T + ph + 3);
    }
  }
  c.dataset.bars = pct.length;
}

async function loadHarmonics() {
  const r = await fetch('api/harmonics', {cache: 'no-store'});
  if (!r.ok) return;
  const h = await r.json();
  drawBars('hv', h.voltage, 'V');
  drawBars('hi', h.current, 'A');
}

function harmonicsSoon() {
  const now = Date.now();
  if (now - st.harmAt < 1000) return;
  st.harmAt = now;
  loadHarmonics().catch(() => {});
}

// Power quality: the events of every voltage, newest first, and the
// 10-minute values on a chart (each voltage's mean as a line, Pst as bars,
// an interval with an event shaded).
function showEvents(q) {
  const body = $('qevents').querySelector('tbody');
  body.textContent = '';
  for (const e of q.events) {
    const tr = document.createElement('tr');
    const cells = [new Date(e.start).toLocaleString(), e.event_type,
      (e.duration_s * 1000).toFixed(0) + ' ms',
      e.extreme_v.toFixed(1) + ' V (' + e.extreme_pct.toFixed(1) + ' %)',
      // A polyphase event names the phase of its extreme.
      e.extreme_voltage && e.extreme_voltage !== e.voltage
        ? e.voltage + ' (' + e.extreme_voltage + ')' : e.voltage];
    for (const c of cells) {
      const td = document.createElement('td');
      td.textContent = c;
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  $('qevents').dataset.rows = q.events.length;
  $('q-note').textContent = q.declared ? 'declared ' + q.declared + ' V' +
    (q.events.length ? '' : ', no events yet') : '';
}

// One line a voltage: the first in the accent colour, as with one voltage.
const VCOLOURS = ['#1f6fd1', '#2a9d55', '#8e44ad', '#c0392b', '#7f8c8d', '#d35400'];

function drawQuality(q) {
  const c = $('qchart');
  const [g, W, H] = fitCanvas(c);
  g.clearRect(0, 0, W, H);
  const v = q.tenmin.filter(x => x.voltage_v !== null);
  c.dataset.points = v.length;
  // The voltages in the order they first come, each with its values.
  const names = [...new Set(v.map(x => x.voltage))];
  const by = names.map(n => v.filter(x => x.voltage === n));
  c.dataset.voltages = names.join(',');
  const keys = $('qkeys');
  keys.textContent = '';
  if (names.length > 1)
    names.forEach((n, i) => {
      const k = document.createElement('span');
      k.className = 'key line';
      k.style.borderTopColor = VCOLOURS[i % VCOLOURS.length];
      keys.append(k, ' ' + n + ' ');
    });
  const L = 52, R = 40, T = 8, B = 22, pw = W - L - R, ph = H - T - B;
  g.font = '11px system-ui, sans-serif'; g.fillStyle = '#677385';
  if (!v.length) {
    g.textAlign = 'center'; g.textBaseline = 'middle';
    g.fillText('the first 10-minute value comes on the next tick of the clock', W / 2, H / 2);
    return;
  }
  const t = x => Date.parse(x.time) / 1000;
  const t1 = Math.max(...v.map(t)), t0 = Math.min(Math.min(...v.map(t)) - 600, t1 - 6 * 3600);
  const X = s => L + (s - t0) / (t1 - t0) * pw;
  let lo = Math.min(...v.map(x => x.voltage_v)), hi = Math.max(...v.map(x => x.voltage_v));
  if (q.declared) { lo = Math.min(lo, q.declared * 0.9); hi = Math.max(hi, q.declared * 1.1); }
  const step = niceStep(hi - lo || 1, 4);
  lo = Math.floor(lo / step) * step; hi = Math.ceil(hi / step) * step;
  const Y = u => T + ph - (u - lo) / (hi - lo) * ph;
  const pmax = Math.max(1, ...v.map(x => x.pst || 0));
  const P = p => T + ph - p / pmax * ph;
  g.strokeStyle = '#e3e7ec';
  valueGrid(g, lo, hi, step, 'V', Y, pw);
  g.font = '11px system-ui, sans-serif';
  g.textAlign = 'left';
  g.fillText('Pst ' + pmax.toFixed(1), L + pw + 4, T + 6);
  // An interval shaded once when an event fell in it on any voltage; the
  // voltages' Pst side by side in it.
  const shaded = new Set();
  for (const x of v) {
    const a = X(t(x) - 600), b = X(t(x));
    if (x.flagged && !shaded.has(x.time)) {
      shaded.add(x.time);
      g.fillStyle = 'rgba(197,34,31,0.15)'; g.fillRect(a, T, b - a, ph);
    }
    if (x.pst !== null) {
      const i = names.indexOf(x.voltage), w = (b - a) / names.length;
      g.fillStyle = '#e8a33d';
      g.fillRect(a + i * w + 1, P(x.pst), Math.max(1, w - 2), T + ph - P(x.pst));
    }
  }
  by.forEach((s, i) => {
    g.strokeStyle = VCOLOURS[i % VCOLOURS.length]; g.lineWidth = 1.5; g.beginPath();
    for (const x of s) g.lineTo(X(t(x) - 300), Y(x.voltage_v));
    if (s.length === 1) g.lineTo(X(t(s[0]) - 300) + 2, Y(s[0].voltage_v));
    g.stroke(); g.lineWidth = 1;
  });
}

async function loadQuality() {
  const r = await fetch('api/quality', {cache: 'no-store'});
  if (!r.ok) return;
  const q = await r.json();
  showEvents(q);
  drawQuality(q);
}

function listen() {
  const es = new EventSource(st.lastT ? 'events?after=' + st.lastT : 'events');
  es.onopen = () => { $('status').classList.add('live'); $('status').classList.remove('lost'); };
  es.onerror = () => {
    $('status').classList.add('lost'); $('status').classList.remove('live');
    $('status').textContent = 'connection lost, retrying…';
  };
  es.onmessage = e => {
    const row = JSON.parse(e.data);
    showRow(row);
    addPoint(row);
    queueDraw();
    harmonicsSoon();
    circuitsSoon();
  };
}

const json = url => fetch(url, {cache: 'no-store'}).then(r => {
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
});

// The day in one bucket per pixel column of the plot, from the server.
async function loadCoarse() {
  const N = plotWidth();
  const r = await json('api/readings?points=' + N + '&columns=' + SERIES);
  const c = {t0: r.since, step: (r.until - r.since) / N, N, n: new Array(N).fill(0),
             p: new Array(N).fill(NaN), lo: new Array(N).fill(NaN),
             hi: new Array(N).fill(NaN)};
  // [index, rows, then min, max, mean of power, power_min and power_max]
  for (const b of r.buckets) {
    const k = b[0];
    c.n[k] = b[1]; c.p[k] = b[4]; c.lo[k] = b[5]; c.hi[k] = b[9];
  }
  st.coarse = c;
  return r.last;
}

// The last two hours as whole rows, for the hour's graph: up to now, or
// (a logger stopped a while ago) up to its latest row.
async function loadFine(now) {
  const rows = since => json('api/readings?form=table&since=' + since +
                             '&columns=unix_time,' + SERIES);
  let r = await rows(now - 2 * HOUR);
  if (!r.rows.length) {
    const b = await json('api/readings?points=1&columns=power_w');
    if (b.last) r = await rows(b.last - 2 * HOUR);
  }
  for (const x of r.rows) addFine(x[0], x[1], x[2], x[3]);
  const n = st.fine.t.length;
  return n ? st.fine.t[n - 1] : null;
}

async function start() {
  performance.mark('script');
  // The table, the graph's data for the span shown and the last rows, at
  // once; the other span's data follows the first render.
  const now = Date.now() / 1000;
  const pick = b => {
    for (const o of document.querySelectorAll('.switch button')) o.classList.remove('on');
    b.classList.add('on');
    st.span = +b.dataset.span;
    history.replaceState(null, '', st.span === DAY ? '#24h' : '#1h');
    queueDraw();
    if (circ.rows.length) loadStack().then(drawStack).catch(() => {});
  };
  // The span shows in the address (#24h), so that a bookmark keeps it.
  if (location.hash === '#24h') pick($('span-24h'));
  const day = st.span === DAY;
  const [cols, lastT, recent, latest] = await Promise.all([
    json('api/columns'),
    day ? loadCoarse() : loadFine(now),
    json('api/readings?since=' + (now - 60)),
    json('api/latest'),
  ]);
  performance.mark('day-parsed');
  for (const c of cols) { st.decimals[c.column] = c.decimals; st.units[c.column] = c.unit; }
  makeFigures();
  // Named rows: a circuits file's.
  if (latest.length > 1 || (latest.length && latest[0].circuit !== '')) {
    makeCards(latest);
    showCards(latest);
  }
  for (const b of document.querySelectorAll('.switch button')) b.onclick = () => pick(b);
  // The latest row whole, for the figures: from the last minute, or
  // (rows further apart) asked for by its time.
  let last = recent.length ? recent[recent.length - 1] : null;
  if (lastT && (!last || last.unix_time < lastT)) {
    const r = await json('api/readings?since=' + lastT);
    last = r.length ? r[r.length - 1] : last;
  }
  if (last) {
    showRow(last);
    if (!day) addPoint(last);
  }
  performance.mark('latest-shown');
  drawGraph();
  if (circ.rows.length) {
    await loadStack();
    drawStack();
  }
  performance.mark('drawn');
  document.body.dataset.ready = performance.now().toFixed(1);
  // The other span, the spectrum, and the day again when the plot's width
  // changes (a bucket a pixel column).
  const other = day ? loadFine(now) : loadCoarse();
  other.then(queueDraw).catch(() => {});
  let resizing = 0;
  window.addEventListener('resize', () => {
    queueDraw(); harmonicsSoon(); drawStack();
    clearTimeout(resizing);
    resizing = setTimeout(() => {
      if (st.coarse && st.coarse.N !== plotWidth()) loadCoarse().then(queueDraw).catch(() => {});
      if (circ.stack && circ.stack.N !== plotWidth()) loadStack().then(drawStack).catch(() => {});
    }, 300);
  });
  loadHarmonics().catch(() => {});
  loadQuality().catch(() => {});
  setInterval(() => loadQuality().catch(() => {}), 10000);
  setInterval(showAge, 1000);
  // The stream opens a moment after the first render and from the row
  // shown on, so nothing is lost by the wait. The wait lets a headless
  // browser (a screenshot, the tests) see the page settle: its virtual
  // time waits for every request to end, and a stream never does.
  setTimeout(listen, 1500);
}

start().catch(e => { $('status').textContent = 'error: ' + e.message; });
