// The live page: figures of the latest row, power over the last hour or
// day with each row's band of single-cycle power, and the spectrum. All
// of it comes from this server; rows arrive as server-sent events.
'use strict';

const FIGS = [  // column, label, unit, main
  ['power_w', 'Power', 'W', true],
  ['voltage_v', 'Voltage', 'V'],
  ['current_a', 'Current', 'A'],
  ['apparent_va', 'Apparent power', 'VA'],
  ['power_factor', 'Power factor', ''],
  ['frequency_hz', 'Frequency', 'Hz'],
  ['voltage_thd_pct', 'THD voltage', '%'],
  ['current_thd_pct', 'THD current', '%'],
  ['energy_kwh', 'Energy', 'kWh'],
  ['energy_export_kwh', 'Energy export', 'kWh'],
];
const SERIES = 'unix_time,power_w,power_min_w,power_max_w';
const DAY = 86400;

const st = {
  decimals: {},          // column -> decimals, from the server's table
  t: [], p: [], lo: [], hi: [],   // the day's rows, oldest first
  span: 3600,
  drawQueued: false,
  harmAt: 0,
};

function $(id) { return document.getElementById(id); }

function makeFigures(columns) {
  const box = $('figures');
  for (const [col, label, unit, main] of FIGS) {
    if (!(col in st.decimals)) continue;
    const d = document.createElement('div');
    d.className = main ? 'fig main' : 'fig';
    d.innerHTML = '<div class="label"></div><span class="value" id="v-' + col +
      '">–</span><span class="unit"></span>';
    d.querySelector('.label').textContent = label;
    d.querySelector('.unit').textContent = unit;
    box.appendChild(d);
  }
}

function showRow(row) {
  for (const [col] of FIGS) {
    const el = $('v-' + col);
    if (!el) continue;
    const v = row[col];
    el.textContent = v === null || v === undefined ? '–' : v.toFixed(st.decimals[col]);
  }
  const t = new Date(row.unix_time * 1000);
  $('status').textContent = 'latest ' + t.toLocaleTimeString();
  document.body.dataset.latest = row.unix_time;
}

function addPoint(row) {
  const n = st.t.length;
  if (n && row.unix_time <= st.t[n - 1]) return;
  st.t.push(row.unix_time);
  st.p.push(row.power_w);
  st.lo.push(row.power_min_w);
  st.hi.push(row.power_max_w);
}

function prune() {
  const n = st.t.length;
  if (!n) return;
  const keep = st.t[n - 1] - DAY;
  let k = 0;
  while (k < n && st.t[k] < keep) k++;
  if (k > 1000 || (k && n > DAY + 1000)) {
    for (const a of [st.t, st.p, st.lo, st.hi]) a.splice(0, k);
  }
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

// One column of pixels gathers the rows that fall in it: the mean of
// their power, the lowest of their lows and the highest of their highs;
// so a day of 86,400 rows costs one pass and a few hundred path points.
function drawGraph() {
  st.drawQueued = false;
  const c = $('graph');
  const [g, W, H] = fitCanvas(c);
  g.clearRect(0, 0, W, H);
  const n = st.t.length;
  const t1 = n ? st.t[n - 1] : Date.now() / 1000;
  const t0 = t1 - st.span;
  const first = firstAtOrAfter(st.t, t0);
  const L = 52, R = 8, T = 8, B = 22;
  const pw = Math.max(1, Math.floor(W - L - R)), ph = H - T - B;
  const cnt = new Uint32Array(pw), sum = new Float64Array(pw);
  const mn = new Float64Array(pw).fill(Infinity), mx = new Float64Array(pw).fill(-Infinity);
  let lo = Infinity, hi = -Infinity, drawn = 0;
  for (let k = first; k < n; k++) {
    const p = st.p[k];
    if (p === null) continue;
    const x = Math.min(pw - 1, Math.floor((st.t[k] - t0) / st.span * pw));
    const a = st.lo[k] === null ? p : st.lo[k], b = st.hi[k] === null ? p : st.hi[k];
    cnt[x]++; sum[x] += p;
    if (a < mn[x]) mn[x] = a;
    if (b > mx[x]) mx[x] = b;
    if (a < lo) lo = a;
    if (b > hi) hi = b;
    drawn++;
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
  const n = st.t.length;
  const es = new EventSource(n ? 'events?after=' + st.t[n - 1] : 'events');
  es.onopen = () => { $('status').classList.add('live'); $('status').classList.remove('lost'); };
  es.onerror = () => {
    $('status').classList.add('lost'); $('status').classList.remove('live');
    $('status').textContent = 'connection lost, retrying…';
  };
  es.onmessage = e => {
    const row = JSON.parse(e.data);
    showRow(row);
    addPoint(row);
    prune();
    queueDraw();
    harmonicsSoon();
  };
}

async function start() {
  // The table, the day's series and the last minutes' whole rows at once.
  const now = Date.now() / 1000;
  const json = url => fetch(url, {cache: 'no-store'}).then(r => r.json());
  const [cols, day, recent] = await Promise.all([
    json('api/columns'),
    json('api/readings?form=table&since=' + (now - DAY) + '&columns=' + SERIES),
    json('api/readings?since=' + (now - 600)),
  ]);
  performance.mark('day-parsed');
  for (const c of cols) st.decimals[c.column] = c.decimals;
  makeFigures();
  // The span shows in the address (#24h), so that a bookmark keeps it.
  const pick = b => {
    for (const o of document.querySelectorAll('.switch button')) o.classList.remove('on');
    b.classList.add('on');
    st.span = +b.dataset.span;
    history.replaceState(null, '', st.span === DAY ? '#24h' : '#1h');
    queueDraw();
  };
  for (const b of document.querySelectorAll('.switch button')) b.onclick = () => pick(b);
  if (location.hash === '#24h') pick($('span-24h'));
  window.addEventListener('resize', () => { queueDraw(); harmonicsSoon(); });
  for (const r of day.rows) {
    st.t.push(r[0]); st.p.push(r[1]); st.lo.push(r[2]); st.hi.push(r[3]);
  }
  // The latest row whole, for the figures: from the last minutes, or
  // (rows further apart) asked for by its time.
  let last = recent.length ? recent[recent.length - 1] : null;
  const n = st.t.length;
  if (n && (!last || last.unix_time < st.t[n - 1])) {
    const r = await json('api/readings?since=' + st.t[n - 1]);
    last = r.length ? r[r.length - 1] : last;
  }
  if (last) {
    showRow(last);
    addPoint(last);
  }
  performance.mark('latest-shown');
  drawGraph();
  performance.mark('drawn');
  document.body.dataset.ready = performance.now().toFixed(1);
  loadHarmonics().catch(() => {});
  loadQuality().catch(() => {});
  setInterval(() => loadQuality().catch(() => {}), 10000);
  // The stream opens a moment after the first render and from the row
  // shown on, so nothing is lost by the wait. The wait lets a headless
  // browser (a screenshot, the tests) see the page settle: its virtual
  // time waits for every request to end, and a stream never does.
  setTimeout(listen, 1500);
}

start().catch(e => { $('status').textContent = 'error: ' + e.message; });
