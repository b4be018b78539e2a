// The Builds screen: BuildKit's history on the left, the picked build's steps, layers and security on the
// right. Every build and step text comes from buildx and enters the page through esc().
import { $, ago, btn, copyBtn, esc, icon, match, morph, registerScreen, render, send, setText, size,
  ui } from './core.js';
import { renderEmpty } from './lists.js';
import { kept, listed, LISTS } from './picking.js';
import { scanView } from './scan.js';
export { buildsEvent, buildEvent, buildLayersEvent, renderBuilds, layersView };

const BL_KINDS = { ok: 'Completed', fail: 'Failed', run: 'Building', off: 'Canceled' };
function blKind(status) {
  const s = String(status == null ? '' : status).toLowerCase();
  if (s.startsWith('complet')) return 'ok';
  if (s.startsWith('error') || s.startsWith('failed')) return 'fail';
  if (s.startsWith('running')) return 'run';
  return 'off';
}
function blDetailKind(d) {
  const m = d && d.error && d.error.message;
  if (m && /(^|[^a-z])cancel/i.test(String(m))) return 'off';
  if (d && d.failed) return 'fail';
  return blKind(d && d.status);
}
function blDur(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return '';
  if (ms < 1000) return (ms / 1000).toFixed(1) + 's';
  const s = Math.round(ms / 1000);
  if (s < 60) return s + 's';
  return `${Math.floor(s / 60)}m ${s % 60}s`;
}
const blTime = (t) => (typeof t === 'string' && t ? Date.parse(t) : NaN);
function blSpan(a, b) {
  const s = blTime(a), e = blTime(b);
  if (Number.isFinite(s) && Number.isFinite(e)) return e - s;
  if (Number.isFinite(s)) return Date.now() - s;
  return NaN;
}
const blInternal = (name) => !/^\[([^\]]* )?\d+\/\d+\]/.test(String(name == null ? '' : name));
const blName = (b) => String(b.name || b.id || '');
const blSign = (k) => ({ run: '<span class="spin"></span>', ok: icon('checkcircle'), fail: icon('x'), off: icon('minus') }[k]);

LISTS.builds = {
  all: () => ui.bl.items || [], key: (b) => b.builder + '/' + b.id, name: blName, hit: (b) => match(b.name, b.id), noun: ['build', 'builds'],
  state: (b) => blKind(b.status),
  tabs: [['run', 'Building', 'var(--primary)'], ['ok', 'Completed', 'var(--moss)'], ['fail', 'Failed', 'var(--red)', true], ['off', 'Canceled', '']],
  shown: () => true,
  junk: { state: 'fail', label: (n) => `Clear ${n} failed`, words: 'failed builds', tip: (n) => `Removes the ${n} failed ${n === 1 ? 'build' : 'builds'} from the history.` },
  remove: (b) => send('rmbuild', { name: b.builder, id: b.id }),
  bulk: [], primary: () => '', size: null, can: () => true,
};

function pickBuild(b) {
  const bl = ui.bl;
  bl.sel = b; bl.d = null; bl.open = new Set(); bl.confirm = null; bl.layers = null; bl.plat = null;
  if (!b) return;
  send('build', { name: b.builder, id: b.id });
  if (bl.tab === 'layers' || bl.tab === 'security') send('buildlayers', { name: b.builder, id: b.id });
}
function buildsEvent(e) {
  const bl = ui.bl;
  bl.items = Array.isArray(e.builds) ? e.builds : bl.items || [];
  bl.error = e.error || '';
  // Why an empty history is empty: docker could not read one, which is not the same as no builds.
  bl.why = e.why ? { why: e.why, context: e.context || 'zarv', builder: e.builder || '' } : null;
  const cur = bl.sel && bl.items.find((b) => b.id === bl.sel.id && b.builder === bl.sel.builder);
  if (!cur) { if (kept('builds').length) pickBuild(kept('builds')[0]); else pickBuild(null); }
  else if (cur.status === 'Running' || cur.status !== bl.sel.status) { bl.sel = cur; send('build', { name: cur.builder, id: cur.id }); }
  if (ui.view === 'builds') render(); else setText($('n-builds'), bl.items.length);
}
function buildEvent(e) {
  if (!ui.bl.sel || e.id !== ui.bl.sel.id) return;
  ui.bl.d = e;
  if (ui.view === 'builds') render();
}
function buildLayersEvent(e) {
  if (!ui.bl.sel || e.id !== ui.bl.sel.id) return;
  ui.bl.layers = e;
  if (ui.view === 'builds') render();
}

