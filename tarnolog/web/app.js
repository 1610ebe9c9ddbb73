// The live page: figures of the latest row, power over the last hour or
// day with each row's band of single-cycle power, and the spectrum. All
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
  g.font = '11px system-ui, sans-serif';
  g.fillStyle = '#677385'; g.strokeStyle = '#e3e7ec'; g.lineWidth = 1;
  g.textAlign = 'right'; g.textBaseline = 'middle';
  for (let v = lo; v <= hi + step / 2; v += step) {
    g.beginPath(); g.moveTo(L, Math.round(y(v)) + 0.5); g.lineTo(L + pw, Math.round(y(v)) + 0.5);
    g.stroke();
    g.fillText(+v.toPrecision(6) + ' W', L - 4, y(v));
  }
  g.textAlign = 'center'; g.textBaseline = 'top';
  const tick = st.span > 7200 ? 3 * 3600 : 600;
  for (let t = Math.ceil(t0 / tick) * tick; t <= t1; t += tick) {
    const x = L + (t - t0) / st.span * pw;
    const d = new Date(t * 1000);
    g.fillText(d.getHours().toString().padStart(2, '0') + ':' +
               d.getMinutes().toString().padStart(2, '0'), x, T + ph + 5);
  }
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

// Power quality: the events, newest first, and the 10-minute values on a
// chart (mean voltage as a line, Pst as bars, an interval with an event
// shaded).
function showEvents(q) {
  const body = $('qevents').querySelector('tbody');
  body.textContent = '';
  for (const e of q.events) {
    const tr = document.createElement('tr');
    const cells = [new Date(e.start).toLocaleString(), e.event_type,
      (e.duration_s * 1000).toFixed(0) + ' ms',
      e.extreme_v.toFixed(1) + ' V (' + e.extreme_pct.toFixed(1) + ' %)', e.voltage];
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

function drawQuality(q) {
  const c = $('qchart');
  const [g, W, H] = fitCanvas(c);
  g.clearRect(0, 0, W, H);
  const v = q.tenmin.filter(x => x.voltage_v !== null);
  c.dataset.points = v.length;
  const L = 52, R = 40, T = 8, B = 22, pw = W - L - R, ph = H - T - B;
  g.font = '11px system-ui, sans-serif'; g.fillStyle = '#677385';
  if (!v.length) {
    g.textAlign = 'center'; g.textBaseline = 'middle';
    g.fillText('the first 10-minute value comes on the next tick of the clock', W / 2, H / 2);
    return;
  }
  const t = x => Date.parse(x.time) / 1000;
  const t1 = t(v[v.length - 1]), t0 = Math.min(t(v[0]) - 600, t1 - 6 * 3600);
  const X = s => L + (s - t0) / (t1 - t0) * pw;
  let lo = Math.min(...v.map(x => x.voltage_v)), hi = Math.max(...v.map(x => x.voltage_v));
  if (q.declared) { lo = Math.min(lo, q.declared * 0.9); hi = Math.max(hi, q.declared * 1.1); }
  const step = niceStep(hi - lo || 1, 4);
  lo = Math.floor(lo / step) * step; hi = Math.ceil(hi / step) * step;
  const Y = u => T + ph - (u - lo) / (hi - lo) * ph;
  const pmax = Math.max(1, ...v.map(x => x.pst || 0));
  const P = p => T + ph - p / pmax * ph;
  g.strokeStyle = '#e3e7ec'; g.textAlign = 'right'; g.textBaseline = 'middle';
  for (let u = lo; u <= hi + step / 2; u += step) {
    g.beginPath(); g.moveTo(L, Math.round(Y(u)) + 0.5); g.lineTo(L + pw, Math.round(Y(u)) + 0.5);
    g.stroke();
    g.fillText(+u.toPrecision(6) + ' V', L - 4, Y(u));
  }
  g.textAlign = 'left';
  g.fillText('Pst ' + pmax.toFixed(1), L + pw + 4, T + 6);
  for (const x of v) {
    const a = X(t(x) - 600), b = X(t(x));
    if (x.flagged) { g.fillStyle = 'rgba(197,34,31,0.15)'; g.fillRect(a, T, b - a, ph); }
    if (x.pst !== null) {
      g.fillStyle = '#e8a33d';
      g.fillRect(a + 1, P(x.pst), Math.max(1, b - a - 2), T + ph - P(x.pst));
    }
  }
  g.strokeStyle = '#1f6fd1'; g.lineWidth = 1.5; g.beginPath();
  for (const x of v) g.lineTo(X(t(x) - 300), Y(x.voltage_v));
  if (v.length === 1) g.lineTo(X(t(v[0]) - 300) + 2, Y(v[0].voltage_v));
  g.stroke(); g.lineWidth = 1;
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
  };
  // The span shows in the address (#24h), so that a bookmark keeps it.
  if (location.hash === '#24h') pick($('span-24h'));
  const day = st.span === DAY;
  const [cols, lastT, recent] = await Promise.all([
    json('api/columns'),
    day ? loadCoarse() : loadFine(now),
    json('api/readings?since=' + (now - 60)),
  ]);
  performance.mark('day-parsed');
  for (const c of cols) { st.decimals[c.column] = c.decimals; st.units[c.column] = c.unit; }
  makeFigures();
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
  performance.mark('drawn');
  document.body.dataset.ready = performance.now().toFixed(1);
  // The other span, the spectrum, and the day again when the plot's width
  // changes (a bucket a pixel column).
  const other = day ? loadFine(now) : loadCoarse();
  other.then(queueDraw).catch(() => {});
  let resizing = 0;
  window.addEventListener('resize', () => {
    queueDraw(); harmonicsSoon();
    clearTimeout(resizing);
    resizing = setTimeout(() => {
      if (st.coarse && st.coarse.N !== plotWidth()) loadCoarse().then(queueDraw).catch(() => {});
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
