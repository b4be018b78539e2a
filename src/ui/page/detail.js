// The container page: its frame (header, tabs, actions), the Overview with the live figures, and the
// Logs tab. The log console, the terminal console and the figures row are long-lived elements, moved
// into the page's slot when their tab shows, so a redraw never wipes them.
import { $, btn, cname, copyBtn, esc, fillParts, ibtn, icon, isZarvK8s, localUrl, longLived, memText, morph, refLabel,
  registerParts, registerScreen, render, send, setHTML, setText, since, size, statusPill, stripAnsi, tile,
  ui } from './core.js';
import { registerViewLeave, show } from './lists.js';
import { isUp, ports, publicPorts, renderContainers } from './containers.js';
import { shareBtn, shareChip } from './share_dialogs.js';
import { browse, envAction, envInput, envRestore, envSection, filesIn, filesView, finishExec, probePrompt, selectFile,
  termBar, TERMBOX, termFocus, termPrompt, termReset } from './console.js';
export { registerDetailParts, openDetail, closeDetail, detailC, setTab, viewContainer, renderDetail, detailEvent };
// The stop-and-fix panel's module runs after this one and registers its parts here at load.
const detailParts = { fixPanel: () => '', fixTake() {} };
function registerDetailParts(given) { fillParts(detailParts, given, 'the container page'); }
const LOG_MAX = 5000, STATS_KEEP = 60;
const DTABS = [['overview', 'Overview'], ['logs', 'Logs'], ['terminal', 'Terminal'], ['files', 'Files']];
const LEVELS = [['error', /\b(error|err|fatal|panic|crit|critical|emerg|alert|exception)\b/i], ['warn', /\b(warn|warning)\b/i],
  ['debug', /\b(debug|trace|verbose)\b/i], ['info', /\b(info|notice)\b/i]];
function levelOf(text) {
  const head = String(text).slice(0, 200);
  for (const [lv, re] of LEVELS) if (re.test(head)) return lv;
  return '';
}

const LOGBOX = longLived('logbox console');
const STATSROW = longLived('statsrow');
ui.partial = ['', ''];
ui.logN = 0;

function freshDetail(id, c) {
  return {
    id, name: cname(c), tab: 'overview', info: null, logsOn: false, follow: true, logFilter: '', logLevel: '',
    term: { history: [], at: 0, user: '', host: '', cwd: '', probed: false },
    files: { path: '/', entries: null, error: undefined, loading: false, selected: null, preview: null },
    stats: [], statsOn: false, env: null,
  };
}

function openDetail(id) {
  const c = ui.containers.find((x) => x.Id === id);
  if (!c) return;
  closeDetail(true);
  ui.detail = freshDetail(id, c);
  LOGBOX.replaceChildren();
  termReset();
  ui.partial = ['', ''];
  ui.logN = 0;
  STATSROW.replaceChildren();
  send('inspect', { id });
  if (c.State === 'running' && !publicPorts(c).length) send('listening', { id });
  watchStats();
  render();
  $('content').scrollTop = 0;
}

function closeDetail(quiet) {
  ui.imgd = null;
  const d = ui.detail;
  if (d) {
    if (d.logsOn) send('logsstop');
    if (d.statsOn) send('statsstop');
  }
  ui.detail = null;
  if (!quiet) render();
}

function detailC() { return ui.detail && ui.containers.find((x) => x.Id === ui.detail.id); }

function watchStats() {
  const d = ui.detail, c = detailC();
  if (!d) return;
  const want = !!c && d.tab === 'overview' && c.State === 'running';
  if (want && !d.statsOn) { d.statsOn = true; send('stats', { id: d.id }); }
  else if (!want && d.statsOn) { d.statsOn = false; send('statsstop'); }
}

function setTab(tab) {
  const d = ui.detail;
  if (!d) return;
  d.tab = tab;
  if (tab === 'logs' && !d.logsOn) {
    d.logsOn = true;
    LOGBOX.replaceChildren();
    ui.partial = ['', ''];
    ui.logN = 0;
    send('logs', { id: d.id });
  }
  if (tab === 'files' && d.files.entries === null && !d.files.loading) browse('/');
  if (tab === 'overview') send('inspect', { id: d.id });
  watchStats();
  render();
  if (tab === 'terminal') termFocus();
}

function viewContainer(id, tab, focus) {
  if (ui.view !== 'containers') show('containers');
  ui.openTab = { tab: tab || null, focus: !!focus };
  if (ui.containers.some((c) => c.Id === id)) return applyOpen(id);
  ui.openAfter = { id, tab };
  send('refresh');
}
function applyOpen(id) {
  const want = ui.openTab;
  ui.openTab = null;
  openDetail(id);
  if (!ui.detail || !want) return;
  if (want.tab) setTab(want.tab);
  if (want.focus) { ui.detail.focusFix = true; render(); }
}