function renderBuilds() {
  const bl = ui.bl;
  if (!bl.items) {
    return morph($('content'), `<div class="empty" data-key="bl-reading"><div class="art">${icon('hammer')}</div><h2>Reading build history…</h2><p>BuildKit starts if it's asleep.</p></div>`);
  }
  const all = kept('builds');
  if (!all.length && bl.error) {
    return morph($('content'), `<div class="empty" data-key="bl-error"><div class="art">${icon('hammer')}</div><h2>Couldn't read the build history</h2><p>${esc(bl.error)}</p></div>`);
  }
  if (!all.length && bl.why && !ui.filter) {
    const w = bl.why, ctx = `<code>${esc(w.context)}</code>`;
    const line = {
      nocli: 'No docker command is installed, so there is no build history to read: install docker\'s CLI and build with it.',
      nobuildx: 'docker has no buildx plug-in, so builds keep no history here: install it (<code>apt install docker-buildx</code>) and build again.',
      nocontext: `docker has no ${ctx} context, so buildx cannot reach Zarv: stop and start the engine to make it, then build again.`,
      nobuilder: `No buildx builder runs on Zarv yet, so there is no history: build with <code>docker buildx build --builder ${esc(w.builder)} .</code> or choose Zarv in Settings → Builds.`,
    }[w.why] || 'docker could not read a build history.';
    return morph($('content'), `<div class="empty" data-key="bl-why"><div class="art">${icon('hammer')}</div><h2>No build history</h2><p class="bl-why">${line}</p></div>`);
  }
  if (!all.length) return renderEmpty('builds');
  const c = $('content'), list = c.querySelector('.bl-list'), det = c.querySelector('.bl-detail');
  const keep = [list ? list.scrollTop : 0, det ? det.scrollTop : 0];
  const rows = listed('builds');
  const items = rows.length ? rows.map(blItem).join('') : '<p class="nomatch">No build matches.</p>';
  morph(c, `<div class="bl" data-key="bl"><div class="bl-list">${items}</div><div class="bl-detail">${bl.sel ? blDetail() : ''}</div></div>`);
  const l2 = c.querySelector('.bl-list'), d2 = c.querySelector('.bl-detail');
  if (l2) l2.scrollTop = keep[0];
  if (d2) d2.scrollTop = keep[1];
}
function blItem(b) {
  const k = blKind(b.status), on = ui.bl.sel && ui.bl.sel.id === b.id && ui.bl.sel.builder === b.builder;
  const started = blTime(b.started);
  const sub = blDur(blSpan(b.started, b.completed)) + (Number.isFinite(started) ? ' · ' + ago(started / 1000) : '');
  return `<button class="bl-item${on ? ' on' : ''}" data-key="b:${esc(b.builder)}/${esc(b.id)}" data-blpick="${esc(b.id)}" data-blbuilder="${esc(b.builder)}">` +
    `<span class="bl-st ${k}" title="${BL_KINDS[k]}">${blSign(k)}</span><span class="bl-txt"><b>${esc(blName(b))}</b><small>${esc(sub)}</small></span></button>`;
}
function blCount(n) { return n == null || n === '' ? '?' : esc(n); }
function blDetail() {
  const bl = ui.bl, b = bl.sel, d = bl.d;
  const k = d ? blDetailKind(d) : blKind(b.status);
  const acts = bl.confirm === b.id
    ? `<span class="bl-ask">Remove this build from the history?</span>${btn('Cancel', 'data-blcancel')}${btn('Remove', 'data-blrmok', 'danger')}`
    : btn(`${icon('trash')} Remove`, 'data-blrm');
  let html = `<div class="bl-head"><h2>${esc(blName(b))}</h2><span class="bl-pill ${k}">${BL_KINDS[k]}</span><span class="bl-acts">${acts}</span></div>`;
  if (!d) return html + '<p class="muted">Loading the steps…</p>';
  const steps = Array.isArray(d.steps) ? d.steps : [], warns = Array.isArray(d.warnings) ? d.warnings : [];
  const started = blTime(d.started);
  const when = Number.isFinite(started) ? new Date(started).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }) : '';
  let meta = [blDur(blSpan(d.started, d.completed)) || '—'];
  if (when) meta.push(esc(when));
  meta.push(`${blCount(d.done)}/${blCount(d.total)} steps` + (Number(d.cached) > 0 ? ` (${esc(d.cached)} cached)` : ''));
  if (warns.length) meta.push(`${warns.length} ${warns.length === 1 ? 'warning' : 'warnings'}`);
  html += `<div class="bl-meta">${meta.join(' · ')}</div>`;
  html += `<div class="bl-sub mono">${d.context ? `<span>${esc(d.context)}</span>` : ''}<span># ${esc(d.id)}${copyBtn(d.id, 'build ID')}</span></div>`;
  const err = d.error && d.error.message ? d.error : null;
  if (err) {
    const title = k === 'off' ? 'The build was canceled' : err.step ? esc(err.step) : 'The build failed';
    const src = String(err.source || '').trim();
    html += `<div class="bl-err${k === 'off' ? ' off' : ''}"><b>${title}</b><p>${esc(err.message)}</p>${src ? `<pre class="mono">${esc(src)}</pre>` : ''}</div>`;
  }
  if (warns.length) {
    html += '<div class="bl-warns">' + warns.map((w) => {
      const docs = /^https:\/\/docs\.docker\.com\//.test(String(w.url || '')) ? btn('Docs', `data-open-site="${esc(w.url)}"`, 'quiet') : '';
      return `<div><b>${esc(w.text)}</b>${w.line != null ? ` (line ${esc(w.line)})` : ''}${w.detail ? `<small>${esc(w.detail)}</small>` : ''}${docs}</div>`;
    }).join('') + '</div>';
  }
  const tabs = [['steps', 'Steps'], ['layers', 'Layers'], ['security', 'Security']];
  html += `<div class="bl-tabs">${tabs.map(([t, l]) => `<button data-bltab="${t}" aria-pressed="${bl.tab === t}">${l}</button>`).join('')}</div>`;
  if (bl.tab === 'steps') html += blSteps(steps);
  else if (bl.tab === 'layers') html += blLayers();
  else html += blSecurity();
  return html;
}
function blShownSteps(steps, filter) {
  return steps.filter((s) => (ui.bl.internal || !blInternal(s.name)) && (filter === 'all' ||
    (filter === 'ran' && !s.cached && s.started) || (filter === 'cached' && s.cached) || (filter === 'failed' && s.error)));
}
const blOpenable = (s) => !!(s.log || s.error);
function blStepName(name) {
  const n = String(name == null ? '' : name);
  const m = /^\[[^\]]*\]/.exec(n);
  const rest = n.slice(m ? m[0].length : 0).replace(/@sha256:([0-9a-f]{12})[0-9a-f]{52}/g, '\u0000$1\u0001');
  const body = esc(rest).replace(/\u0000([0-9a-f]{12})\u0001/g, '@sha256:$1…');
  return `<span class="bl-name mono" title="${esc(n)}">${m ? `<span class="muted">${esc(m[0])}</span>` : ''}${body}</span>`;
}
function blSteps(all) {
  const bl = ui.bl, shown = blShownSteps(all, bl.steps);
  const sel = [['all', 'All steps'], ['ran', 'Ran'], ['cached', 'Cached'], ['failed', 'Failed']].map(([v, l]) => `<option value="${v}"${bl.steps === v ? ' selected' : ''}>${l}</option>`).join('');
  const allOpen = shown.length > 0 && shown.every((s) => bl.open.has(s.name));
  let html = `<div class="bl-bar"><select data-blsteps>${sel}</select><label><input type="checkbox" data-blinternal${bl.internal ? ' checked' : ''}> Internal steps</label><button class="btn sm quiet" data-blexpand>${allOpen ? 'Collapse all' : 'Expand all'}</button></div>`;
  if (!shown.length) return html + '<p class="muted">No steps here.</p>';
  const max = Math.max(1, ...shown.filter((s) => !s.cached).map((s) => blSpan(s.started, s.completed)).filter(Number.isFinite));
  html += '<div class="bl-steps">' + shown.map((s, i) => {
    const st = s.error ? 'fail' : s.cached ? 'cached' : !s.started ? 'skip' : !s.completed ? 'run' : 'ok';
    const sign = { fail: icon('x'), cached: icon('bolt'), skip: icon('minus'), run: '<span class="spin"></span>', ok: icon('checkcircle') }[st];
    const ms = blSpan(s.started, s.completed);
    const time = st === 'cached' ? 'cached' : st === 'skip' ? 'skipped'
      : `${esc(blDur(ms))}<i class="bl-tbar"><i style="width:${Math.max(2, Math.min(100, (Number.isFinite(ms) ? ms : 0) / max * 100)).toFixed(1)}%"></i></i>`;
    const can = blOpenable(s), open = can && bl.open.has(s.name);
    const log = open ? `<pre class="bl-log mono">${esc(String(s.log || ''))}${s.error ? esc('\n' + String(s.error).trim()) : ''}</pre>` : '';
    return `<div class="bl-step ${st}" data-key="s:${i}:${esc(s.name)}"><div class="bl-row${can ? ' can' : ''}"${can ? ` data-blstep="${esc(s.name)}"` : ''}><span class="bl-st ${st}">${sign}</span>${blStepName(s.name)}<span class="bl-time">${time}</span></div>${log}</div>`;
  }).join('') + '</div>';
  return html;
}
function blLayersFor() { const l = ui.bl.layers; return l && ui.bl.sel && l.id === ui.bl.sel.id ? l : null; }
function blLayers() {
  const l = blLayersFor();
  if (!l) return '<p class="muted">Reading the image…</p>';
  if (l.error) return `<p class="muted">${esc(l.error)}</p>`;
  if (!Array.isArray(l.images) || !l.images.length) return '<p class="muted">This build made no image: it failed before exporting, or its output was the cache only.</p>';
  return layersView(l, 'Added by this build', 'From the base image', 'bl');
}
function blSecurity() {
  const l = blLayersFor();
  if (!l) return '<p class="muted">Reading the image…</p>';
  if (l.error) return `<p class="muted">${esc(l.error)}</p>`;
  const img = (l.images || [])[0];
  const digest = img && img.config_digest;
  const stored = digest && ui.images.find((i) => i.Id === digest);
  return scanView(stored ? ((stored.RepoTags || [])[0] || stored.Id) : '', { own: 'this build' });
}

