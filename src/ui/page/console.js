// The container page's Terminal tab (a console that runs each line through `sh -c`, remembering the
// folder), its Files tab, and the environment editor on the Overview.
import { $, ago, btn, cname, esc, icon, longLived, render, send, setText, size, stripAnsi, toast, ui } from './core.js';
import { alertBox } from './runflow.js';
export { TERMBOX, termReset, termFocus, termPrompt, probePrompt, termBar, finishExec, browse, selectFile, filesIn,
  filesView, envSection, envInput, envRestore, envAction };
const PS1_MARK = '\x1e', PS1_SEP = '\x1f';
const TERMBOX = longLived('termbox console');
TERMBOX.innerHTML = '<div class="blocks"></div><form class="prompt"><span class="ps1"></span><input class="termin" spellcheck="false" autocomplete="off" autocapitalize="off" aria-label="Command to run in the container"></form>';
const termBlocks = TERMBOX.querySelector('.blocks'), termIn = TERMBOX.querySelector('.termin');

function termReset() { termBlocks.replaceChildren(); termIn.value = ''; }
function termFocus() { setTimeout(() => { if (TERMBOX.isConnected) termIn.focus(); }, 0); }

function ps1() {
  const d = ui.detail, cfg = (d.info && d.info.Config) || {}, t = d.term;
  const user = t.user || String(cfg.User || '').split(':')[0] || 'root';
  const host = t.host || cfg.Hostname || String(d.id).slice(0, 12);
  const dir = t.cwd || cfg.WorkingDir || '/';
  return `${user}@${host}:${dir}${user === 'root' || user === '0' ? '#' : '$'} `;
}
function termPrompt() { if (ui.detail) setText(TERMBOX.querySelector('.prompt .ps1'), ps1()); }
const sq = (s) => "'" + String(s).replace(/'/g, "'\\''") + "'";
function wrapped(cmd) {
  const t = ui.detail.term;
  return (t.cwd ? `cd -- ${sq(t.cwd)} 2>/dev/null\n` : '') + cmd + '\n' +
    `__zarv=$?; printf '\\n\\036%s\\037%s\\037%s' "$(id -un 2>/dev/null || whoami 2>/dev/null)" "$(hostname 2>/dev/null || cat /etc/hostname 2>/dev/null)" "$PWD"; exit $__zarv`;
}
function probePrompt() {
  const d = ui.detail;
  if (d.term.probed) return;
  d.term.probed = wrapped(':');
  send('exec', { id: d.id, path: d.term.probed });
}

function termBar(c) {
  if (c.State !== 'running') return '<p class="muted termnote">Start the container to run commands in it.</p>';
  return `<div class="termbar row"><span class="muted">Runs each command with <span class="mono">sh -c</span> in ${esc(cname(c))}; <span class="mono">cd</span> carries over. ↑ and ↓ go through earlier commands.</span><span class="spacer"></span>${btn('Open in Terminal', 'data-term', 'primary')}</div>`;
}

function termRun(text) {
  const d = ui.detail;
  text = text.trim();
  if (!text) return;
  if (text === 'clear') { termBlocks.replaceChildren(); termIn.value = ''; return; }
  d.term.history.push(text);
  d.term.at = d.term.history.length;
  const b = document.createElement('div');
  b.className = 'block pending';
  b.innerHTML = '<div class="cmdline"><span class="ps1"></span><span class="cmd"></span></div><div class="out muted">running…</div>';
  b.querySelector('.ps1').textContent = ps1();
  b.querySelector('.cmd').textContent = text;
  termBlocks.appendChild(b);
  TERMBOX.scrollTop = TERMBOX.scrollHeight;
  send('exec', { id: d.id, path: wrapped(text) });
  termIn.value = '';
}
function finishExec(e) {
  const d = ui.detail;
  let out = String(e.output == null ? '' : e.output).replace(/\r\n/g, '\n');
  const m = out.lastIndexOf(PS1_MARK);
  if (m >= 0) {
    const [user, host, dir] = out.slice(m + 1).split(PS1_SEP).map((s) => (s || '').trim());
    Object.assign(d.term, { user: user || d.term.user, host: host || d.term.host, cwd: dir || d.term.cwd });
    out = out.slice(0, m).replace(/\n$/, '');
    termPrompt();
  }
  const b = termBlocks.querySelector('.block.pending');
  if (!b || e.cmd === d.term.probed) return;
  b.classList.remove('pending');
  const o = b.querySelector('.out');
  o.className = 'out';
  o.textContent = stripAnsi(out).replace(/\n$/, '');
  if (Number(e.code) !== 0) {
    const x = document.createElement('div');
    x.className = 'exit faint';
    x.textContent = `exit ${e.code}`;
    b.appendChild(x);
  }
  TERMBOX.scrollTop = TERMBOX.scrollHeight;
}
TERMBOX.querySelector('form').addEventListener('submit', (e) => { e.preventDefault(); if (ui.detail) termRun(termIn.value); });
termIn.addEventListener('keydown', (e) => {
  const d = ui.detail;
  if (!d || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
  e.preventDefault();
  const t = d.term;
  t.at = Math.max(0, Math.min(t.history.length, t.at + (e.key === 'ArrowUp' ? -1 : 1)));
  termIn.value = t.history[t.at] || '';
});
TERMBOX.addEventListener('click', () => { if (String(window.getSelection()) === '') termIn.focus(); });

// Files.
function browse(path) {
  const d = ui.detail, f = d.files;
  Object.assign(f, { path, loading: true, selected: null, preview: null });
  send('files', { name: d.name, path });
  render();
}
function selectFile(path) {
  const f = ui.detail.files;
  f.selected = path;
  f.preview = null;
  send('preview', { name: ui.detail.name, path });
  render();
}
function filesIn(e) {
  const f = ui.detail.files;
  Object.assign(f, { path: e.path, entries: Array.isArray(e.entries) ? e.entries : [], error: e.error, loading: false });
  render();
}
const childPath = (dir, name) => dir.replace(/\/$/, '') + '/' + name;
function filesView(c, d) {
  const f = d.files;
  const parts = f.path.split('/').filter(Boolean);
  let crumbs = `<button class="link" data-fdir="/">${esc(d.name)}</button>`;
  parts.forEach((p, i) => { crumbs += `/<button class="link" data-fdir="${esc('/' + parts.slice(0, i + 1).join('/'))}">${esc(p)}</button>`; });
  let list;
  if (f.error) list = `<p class="muted ferror">${esc(f.error)}</p>`;
  else if (f.entries === null) list = '<p class="muted">Loading…</p>';
  else if (!f.entries.length) list = '<p class="muted">This folder is empty.</p>';
  else {
    list = '<table class="list files"><thead><tr><th>Name</th><th class="num">Size</th><th>Modified</th></tr></thead><tbody>' + f.entries.map((x) => {
      const p = childPath(f.path, x.name);
      const act = x.dir ? `data-fdir="${esc(p)}"` : `data-ffile="${esc(p)}"`;
      return `<tr class="frow${f.selected === p ? ' sel' : ''}" ${act} data-key="f:${esc(p)}"><td>${icon(x.dir ? 'folder' : 'file', x.dir ? 'dir' : '')} <span class="fname">${esc(x.name)}</span>${x.link ? ' <span class="muted">↪</span>' : ''}</td>` +
        `<td class="num">${x.dir ? '—' : esc(size(x.size))}</td><td class="muted">${x.mtime ? esc(ago(x.mtime)) : ''}</td></tr>`;
    }).join('') + '</tbody></table>';
  }
  let pane = '';
  if (f.selected) {
    const p = f.preview;
    let body = 'Loading…';
    if (p && p.error !== undefined) body = `<span class="errt">${esc(p.error)}</span>`;
    else if (p && p.binary) body = 'This file is binary or larger than 256 KB. Use Show in Finder to open it.';
    else if (p) body = esc(p.text);
    pane = `<div class="fpane"><div class="row fpbar"><span class="mono cut">${esc(f.selected)}</span><span class="spacer"></span>${btn('Save to Downloads', 'data-fsave')}</div><pre class="console fprev">${body}</pre></div>`;
  }
  return `<div class="fbar row"><span class="mono crumbs">${crumbs}</span><span class="spacer"></span>${btn('Show in Finder', 'data-freveal')}</div>` +
    `<div class="fcols${f.selected ? ' two' : ''}"><div class="flist">${list}</div>${pane}</div>`;
}

// The environment editor.
const envVars = (info) => ((info && info.Config && info.Config.Env) || []).map(String);
function splitVar(s) { const i = s.indexOf('='); return i < 0 ? [s, ''] : [s.slice(0, i), s.slice(i + 1)]; }
function envSection(info, d) {
  if (d.env) return envEditor(d);
  const vars = envVars(info);
  const head = vars.length ? `${vars.length} variable${vars.length === 1 ? '' : 's'}` : 'None';
  return `<div class="envhead">${head} <button class="link" data-env="open">${vars.length ? 'Edit' : 'Add'}</button></div>` +
    vars.map((v) => `<div class="mono envline">${esc(v)}</div>`).join('');
}
const newRow = () => ({ k: '', v: '' });
function envOpen() {
  const d = ui.detail;
  d.env = envVars(d.info).map((s) => { const [k, v] = splitVar(s); return { k, v, ok: k, ov: v, del: false }; });
  d.env.push(newRow());
  render();
  const names = document.querySelectorAll('.envrow .ek');
  if (names.length) names[names.length - 1].focus();
}
function rowLook(r) {
  if (r.del) return ' gone';
  if (r.ok === undefined) return r.k || r.v ? ' added' : '';
  return r.k !== r.ok || r.v !== r.ov ? ' changed' : '';
}
function envChanges(rows) {
  const added = [], removed = [], changed = [];
  for (const r of rows) {
    if (r.ok === undefined) { if (r.k && !r.del) added.push(r); continue; }
    if (r.del || !r.k) removed.push(r);
    else if (r.k !== r.ok || r.v !== r.ov) changed.push(r);
  }
  return { added, removed, changed, n: added.length + removed.length + changed.length };
}
function envNote(rows) {
  const c = envChanges(rows);
  if (!c.n) return 'No changes';
  const bits = [[c.added, 'added'], [c.changed, 'changed'], [c.removed, 'removed']].filter(([l]) => l.length).map(([l, w]) => `${l.length} ${w}`);
  return `<b>${c.n} change${c.n === 1 ? '' : 's'}</b> · ${bits.join(', ')}`;
}
function envEditor(d) {
  const last = d.env.length - 1;
  const rows = d.env.map((r, i) => {
    const dis = r.del ? ' disabled' : '';
    const btnHtml = i === last && r.ok === undefined && !r.k && !r.v ? '' : r.del ? `<button class="link" data-env="row" data-i="${i}" title="Keep">Undo</button>` : `<button class="ibtn quiet" data-env="row" data-i="${i}" title="Remove" aria-label="Remove">×</button>`;
    return `<div class="envrow${rowLook(r)}" data-i="${i}" data-key="env:${i}"><input class="ek mono" placeholder="NAME" aria-label="Name" value="${esc(r.k)}"${dis}><input class="ev mono" placeholder="value" aria-label="Value" value="${esc(r.v)}"${dis}>${btnHtml}</div>`;
  }).join('');
  return `<div class="enveditor">${rows}<div class="envfoot row"><span class="muted">Paste NAME=value lines, or a .env file, into a name.</span><span class="envnote">${envNote(d.env)}</span><span class="spacer"></span>${btn('Cancel', 'data-env="cancel"')}${btn('Apply…', 'data-env="apply"', 'primary')}</div></div>`;
}
function envInput(el) {
  const d = ui.detail, rowEl = el.closest('.envrow'), i = Number(rowEl.dataset.i), r = d.env[i];
  if (!r) return;
  if (el.classList.contains('ek')) r.k = el.value; else r.v = el.value;
  if (i === d.env.length - 1 && (r.k || r.v)) {
    d.env.push(newRow());
    return render();
  }
  rowEl.className = 'envrow' + rowLook(r);
  const note = document.querySelector('.envnote');
  if (note) note.innerHTML = envNote(d.env);
}
// Puts the focus and caret back after a redraw of the open editor.
let envFocus = null;
document.addEventListener('focusin', (e) => {
  const row = e.target.closest && e.target.closest('.envrow');
  envFocus = row ? { i: row.dataset.i, cls: e.target.classList.contains('ek') ? 'ek' : 'ev' } : null;
});
function envRestore() {
  const d = ui.detail;
  document.querySelectorAll('.envrow').forEach((row) => {
    const r = d.env[Number(row.dataset.i)];
    if (!r) return;
    for (const [cls, key] of [['ek', 'k'], ['ev', 'v']]) { const inp = row.querySelector('.' + cls); if (inp && inp.value !== r[key]) inp.value = r[key]; }
  });
  if (!envFocus) return;
  const a = document.activeElement;
  const inp = document.querySelector(`.envrow[data-i="${envFocus.i}"] .${envFocus.cls}`);
  if (inp && a !== inp && (!a || a === document.body)) { const at = inp.value.length; inp.focus(); inp.setSelectionRange(at, at); }
}
function envPaste(e) {
  const el = e.target;
  if (!el.classList || !el.classList.contains('ek')) return;
  const text = (e.clipboardData || window.clipboardData).getData('text');
  if (!/[\n=]/.test(text)) return;
  e.preventDefault();
  const d = ui.detail;
  for (let line of text.split('\n')) {
    line = line.replace(/\r$/, '').trim();
    if (!line || line.startsWith('#')) continue;
    line = line.replace(/^export\s+/, '');
    let [k, v] = splitVar(line);
    const q = /^(["'])(.*)\1$/.exec(v);
    if (q) v = q[2];
    const same = d.env.find((r) => !r.del && r.k === k);
    if (same) same.v = v;
    else d.env.splice(d.env.length - 1, 0, { k, v });
  }
  render();
}
$('content').addEventListener('paste', (e) => { if (ui.detail && ui.detail.env) envPaste(e); });

function envAction(what, t) {
  const d = ui.detail;
  if (what === 'open') return envOpen();
  if (what === 'cancel') { d.env = null; return render(); }
  if (what === 'row') {
    const i = Number(t.dataset.i), r = d.env[i];
    if (r.ok === undefined) d.env.splice(i, 1); else r.del = !r.del;
    return render();
  }
  if (what === 'apply') return envApply();
}
function envApply() {
  const d = ui.detail, rows = d.env, c = envChanges(rows);
  if (!c.n) { d.env = null; return render(); }
  const bad = rows.find((r) => r.k && !r.del && /[\s=]/.test(r.k));
  if (bad) return toast('error', `"${bad.k}" can't be a name: names have no spaces or "=".`);
  const info = d.info || {}, running = !!(info.State && info.State.Running);
  const name = String(info.Name || d.name).replace(/^\//, '');
  const lines = [
    ...c.changed.map((r) => `<div class="chg">~ ${esc(r.k)}=${esc(r.v)} (was ${r.k !== r.ok ? esc(r.ok) + '=' : ''}${esc(r.ov)})</div>`),
    ...c.added.map((r) => `<div class="add">+ ${esc(r.k)}=${esc(r.v)}</div>`),
    ...c.removed.map((r) => `<div class="rem">- ${esc(r.ok)}=${esc(r.ov)}</div>`),
  ].join('');
  const project = ((info.Config && info.Config.Labels) || {})['com.docker.compose.project'];
  const notes = `<p><b>Kept:</b> the container itself, its files, image, ports, volumes, network and restart policy.</p>` +
    `<p${running ? ' class="warnt"' : ''}>${running ? 'It restarts, so open connections drop.' : 'It takes effect when it next starts.'}</p>` +
    (project ? `<p class="warnt">Compose project ${esc(project)} made it: <span class="mono">docker compose up</span> puts back what the compose file says, so change it there too.</p>` : '');
  const title = running ? `Restart ${esc(name)} with the new environment?` : `Save ${esc(name)}'s new environment?`;
  const go = () => {
    const value = rows.filter((r) => r.k && !r.del).map((r) => `${r.k}=${r.v}`);
    send('env', { id: d.id, value });
    d.env = null;
    render();
  };
  alertBox('info', title, `<div class="envdiff mono">${lines}</div>${notes}`, [['Back to editing', null, ''], [running ? 'Restart' : 'Save', go, 'primary', true]]);
}