function renderDetail() {
  const d = ui.detail, c = detailC();
  if (!c) { ui.detail = null; return renderContainers(); }
  $('title')._html = undefined;  // the frame's redraw wrote the view's name there first
  setHTML($('title'), `<button class="link" data-back>Containers</button> <span class="crumbsep">›</span> ${esc(d.name)}`);
  setText($('subtitle'), '');
  const content = $('content');
  if (content._detail !== d.id || !$('dhead')) {
    content._html = undefined;
    content.innerHTML = `<div class="detail" data-key="detail"><div id="dhead"></div><div id="dpre"></div><div id="dslot"></div><div id="dpost"></div></div>`;
    content._detail = d.id;
  }
  morph($('dhead'), detailHead(c, d));
  watchStats();
  if (d.focusFix) { const f = document.querySelector('.fix input'); if (f) { d.focusFix = false; f.focus(); } }
  let pre = '', box = null, post = '';
  if (d.tab === 'overview') {
    if (c.State === 'running') { box = STATSROW; if (!STATSROW.firstChild) drawStats(); }
    post = overview(c, d);
  } else if (d.tab === 'logs') {
    pre = logBar(d);
    box = LOGBOX;
  } else if (d.tab === 'terminal') {
    pre = termBar(c);
    if (c.State === 'running') { box = TERMBOX; termPrompt(); probePrompt(); }
  } else if (d.tab === 'files') {
    pre = filesView(c, d);
  }
  morph($('dpre'), pre);
  const slot = $('dslot');
  if (slot.firstChild !== box) slot.replaceChildren(...(box ? [box] : []));
  morph($('dpost'), post);
  if (d.env) envRestore();
}
function reachable(c) { return c.State === 'running' && publicPorts(c).length > 0; }

function detailHead(c, d) {
  const addr = reachable(c) ? localUrl(c) : '';
  const L = c.Labels || {};
  const id = esc(c.Id);
  const imageId = String(c.ImageID || '');
  const facts = [`<span class="fact"><span class="k">Image</span> <span title="${esc(c.Image)}">${esc(refLabel(c.Image || ''))}</span></span>`];
  if (imageId.startsWith('sha256:')) facts.push(`<span class="fact"><span class="k">ID</span> <span class="mono" title="${esc(imageId)}">${esc(imageId.slice(0, 19))}</span>${copyBtn(imageId, 'image ID')}</span>`);
  if (L['com.docker.compose.project']) facts.push(`<span class="fact"><span class="k">Compose</span> ${icon('stack')} ${esc(L['com.docker.compose.project'])}</span>`);
  const tabs = DTABS.map(([t, label]) => `<button class="dtab${d.tab === t ? ' on' : ''}" data-dtab="${t}"${d.tab === t ? ' aria-current="page"' : ''}>${label}</button>`).join('');
  const acts = [];
  const share = typeof shareBtn === 'function' ? shareBtn(c) : '';
  if (share) acts.push(share);
  if (addr) acts.push(btn(`Open ${esc(addr.replace(/^https?:\/\//, ''))}`, `data-open="${esc(addr)}"`));
  if (isUp(c)) acts.push(btn('Restart', `data-c="restart" data-id="${id}"`), btn('Stop', `data-c="stop" data-id="${id}"`));
  else acts.push(btn('Start', `data-c="start" data-id="${id}"`, 'primary'));
  if (!isZarvK8s(c)) acts.push(btn('Remove', `data-c="remove" data-id="${id}"`, 'danger'));
  acts.push(ibtn('more', 'More', `data-more="${id}"`));
  let oom = '';
  if (c.State === 'exited' && c.ZarvOOMKilled) {
    const when = c.ZarvFinishedAt ? `${since(c.ZarvFinishedAt)} ago, ` : '';
    oom = `<div class="oomline">${icon('warning')} <b>Stopped: out of memory</b> <span>${esc(when)}when the VM's ${esc(memText(ui.mem.ceiling))} ran out.</span> ${btn('Start again', `data-c="start" data-id="${id}"`)} ${btn('More memory', 'data-memmore')}</div>`;
  }
  const fix = detailParts.fixPanel(c);
  return `<div class="dhead"><div class="namecell">${tile(c.icon, 'cube')}${addr ? `<span class="reach" title="Reachable at ${esc(addr)}"></span>` : ''}` +
    `<div class="nm"><div class="row"><b>${esc(d.name)}</b> ${statusPill(c)}${addr ? ` <a class="chip mono" data-open="${esc(addr)}" title="${esc('Open ' + addr)}"><span>${esc(addr)}</span></a>${copyBtn(addr, 'address')}` : ''}${typeof shareChip === 'function' ? shareChip(c) : ''}</div>` +
    `<div class="facts">${facts.join('')}</div></div></div>` +
    `<div class="dbar"><div class="dtabs" role="tablist">${tabs}</div><span class="spacer"></span><div class="row acts">${acts.join('')}</div></div>${oom}${fix}</div>`;
}