// The layers of an image: its own and its base image's, and how it runs. `d` holds "images" (each with a
// platform, sizes and layers) and "materials", as the layers workers answer.
function layersView(d, ownWord, baseWord, key) {
  if (!d) return '<p class="muted">Reading the image…</p>';
  if (d.error) return `<p class="muted">${esc(d.error)}</p>`;
  const images = Array.isArray(d.images) ? d.images : d.layers ? [d] : [];
  if (!images.length) return '<p class="muted">No layers.</p>';
  const plat = (key === 'bl' ? ui.bl.plat : null);
  const img = images.find((i) => i.platform === plat) || images[0];
  const layers = Array.isArray(img.layers) ? img.layers : [];
  const real = layers.filter((x) => !x.empty), own = real.filter((x) => !x.base);
  const ownSize = own.reduce((s, x) => s + (Number(x.size) || 0), 0);
  const maxL = Math.max(1, ...real.map((x) => Number(x.size) || 0));
  const froms = (Array.isArray(d.materials) ? d.materials : []).map((m) => String((m && m.URI) || ''))
    .filter((u) => u.startsWith('pkg:docker/')).map((u) => u.slice('pkg:docker/'.length).split('?')[0]);
  let html = '';
  if (images.length > 1) html += `<div class="bl-plats">${images.map((i) => `<button class="btn sm" data-blplat="${esc(i.platform)}" aria-pressed="${i === img}">${esc(i.platform)}</button>`).join('')}</div>`;
  const sum = [];
  if (img.size != null) sum.push(esc(size(img.size)) + (img.compressed != null ? ` (${esc(size(img.compressed))} compressed)` : ''));
  sum.push(`${real.length} layers`, `${esc(size(ownSize))} ${esc(ownWord.toLowerCase())}`);
  if (froms.length) sum.push('FROM ' + esc(froms.join(', ')));
  if (img.platform) sum.push(esc(img.platform));
  html += `<div class="bl-lsum">${sum.join(' · ')}</div>`;
  const group = (word, base) => {
    const rows = layers.map((x, i) => [x, i]).filter(([x]) => !!x.base === base);
    if (!rows.length) return '';
    const n = rows.filter(([x]) => !x.empty).length, tot = rows.reduce((s, [x]) => s + (x.empty ? 0 : Number(x.size) || 0), 0);
    return `<div class="bl-lgroup"><div class="bl-lhead"><b>${esc(word)}</b><span class="muted">${n} ${n === 1 ? 'layer' : 'layers'} · ${esc(size(tot))}</span></div>` + rows.map(([x, i]) => {
      const tip = x.empty ? 'no layer: this line only changes the image\'s settings' : String(x.digest || '');
      const right = x.empty ? '<span class="muted">settings</span>' : `${esc(size(x.size))}<i class="bl-tbar"><i style="width:${Math.max(2, (Number(x.size) || 0) / maxL * 100).toFixed(1)}%"></i></i>`;
      return `<div class="bl-layer${x.empty ? ' empty' : ''}${base ? ' base' : ''}" title="${esc(tip)}"><span class="muted">${i + 1}</span><span class="mono">${esc(x.by || '(no description)')}</span><span class="bl-time">${right}</span></div>`;
    }).join('') + '</div>';
  };
  html += group(ownWord, false) + group(baseWord, true);
  const c = img.config || {};
  const cfg = [];
  const join = (v, sep) => (Array.isArray(v) ? v.join(sep) : v ? String(v) : '');
  const runs = [join(c.entrypoint, ' '), join(c.cmd, ' ')].filter(Boolean).join(' ');
  if (runs) cfg.push(['Runs', runs]);
  if (c.workdir) cfg.push(['Working dir', c.workdir]);
  cfg.push(['User', c.user || 'root']);
  if (join(c.ports, ', ')) cfg.push(['Ports', join(c.ports, ', ')]);
  if (join(c.volumes, ', ')) cfg.push(['Volumes', join(c.volumes, ', ')]);
  if (c.healthcheck) cfg.push(['Health check', join(c.healthcheck, ' ')]);
  if (c.stopsignal) cfg.push(['Stop signal', c.stopsignal]);
  const env = (Array.isArray(c.env) ? c.env : []).filter((x) => !String(x).startsWith('PATH='));
  if (env.length) cfg.push(['Environment', env.join('\n')]);
  const labels = Object.entries(c.labels && typeof c.labels === 'object' ? c.labels : {}).map(([k, v]) => `${k}=${v}`);
  if (labels.length) cfg.push(['Labels', labels.join('\n')]);
  html += `<h3>How it runs</h3><div class="bl-cfg">${cfg.map(([k, v]) => `<span class="muted">${k}</span><span class="mono">${esc(v)}</span>`).join('')}</div>`;
  return html;
}

