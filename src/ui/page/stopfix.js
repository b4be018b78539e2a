// Why a container stopped at once, read from its last log lines or the engine's refusal, and the panel on
// its page that quotes those words and offers the fix: set the variable and start again, another port,
// or another way to start the image. Nothing is guessed: what is not recognised is quoted unchanged.
import { $, btn, cname, esc, HOST, icon, render, send, ui } from './core.js';
import { show } from './lists.js';
import { askWhy, openPorts, quickFail, registerRunParts, runTipFailed, runWatchCheck } from './runflow.js';
import { closeDetail, detailC, registerDetailParts, setTab } from './detail.js';
import { genPassword, needLearn, secretish } from './needs.js';
export { stopReason, whyEvent, fixPanel, fixTake, fixWatch };
const APPS = { postgres: 'Postgres', mysql: 'MySQL', mariadb: 'MariaDB', opensearch: 'OpenSearch', elasticsearch: 'Elasticsearch',
  mongo: 'MongoDB', rabbitmq: 'RabbitMQ', minio: 'MinIO', redis: 'Redis', clickhouse: 'ClickHouse' };
const NEEDS_VAR = [
  /\b(?:specify|provide|define|set)\b[^.]*?\b([A-Z][A-Z0-9]*_[A-Z0-9_]+)\b/,
  /environment variable\s*['"`]?([A-Z][A-Z0-9_]{2,})/,
  /\b([A-Z][A-Z0-9]*_[A-Z0-9_]+)\b (?:is not set|must be set|is required|not specified)/,
];
const LISTS_VARS = /one of the following|following (?:environment )?variables?|as an environment variable:\s*$/i;
const LISTED_VAR = /^\s*[-*•]\s*([A-Z][A-Z0-9]*_[A-Z0-9_]+)\b/;
const PRIVILEGED = /mount: .*permission denied|cgroup.*(?:read-only file system|permission denied)|operation not permitted.*(?:mount|cgroup)|requires? (?:--)?privileged|must be run with --privileged/i;
const ERRORISH = /\b(?:error|fatal|panic|failed|exception|denied|cannot|can't|not found|invalid|refused)\b/i;
const PORT_ERR = /(?:Bind for \S*?:|port )(\d{2,5})\b|:(\d{2,5}): bind: address already in use/;
const PORT_WORDS = /already allocated|already in use|address in use/i;
const FIXED_MS = 6000, FIX_WAIT = 30000;
const varsIn = (line) => String(line).match(/\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b/g) || [];
const strong = (t) => { t = String(t || ''); return t.length >= 8 && /[A-Z]/.test(t) && /[a-z]/.test(t) && /[0-9]/.test(t) && /[^A-Za-z0-9]/.test(t); };
const wantsStrong = (n) => n === 'OPENSEARCH_INITIAL_ADMIN_PASSWORD' || n === 'ELASTIC_PASSWORD';

// The display name of an image's app ("appName" is the app's own name in this page).
function imageApp(image) {
  const s = String(image || '').split('@')[0].split(':')[0], part = s.slice(s.lastIndexOf('/') + 1);
  return APPS[part] || (part ? part.charAt(0).toUpperCase() + part.slice(1) : 'This image');
}

// The lines from..to that exist, each trimmed, one per line.
function quoteOf(lines, from, to) { return lines.slice(Math.max(0, from), to + 1).map((l) => String(l).trim()).join('\n'); }

function stopReason(c) {
  if (!c) return null;
  const e = ui.startErr[c.Id];
  if (e !== undefined) {
    const m = PORT_ERR.exec(e);
    if (m && PORT_WORDS.test(e)) {
      const port = Number(m[1] || m[2]);
      const holder = ui.containers.find((x) => x.Id !== c.Id && x.State === 'running' && (x.Ports || []).some((p) => Number(p.PublicPort) === port)) || null;
      return { kind: 'port', port, holder, quote: e, from: `from the engine, when it tried to start ${cname(c)}`, short: `port ${port} is in use` };
    }
    return { kind: 'other', quote: e, from: 'from the engine, when it tried to start it', short: '' };
  }
  const w = ui.why.get(c.Id);
  const lines = w && Array.isArray(w.lines) ? w.lines.map((l) => String(l)) : null;
  if (!lines) return null;
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    for (const re of NEEDS_VAR) {
      const m = re.exec(l);
      if (!m) continue;
      const name = m[1];
      return { kind: 'env', name, alts: varsIn(l).filter((v) => v !== name), quote: quoteOf(lines, i - 1, i + 1), short: `needs ${name}` };
    }
    if (!LISTS_VARS.test(l)) continue;
    const listed = [];
    for (let j = i + 1; j < lines.length; j++) { const m = LISTED_VAR.exec(lines[j]); if (!m) break; listed.push(m[1]); }
    if (listed.length) return { kind: 'env', name: listed[0], alts: listed.slice(1), quote: quoteOf(lines, i - 1, i + listed.length), short: `needs ${listed[0]}` };
  }
  const p = lines.findIndex((l) => PRIVILEGED.test(l));
  if (p >= 0) {
    const near = lines.slice(Math.max(0, p - 1), p + 2).filter((l) => PRIVILEGED.test(l) || ERRORISH.test(l)).map((l) => l.trim());
    return { kind: 'privileged', quote: near.length ? near.join('\n') : lines[p].trim(), short: 'needs privileged mode' };
  }
  let e2 = -1;
  for (let i = lines.length - 1; i >= 0; i--) if (ERRORISH.test(lines[i])) { e2 = i; break; }
  if (e2 >= 0) return { kind: 'other', quote: quoteOf(lines, e2 - 1, e2), from: "the last error lines in the container's log", short: '' };
  return { kind: 'other', quote: quoteOf(lines, lines.length - 2, lines.length - 1), from: "the last lines in the container's log", short: '' };
}

// The page core's "lastlogs": the lines of this stop, what they teach the Run form, the open page and the tip.
function whyEvent(e) {
  const w = ui.why.get(e.id);
  ui.why.set(e.id, { at: w ? w.at : null, lines: Array.isArray(e.lines) ? e.lines.map((l) => String(l)) : [] });
  const c = ui.containers.find((x) => x.Id === e.id);
  const r = c ? stopReason(c) : null;
  if (r && r.kind === 'env') needLearn(c.Image, r.name);
  if (ui.detail && ui.detail.id === e.id) render();
  runTipFailed(e.id);
}

const fixBtn = (label, a, kind) => btn(esc(label), a, kind);
function fixAlt(label, note, env, busy) {
  return `<div class="fixalt"><button class="link" data-fixalt="${esc(JSON.stringify(env))}"${busy ? ' disabled' : ''}>${esc(label)}</button> <span class="muted">${note}</span></div>`;
}

function fixPanel(c) {
  const d = ui.detail;
  if (!d || !c) return '';
  if (c.State === 'running' || c.State === 'paused') {
    const f = ui.fixed;
    if (f && f.id === c.Id && Date.now() < f.until) {
      return `<div class="fixed" role="status">${icon('check')} Started with <span class="mono">${esc(f.name)}</span> set</div>`;
    }
    return '';
  }
  if (!quickFail(c)) return '';
  askWhy(c);
  const r = stopReason(c);
  if (!r) return '';
  const name = cname(c);
  // The quoted words are the container's or the engine's: escaped, so they show as text, never as markup.
  const quote = r.quote ? `<div class="fixquote mono">${esc(r.quote)}</div><div class="fixfrom muted">${esc(r.from || "from the container's log")}</div>` : '';
  const logLink = '<button class="link" data-fixlog>Show full log</button>';
  let title = '', body = '';
  if (r.kind === 'env') {
    const v = r.name, secret = secretish(v), busy = !!(d.fixing && d.fixing.name === v);
    const value = d.fixVal && d.fixVal.name === v ? d.fixVal.v : '';
    const ok = value !== '' && (!wantsStrong(v) || strong(value));
    title = secret ? `${imageApp(c.Image)} needs ${v.includes('ADMIN') ? 'an admin password' : 'a password'} to start` : `${name} needs ${v} to start`;
    const save = busy ? `<button class="btn sm primary" data-fixsave disabled>${icon('spinner', 'spin')} Starting…</button>`
      : `<button class="btn sm primary" data-fixsave${ok ? '' : ' disabled'}>Save and start</button>`;
    body = `<div class="fixrow"><label class="mono" for="fixval">${esc(v)}</label>` +
      `<input id="fixval" class="fixval" data-fixname="${esc(v)}" value="${esc(value)}" placeholder="${secret ? 'Type one, or generate it' : 'Its value'}" autocomplete="off" spellcheck="false"${busy ? ' disabled' : ''}>` +
      (secret ? `<button class="btn sm" data-fixgen${busy ? ' disabled' : ''}>Generate</button>` : '') + save + '</div>';
    if (wantsStrong(v)) body += `<div class="fixhint${strong(value) ? ' good' : ''}">Upper and lower case, a digit and a symbol, 8 or more</div>`;
    if (v === 'OPENSEARCH_INITIAL_ADMIN_PASSWORD') {
      body += fixAlt('Or turn security off for local use', 'sets <span class="mono">DISABLE_SECURITY_PLUGIN=true</span>, so it runs without a login or TLS.',
        ['DISABLE_SECURITY_PLUGIN=true', 'DISABLE_INSTALL_DEMO_CONFIG=true', 'discovery.type=single-node'], busy);
    } else {
      for (const a of r.alts || []) {
        if (a.includes('RANDOM')) body += fixAlt('Or let it pick a random password', `sets <span class="mono">${esc(a)}</span>; it prints the password once in its log.`, [a + '=yes'], busy);
        else if (a.includes('ALLOW_EMPTY')) body += fixAlt('Or allow an empty password', `sets <span class="mono">${esc(a)}</span>, for local use only.`, [a + '=yes'], busy);
      }
    }
    body = quote + body + `<div class="fixfoot"><span class="muted">Saved in this container's environment. Zarv doesn't keep a copy.</span> ${logLink}</div>`;
  } else if (r.kind === 'privileged') {
    title = 'This image needs privileged mode';
    if (String(c.Image || '').includes('kindest/node')) {
      body = quote + `<p><b>kindest/node</b> is the node image of kind, a tool that runs Kubernetes in Docker. kind starts it for you, with privileged mode and the settings it needs. Started on its own, it stops at this <span class="mono">mount</span>.</p>` +
        `<p>For Kubernetes on this ${HOST}, Zarv has its own. It's the switch under Kubernetes in the sidebar.</p>` +
        `<div class="fixfoot">${fixBtn("Use Zarv's Kubernetes", 'data-fixk8s', 'primary')} ${logLink}</div>`;
    } else {
      body = quote + `<p>It asks to change the Linux VM itself, which Run doesn't allow. If you trust <b>${esc(c.Image || '')}</b>, start it yourself with <span class="mono">docker run --privileged</span>.</p>` +
        `<div class="fixfoot">${logLink}</div>`;
    }
  } else if (r.kind === 'port') {
    title = `Port ${r.port} is already in use on this ${HOST}`;
    const h = r.holder, hn = h ? cname(h) : '';
    body = quote + (h ? `<p><b>${esc(hn)}</b> has it. Give ${esc(name)} another port on this ${HOST}, or stop ${esc(hn)} first.</p>`
      : `<p>Something else on this ${HOST} has it. Give ${esc(name)} another port.</p>`) +
      `<div class="fixfoot">${fixBtn('Use another port', 'data-fixports', 'primary')}${h ? ' ' + fixBtn('Stop ' + hn, `data-c="stop" data-id="${esc(h.Id)}"`) : ''}</div>`;
  } else {
    const secs = c.ZarvFinishedAt && c.ZarvStartedAt ? Math.max(1, Math.round(c.ZarvFinishedAt - c.ZarvStartedAt)) : 0;
    title = secs === 1 ? `${name} stopped after 1 second` : secs ? `${name} stopped after ${secs} seconds` : `${name} didn't start`;
    body = (r.quote ? quote : "<p>It wrote nothing to its log.</p>") + `<div class="fixfoot">${logLink}</div>`;
  }
  return `<div class="fix" role="alert" data-key="fix-${esc(r.kind)}">${icon('warning', 'fixico')}<div class="fixbody"><b class="fixtitle">${esc(title)}</b>${body}</div></div>`;
}
function fixSave(settings) {
  const d = ui.detail, c = detailC();
  const env = d && d.info && d.info.Config && d.info.Config.Env;
  if (!c || !Array.isArray(env) || !settings.length) return;
  const names = new Set(settings.map((s) => s.split('=')[0]));
  const fix = { name: settings[0].split('=')[0], want: settings[0], at: c.ZarvFinishedAt, started: false };
  d.fixing = fix;
  send('env', { id: c.Id, value: env.filter((s) => !names.has(String(s).split('=')[0])).concat(settings) });
  setTimeout(() => { if (ui.detail === d && d.fixing === fix && !fix.started) { d.fixing = null; render(); } }, FIX_WAIT);
  render();
}

// The open page's inspect answer: the engine has taken the setting, so the container can start.
function fixTake(d, info) {
  const f = d && d.fixing;
  if (!f || f.started || !info) return;
  const env = (info.Config && info.Config.Env) || [];
  // The exact setting, not just its name: an old answer holding the variable empty must not start it early.
  if (!Array.isArray(env) || !env.includes(f.want)) return;
  f.started = true;
  if (!(info.State && info.State.Running)) send('container', { action: 'start', id: d.id });
}

function fixWatch() {
  const d = ui.detail, c = detailC();
  if (d && c && d.fixing) {
    if (c.State === 'running') {
      ui.fixed = { id: c.Id, name: d.fixing.name, until: Date.now() + FIXED_MS };
      d.fixing = null; d.fixVal = null;
      setTimeout(() => { if (ui.detail && ui.detail.id === c.Id) render(); }, FIXED_MS + 100);
    } else if (c.ZarvFinishedAt && c.ZarvFinishedAt !== d.fixing.at && d.fixing.started) {
      d.fixing = null;
    }
  }
  for (const x of ui.containers) if (x.State === 'running') delete ui.startErr[x.Id];
  runWatchCheck();
  const tip = document.querySelector('.run-tip');
  if (tip && !tip.classList.contains('fail')) {
    const t = ui.containers.find((x) => x.Id === tip.dataset.id);
    if (t && quickFail(t)) { askWhy(t); runTipFailed(t.Id); }
  }
}

function fixInput(i) {
  const d = ui.detail, v = i.dataset.fixname;
  d.fixVal = { name: v, v: i.value };
  const ok = i.value !== '' && (!wantsStrong(v) || strong(i.value));
  const s = document.querySelector('#content .fix [data-fixsave]');
  if (s && !(d.fixing && d.fixing.name === v)) s.disabled = !ok;
  const h = document.querySelector('#content .fix .fixhint');
  if (h) h.classList.toggle('good', strong(i.value));
}
$('content').addEventListener('input', (e) => { if (ui.detail && e.target.classList.contains('fixval')) fixInput(e.target); });
$('content').addEventListener('keydown', (e) => {
  if (!ui.detail || e.key !== 'Enter' || !e.target.classList.contains('fixval')) return;
  const s = document.querySelector('#content .fix [data-fixsave]');
  if (s && !s.disabled) s.click();
});
$('content').addEventListener('click', (e) => {
  const d = ui.detail;
  if (!d) return;
  const t = e.target.closest('.fix [data-fixsave], .fix [data-fixgen], .fix [data-fixalt], .fix [data-fixlog], .fix [data-fixk8s], .fix [data-fixports]');
  if (!t || t.disabled) return;
  const s = t.dataset, field = document.querySelector('#content .fix .fixval');
  if (s.fixlog !== undefined) return setTab('logs');
  if (s.fixk8s !== undefined) { closeDetail(true); return show('pods'); }
  if (s.fixports !== undefined) return openPorts(d.id);
  if (s.fixgen !== undefined) { if (!field) return; field.value = genPassword(); fixInput(field); return field.focus(); }
  if (s.fixalt !== undefined) { let env = []; try { env = JSON.parse(s.fixalt); } catch (_) { return; } return fixSave(env); }
  if (s.fixsave !== undefined && field && field.value) {
    const c = detailC(), v = field.dataset.fixname;
    if (c) needLearn(c.Image, v);
    fixSave([v + '=' + field.value]);
  }
});
registerRunParts({ stopReason });
registerDetailParts({ fixPanel, fixTake });