function localTime(s) {
  const t = Date.parse(s);
  return Number.isFinite(t) && t > 0 ? new Date(t).toLocaleString() : '';
}
function overview(c, d) {
  const i = d.info;
  if (!i) return '<p class="muted ovload">Loading…</p>';
  const cfg = i.Config || {}, st = i.State || {}, hc = i.HostConfig || {};
  const rows = [];
  const row = (k, v) => { if (v) rows.push(`<dt>${esc(k)}</dt><dd>${v}</dd>`); };
  row('Image', esc(cfg.Image || c.Image || ''));
  row('Command', esc([].concat(cfg.Entrypoint || [], cfg.Cmd || []).join(' ')));
  row('ID', `<span class="mono">${esc(String(i.Id || '').slice(0, 12))}</span>${copyBtn(i.Id || '', 'container ID')}`);
  row('Created', esc(localTime(i.Created)));
  if (st.Running) row('Started', esc(localTime(st.StartedAt)));
  else row('Finished', esc(localTime(st.FinishedAt)));
  if (!st.Running && st.ExitCode != null && st.Status === 'exited') row('Exit code', esc(st.ExitCode));
  const listened = ui.listening.get(c.Id) || [];
  row('Ports', ports(c) || (listened.length ? listened.map((p) => `<span class="mono">${esc(typeof p === 'object' ? p.port || p.Port || '' : p)}</span>`).join(' ') + ` <button class="link" data-listenpub="${esc(c.Id)}">Publish</button>` : ''));
  const rp = (hc.RestartPolicy || {}).Name;
  if (rp && rp !== 'no') row('Restart', esc(rp));
  const nets = Object.entries((i.NetworkSettings || {}).Networks || {});
  row('Networks', nets.map(([n, v]) => esc(n) + (v && v.IPAddress ? ' · ' + esc(v.IPAddress) : '')).join('<br>'));
  row('Mounts', (i.Mounts || []).map((m) => esc(m.Name || m.Source || m.Type || '') + ' → ' + esc(m.Destination || '') + (m.RW === false ? ' (read-only)' : '')).join('<br>'));
  row('Working dir', esc(cfg.WorkingDir || ''));
  row('User', esc(cfg.User || ''));
  rows.push(`<dt>Environment</dt><dd>${envSection(i, d)}</dd>`);
  return `<dl class="overview">${rows.join('')}</dl>`;
}