function buildsClick(e) {
  if (ui.view !== 'builds') return;
  const t = e.target.closest('[data-blpick], [data-blrm], [data-blcancel], [data-blrmok], [data-bltab], [data-blexpand], [data-blstep], [data-blplat]');
  if (!t || !$('content').contains(t)) return;
  const bl = ui.bl, d = t.dataset;
  if (d.blpick !== undefined) {
    const b = (bl.items || []).find((x) => x.id === d.blpick && x.builder === d.blbuilder);
    if (b) pickBuild(b);
  } else if (t.hasAttribute('data-blrm')) bl.confirm = bl.sel && bl.sel.id;
  else if (t.hasAttribute('data-blcancel')) bl.confirm = null;
  else if (t.hasAttribute('data-blrmok')) {
    const b = bl.sel;
    if (!b) return;
    send('rmbuild', { name: b.builder, id: b.id });
    bl.items = bl.items.filter((x) => x !== b);
    bl.sel = null;
    pickBuild(kept('builds')[0] || null);
  } else if (d.bltab !== undefined) {
    bl.tab = d.bltab;
    if (bl.tab !== 'steps' && bl.sel && !blLayersFor()) send('buildlayers', { name: bl.sel.builder, id: bl.sel.id });
  } else if (t.hasAttribute('data-blexpand')) {
    const steps = blShownSteps((bl.d && bl.d.steps) || [], bl.steps);
    if (steps.length && steps.every((s) => bl.open.has(s.name))) bl.open = new Set();
    else blShownSteps((bl.d && bl.d.steps) || [], 'all').filter(blOpenable).forEach((s) => bl.open.add(s.name));
  } else if (d.blstep !== undefined) {
    if (bl.open.has(d.blstep)) bl.open.delete(d.blstep); else bl.open.add(d.blstep);
  } else if (d.blplat !== undefined) bl.plat = d.blplat;
  render();
}
function buildsChange(e) {
  if (ui.view !== 'builds') return;
  const t = e.target;
  if (t.matches('[data-blsteps]')) { ui.bl.steps = t.value; render(); }
  else if (t.matches('[data-blinternal]')) { ui.bl.internal = t.checked; render(); }
}
$('content').addEventListener('click', buildsClick);
$('content').addEventListener('change', buildsChange);

// While a build runs the list is read every 2 s; otherwise about every 15 s, and only while it is seen.
setInterval(() => {
  if (ui.view !== 'builds' || document.hidden || ui.vm === 'stopped') return;
  const running = (ui.bl.items || []).some((b) => b.status === 'Running');
  if (running || Math.floor(Date.now() / 1000) % 15 < 2) send('builds');
}, 2000);
document.addEventListener('visibilitychange', () => { if (!document.hidden && ui.view === 'builds' && ui.vm !== 'stopped') send('builds'); });
registerScreen('builds', { render: renderBuilds });