// Live figures.
function addSample(s) {
  const d = ui.detail, list = d.stats;
  if (s.first && list.length) return;
  const prev = list[list.length - 1];
  const dt = prev ? Math.max(0.5, (s.at - prev.at) / 1000) : 1;
  s.rxr = prev ? Math.max(0, (s.rx - prev.rx) / dt) : 0;
  s.txr = prev ? Math.max(0, (s.tx - prev.tx) / dt) : 0;
  list.push(s);
  if (list.length > STATS_KEEP) list.shift();
  drawStats();
}
function statPct(p) {
  p = Number(p) || 0;
  if (p >= 10) return `${Math.round(p)}%`;
  if (p >= 0.1) return `${Number(p.toFixed(1))}%`;
  if (p > 0) return `${Number(p.toPrecision(1))}%`;
  return '0%';
}
function rate(b) {
  b = Number(b) || 0;
  if (b < 1024) return `${Math.round(b)} B/s`;
  if (b < 1048576) return `${(b / 1024).toFixed(1)} KB/s`;
  return `${(b / 1048576).toFixed(1)} MB/s`;
}
function chartPath(vals, top, fill) {
  const n = vals.length;
  if (!n) return '';
  top = top || 1;
  const pts = vals.map((v, i) => [((STATS_KEEP - n + i) / (STATS_KEEP - 1)) * 200, 42 - Math.min(1, (Number(v) || 0) / top) * 38]);
  const line = pts.map(([x, y], i) => `${i ? 'L' : 'M'}${x.toFixed(1)} ${y.toFixed(1)}`).join(' ');
  return fill ? `${line} L${pts[n - 1][0].toFixed(1)} 43 L${pts[0][0].toFixed(1)} 43 Z` : line;
}
function chart(label, series) {
  const paths = series.map(([vals, top, col, dashed]) =>
    (dashed ? '' : `<path d="${chartPath(vals, top, true)}" fill="${col}" fill-opacity=".16" stroke="none"/>`) +
    `<path d="${chartPath(vals, top, false)}" fill="none" stroke="${col}" stroke-width="2" stroke-linejoin="round" stroke-linecap="round" vector-effect="non-scaling-stroke"${dashed ? ' stroke-dasharray="4 3"' : ''}/>`).join('');
  return `<svg class="chart" viewBox="0 0 200 44" preserveAspectRatio="none" role="img" aria-label="${esc(label)}, last minute">${paths}<line x1="0" y1="43" x2="200" y2="43" class="base"/></svg>`;
}
function drawStats() {
  const d = ui.detail;
  if (!d) return;
  const S = d.stats;
  if (!S.length) { STATSROW.innerHTML = '<div class="card"><div class="lbl">Live</div><div class="muted">Waiting for the first sample…</div></div>'; return; }
  const last = S[S.length - 1], peak = (k) => Math.max(...S.map((s) => Number(s[k]) || 0));
  const col = (k) => S.map((s) => s[k]);
  const card = (label, big, small, svg) => `<div class="card"><div class="lbl">${label}</div><div class="big">${esc(big)}</div><div class="small muted">${esc(small)}</div>${svg}</div>`;
  const netTop = 1.15 * Math.max(1024, peak('rxr'), peak('txr'));
  STATSROW.innerHTML =
    card('CPU', statPct(last.cpu), `of all ${last.cpus} CPUs · peak ${statPct(peak("cpu"))}`, chart('CPU', [[col('cpu'), Math.min(100, Math.max(5, 1.25 * peak('cpu'))), '#3D8BFF']])) +
    card('Memory', size(last.mem), `of ${size(last.limit)} · peak ${size(peak('mem'))}`, chart('Memory', [[col('mem'), Math.min(Number(last.limit) || Infinity, 1.25 * peak('mem')), '#3D8BFF']])) +
    card('Network <span class="key"><i style="color:#3D8BFF">in</i> <i style="color:#2FA57C">out</i></span>', `↓ ${rate(last.rxr)} · ↑ ${rate(last.txr)}`, `total ↓ ${size(last.rx)} · ↑ ${size(last.tx)}`,
      chart('Network', [[col('rxr'), netTop, '#3D8BFF'], [col('txr'), netTop, '#2FA57C', true]])) +
    card('Processes', String(Number(last.pids) || 0), `disk read ${size(last.read)} · write ${size(last.write)}`, chart('Processes', [[col('pids'), Math.max(4, 1.25 * peak('pids')), '#3D8BFF']]));
}

// Logs.
function logBar(d) {
  const opts = [['', 'All levels'], ['error', 'Error'], ['warn', 'Warn'], ['info', 'Info'], ['debug', 'Debug']]
    .map(([v, l]) => `<option value="${v}"${d.logLevel === v ? ' selected' : ''}>${l}</option>`).join('');
  return `<div class="logbar row"><input class="logfilter" placeholder="Find in logs" value="${esc(d.logFilter)}" aria-label="Find in logs">` +
    `<label class="muted">Level <select class="loglevel" aria-label="Level">${opts}</select></label>` +
    `<span class="logcount muted">${esc(logCount())}</span><span class="spacer"></span>` +
    `<label class="switch"><input type="checkbox" class="logfollow"${d.follow ? ' checked' : ''}> Follow</label>${btn('Clear', 'data-logclear')}</div>`;
}
function logShows(el) {
  const d = ui.detail;
  if (!d) return true;
  if (d.logFilter && !el._t.toLowerCase().includes(d.logFilter.toLowerCase())) return false;
  return !d.logLevel || el._lv === d.logLevel;
}
function logCount() {
  const d = ui.detail, all = LOGBOX.childElementCount;
  if (d && (d.logFilter || d.logLevel)) {
    let n = 0;
    for (const el of LOGBOX.children) if (!el.hidden && !el.classList.contains('end')) n++;
    return `${n.toLocaleString()} of ${all.toLocaleString()} lines`;
  }
  return `${all.toLocaleString()} lines`;
}
function logLine(text, err) {
  const el = document.createElement('div');
  const lv = levelOf(text);
  el.className = 'll' + (lv === 'error' || (err && !lv || err && lv === 'info') ? ' lerr' : lv === 'warn' ? ' lwarn' : lv === 'debug' ? ' ldebug' : '');
  el.dataset.n = String(++ui.logN);
  el.textContent = text === '' ? ' ' : text;
  el._t = text;
  el._lv = lv;
  el.hidden = !logShows(el);
  return el;
}
function addLogs(parts) {
  const d = ui.detail;
  const atEnd = LOGBOX.scrollHeight - LOGBOX.scrollTop - LOGBOX.clientHeight < 40;
  const frag = document.createDocumentFragment();
  for (const p of parts) {
    const k = p.e ? 1 : 0;
    const bits = (ui.partial[k] + stripAnsi(p.t).replace(/\r\n/g, '\n')).split('\n');
    ui.partial[k] = bits.pop();
    for (const b of bits) frag.appendChild(logLine(b, !!p.e));
  }
  LOGBOX.appendChild(frag);
  while (LOGBOX.childElementCount > LOG_MAX) LOGBOX.firstChild.remove();
  if (d.follow && (atEnd || parts.length > 50)) LOGBOX.scrollTop = LOGBOX.scrollHeight;
  setText(document.querySelector('.logcount'), logCount());
}
function logRefilter() {
  for (const el of LOGBOX.children) if (!el.classList.contains('end')) el.hidden = !logShows(el);
  setText(document.querySelector('.logcount'), logCount());
}
function logsEnded() {
  const el = document.createElement('div');
  el.className = 'll end muted';
  el.textContent = '— the log stream ended —';
  LOGBOX.appendChild(el);
  ui.detail.logsOn = false;
  if (ui.detail.follow) LOGBOX.scrollTop = LOGBOX.scrollHeight;
}

// The page's events for an open container page; true when the event was one of them.
function detailEvent(e) {
  const d = ui.detail;
  const mine = d && (e.id === d.id || e.name === d.name);
  switch (e.type) {
    case 'inspect': if (d && e.id === d.id) { d.info = e.info; detailParts.fixTake(d, e.info); render(); } return true;
    case 'stats': if (d && e.id === d.id) { e.at = Date.now(); addSample(e); } return true;
    case 'stats-end': if (d && e.id === d.id) { d.statsOn = false; render(); } return true;
    case 'logs': if (d && e.id === d.id) addLogs(Array.isArray(e.parts) ? e.parts : []); return true;
    case 'logs-end': if (d && e.id === d.id) logsEnded(); return true;
    case 'exec': if (d && e.id === d.id) finishExec(e); return true;
    case 'files': if (mine && e.name === d.name) filesIn(e); return true;
    case 'preview': if (mine && e.name === d.name && e.path === d.files.selected) { d.files.preview = e; render(); } return true;
    default: return false;
  }
}

function detailClick(e) {
  const d = ui.detail;
  if (!d) return;
  const t = e.target.closest('[data-dtab], [data-logclear], [data-term], [data-fdir], [data-ffile], [data-fsave], [data-freveal], [data-env]');
  if (!t) return;
  const s = t.dataset;
  if (s.dtab) return setTab(s.dtab);
  if (s.logclear !== undefined) { LOGBOX.replaceChildren(); setText(document.querySelector('.logcount'), logCount()); return; }
  if (s.term !== undefined) return send('terminal', { name: d.name });
  if (s.fdir !== undefined) return browse(s.fdir);
  if (s.ffile !== undefined) return selectFile(s.ffile);
  if (s.fsave !== undefined) return send('download', { name: d.name, path: d.files.selected });
  if (s.freveal !== undefined) return send('reveal', { name: d.name, path: d.files.selected || d.files.path });
  if (s.env !== undefined) return envAction(s.env, t);
}
$('content').addEventListener('click', detailClick);
$('content').addEventListener('input', (e) => {
  const d = ui.detail;
  if (!d) return;
  if (e.target.classList.contains('logfilter')) { d.logFilter = e.target.value; logRefilter(); }
  else if (e.target.closest('.envrow')) envInput(e.target);
});
$('content').addEventListener('change', (e) => {
  const d = ui.detail;
  if (!d) return;
  if (e.target.classList.contains('loglevel')) { d.logLevel = e.target.value; logRefilter(); }
  else if (e.target.classList.contains('logfollow')) { d.follow = e.target.checked; if (d.follow) LOGBOX.scrollTop = LOGBOX.scrollHeight; }
});
registerScreen('containers', { render: renderDetail, open: () => !!ui.detail });
registerParts({ viewContainer });
registerViewLeave(() => closeDetail(true));
