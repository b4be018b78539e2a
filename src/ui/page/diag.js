// The diagnostics region: Settings → Diagnostics (crash reports, reports, crashes, the live log), the crash
// card, an error's Details dialog and the Copy of an error notice.
import { alertIco, btn, copyBtn, esc, icon, morph, registerParts, send, toast, ui } from './core.js';
import { prefs, setPref } from './prefs.js';
import { show } from './lists.js';
import { dialog } from './runflow.js';
import { registerPane, renderSettings, seg, srow } from './settings.js';
export { registerCrashRedraw, diagOpen, diagPane, diagDrawn, diagEvent, crashCard, detailsDialog, diagCopy };
const DG_PART = { ui: 'Window', daemon: 'Engine', cli: 'CLI' };
const DG_WHO = { ui: 'The window', daemon: 'The engine', cli: 'A zarv command' };
const dg = { part: '', level: '', find: '', op: '', follow: true, lines: null, shown: '', crashes: null, open: new Set(), sending: new Set(), sent: '', copyOp: '', copyText: '' };
const diag = dg;
let rp = null, dt = null;
ui.crash = null;

function dgDate(t) { return new Date(String(t || '').replace(/(\.\d{3})\d+/, '$1')); }
const pad2 = (n) => String(n).padStart(2, '0');
function dgTime(t) {
  const d = dgDate(t);
  if (isNaN(d)) return String(t || '');
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}
function dgWhen(t, sentence) {
  const d = dgDate(t);
  if (isNaN(d)) return String(t || '');
  const hm = `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  const day = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((day(new Date()) - day(d)) / 86400000);
  const date = `${d.getDate()} ${d.toLocaleString('en', { month: 'short' })}`;
  if (sentence) return days === 0 ? `today at ${hm}` : days === 1 ? `yesterday at ${hm}` : `on ${date} at ${hm}`;
  return days === 0 ? `Today ${hm}` : days === 1 ? `Yesterday ${hm}` : `${date} ${hm}`;
}
const dgLabel = (p) => DG_PART[p] || String(p || '');
function dgFields(l) {
  const f = l.fields && typeof l.fields === 'object' ? l.fields : {};
  return Object.entries(f).map(([k, v]) => ' ' + k + '=' + (typeof v === 'string' && v !== '' && !/\s/.test(v) ? v : JSON.stringify(v))).join('');
}
const dgText = (l) => String(l.msg == null ? '' : l.msg) + dgFields(l);
function dgPlain(l) { return `${dgTime(l.time)} ${String(l.level || '').toUpperCase().padEnd(5)} ${dgLabel(l.part).padEnd(6)} ${dgText(l)}`; }
function dgMark(text, find) {
  if (!find) return esc(text);
  const low = text.toLowerCase(), f = find.toLowerCase();
  let out = '', i = 0, j;
  while ((j = low.indexOf(f, i)) >= 0) { out += esc(text.slice(i, j)) + `<mark>${esc(text.slice(j, j + f.length))}</mark>`; i = j + f.length; }
  return out + esc(text.slice(i));
}
function dgRow(l, find) {
  const lv = ['error', 'warn', 'info', 'debug'].includes(l.level) ? l.level : 'info';
  return `<div class="dgrow ${lv}${lv === 'error' ? ' hit' : ''}"><span>${esc(dgTime(l.time))}</span><span class="lv">${esc(String(l.level || '').toUpperCase())}</span><span class="pt">${esc(dgLabel(l.part))}</span><span class="m">${dgMark(dgText(l), find)}</span></div>`;
}
function dgVisible() {
  let ls = dg.lines || [];
  if (dg.level === 'error') ls = ls.filter((l) => l.level === 'error');
  else if (dg.level === 'info') ls = ls.filter((l) => l.level !== 'debug');
  if (dg.find) { const f = dg.find.toLowerCase(); ls = ls.filter((l) => dgText(l).toLowerCase().includes(f)); }
  return ls;
}
function dgFetch() { send('diaglogs', { name: dg.part, id: dg.op, value: { errors: dg.level === 'warn' || dg.level === 'error', n: 500 } }); }
function diagOpen() { dg.lines = null; dg.shown = ''; send('diagcrashes'); dgFetch(); }
const diagShowing = () => ui.view === 'settings' && prefs.tab === 'diagnostics';
setInterval(() => { if (diagShowing() && dg.follow && !document.hidden) dgFetch(); }, 2000);

function dgLogHtml() {
  if (dg.lines == null) return '<div class="dgempty">Reading the log…</div>';
  const vis = dgVisible();
  if (!vis.length) return `<div class="dgempty">${dg.find || dg.level || dg.part || dg.op ? 'No lines match.' : 'Nothing logged yet.'}</div>`;
  return vis.map((l) => dgRow(l, dg.find)).join('');
}
function crashRows() {
  if (dg.crashes == null) return '<p class="muted">Looking for crash reports…</p>';
  if (!dg.crashes.length) return '<p class="muted">No crashes. Zarv keeps a report here if one of its parts ever stops unexpectedly.</p>';
  return dg.crashes.map((c) => {
    const open = dg.open.has(c.name);
    const status = c.sent ? `<span class="pill">Sent</span>${c.id ? ` <span class="mono">${esc(c.id)}</span>${copyBtn(c.id, 'ID')}` : ''}`
      : dg.sending.has(c.name) || c.sending ? '<span class="pill">Sending…</span>' : `<span class="pill">Not sent</span>${btn('Send', `data-dgsend="${esc(c.name)}"`)}`;
    return `<div class="crow" data-dgcrash="${esc(c.name)}" data-key="cr:${esc(c.name)}"><span>${open ? '▾' : '▸'}</span><span>${esc(dgWhen(c.time))}</span><span>${esc(dgLabel(c.part))}</span>` +
      `<span class="m" title="${esc((c.message || '') + (c.location ? '\n' + c.location : ''))}">${esc(c.message || '(no message)')}</span><span class="st">${status}</span></div>` +
      (open ? `<pre class="ctext">${esc(c.text || '')}</pre>` : '');
  }).join('');
}
function diagPane() {
  const vis = dgVisible();
  const count = dg.lines == null ? '' : `${vis.length} ${vis.length === 1 ? 'line' : 'lines'}`;
  const parts = [['', 'All'], ['ui', 'Window'], ['daemon', 'Engine'], ['cli', 'CLI']];
  const levels = [['', 'All levels'], ['error', 'Errors'], ['warn', 'Warnings and errors'], ['info', 'Info and up']];
  let html = '<section class="dgpane"><h2>Diagnostics</h2>';
  html += srow('Send crash reports automatically', "When part of Zarv crashes, the stack trace and the last 200 log lines before it go to Zarv Cloud, with Zarv's and the system's versions, the computer's model and a random ID for this install. Never your Zarv Cloud account, and nothing from inside your containers. Your home folder, image and container names, tokens and passwords are taken out.",
    seg([['false', 'Off'], ['true', 'On']], (v) => (v === 'true') === (prefs.crashReports === true), 'data-dgauto'));
  html += srow('Diagnostics report', dg.sent ? `Sent. Quote <span class="mono">${esc(dg.sent)}</span> if you write to us.${copyBtn(dg.sent, 'ID')}` : 'Logs, versions and state in one redacted text file.',
    `<div class="row">${btn('Create report…', 'data-dgreport="save"')}${btn('Send to Zarv', 'data-dgreport="send"')}</div>`);
  html += `<h3>Crashes</h3><div class="crashes">${crashRows()}</div>`;
  html += `<h3>Log</h3><div class="row dgbar"><div class="seg">${parts.map(([v, l]) => `<button data-dgpart="${v}" aria-pressed="${dg.part === v}">${l}</button>`).join('')}</div>` +
    `<select data-dglevel aria-label="Level">${levels.map(([v, l]) => `<option value="${v}"${dg.level === v ? ' selected' : ''}>${l}</option>`).join('')}</select>` +
    `<input class="logfilter" data-dgfind placeholder="Find in logs" value="${esc(dg.find)}">` +
    (dg.op ? `<span class="chip">Action <span class="mono">${esc(dg.op)}</span><button class="ibtn quiet tiny" data-dgop aria-label="Clear the action">${icon('x')}</button></span>` : '') +
    `<label><input type="checkbox" data-dgfollow${dg.follow ? ' checked' : ''}> Follow</label>${btn('Open logs folder', 'data-dgfolder')}</div>` +
    `<div class="dglog" data-key="dglog">${dgLogHtml()}</div>` +
    `<div class="dgfoot muted"><span class="dglive${dg.follow ? ' on' : ''}"></span>${dg.follow ? 'Live' : 'Paused'} · <span class="dgcount">${count}</span> · the newest 500 · up to 15 MB a part is kept</div></section>`;
  return html;
}
function diagDrawn() {
  const log = document.querySelector('.dglog');
  if (log && dg.follow) log.scrollTop = log.scrollHeight;
}

function diagEvent(e) {
  if (e.type === 'diaglogs') {
    const lines = Array.isArray(e.lines) ? e.lines : [];
    if (dt && e.op === dt.op && e.part === '') { dt.lines = lines; drawDetails(); }
    if (dg.copyOp && e.op === dg.copyOp) {
      send('copy', { name: [dg.copyText].concat(lines.map(dgPlain)).join('\n') });
      dg.copyOp = ''; dg.copyText = '';
    }
    if (e.part === dg.part && e.op === dg.op) {
      dg.lines = lines;
      const vis = dgVisible();
      const key = `${vis.length}|${vis.length ? vis[vis.length - 1].time : ''}|${vis.length ? vis[0].time : ''}|${dg.find}`;
      if (key !== dg.shown) { dg.shown = key; renderSettings(); diagDrawn(); }
    }
  } else if (e.type === 'diagcrashes') {
    dg.crashes = Array.isArray(e.crashes) ? e.crashes : [];
    dg.crashes.forEach((c) => { if (c.sent) dg.sending.delete(c.name); });
    renderSettings();
  } else if (e.type === 'diagsendcrash') {
    dg.sending.delete(e.name);
    if (ui.crash && ui.crash.name === e.name) {
      if (e.error) { ui.crash.state = 'error'; ui.crash.error = e.error; } else { ui.crash.state = 'sent'; ui.crash.id = e.id; }
      crashRedraw();
    } else if (e.error) toast('error', "Couldn't send the crash report: " + e.error);
    send('diagcrashes');
  } else if (e.type === 'diagsend') {
    if (e.id) dg.sent = e.id;
    if (rp && rp.mode === 'send') { rp.state = e.error ? '' : 'sent'; rp.id = e.id || ''; rp.error = e.error || ''; drawReport(); }
    if (dt && dt.state === 'busy') { dt.state = e.error ? '' : 'sent'; dt.id = e.id || ''; dt.error = e.error || ''; drawDetails(); }
    renderSettings();
  } else if (e.type === 'diagreport') {
    if (rp && rp.mode === 'save') {
      if (e.error) { rp.state = ''; rp.error = e.error; drawReport(); } else closeReport();
    } else if (e.error) toast('error', "Couldn't save the report: " + e.error);
    if (!e.error) toast('ok', 'Saved the report to ' + e.path);
  } else if (e.type === 'lastcrash') {
    ui.crash = Object.assign({}, e, { state: '', error: '', always: false, hidden: false });
    crashRedraw();
  }
}

// The report dialog.
function reportDialog(mode) {
  rp = { mode, state: '', containers: false, id: '', error: '' };
  rp.d = dialog('<div class="dgdlg"></div>', 'dgwide');
  const close = rp.d.close;
  rp.d.close = () => { close(); rp = null; };
  drawReport();
  const b = rp.d.querySelector('[data-rpgo]');
  if (b) b.focus();
}
function closeReport() { if (rp) rp.d.close(); }
function drawReport() {
  if (!rp) return;
  const save = rp.mode === 'save', busy = rp.state === 'busy', sent = rp.state === 'sent';
  const dis = busy || sent ? ' disabled' : '';
  const item = (t, s) => `<li><b>${t}</b><span class="muted">${s}</span></li>`;
  const go = busy ? (save ? 'Saving…' : 'Sending…') : rp.error ? 'Try again' : save ? 'Save to Desktop' : 'Send';
  morph(rp.d.querySelector('.dgdlg'), `<h2>${save ? 'Create a diagnostics report' : 'Send a report to Zarv'}</h2>` +
    `<p>${save ? "One text file, redacted, saved to your Desktop and shown in Finder. Read it before you share it." : "We get the file below, redacted, and you get an ID to quote when you write to us. If you're signed in to Zarv Cloud, it says it's from you, so we can reply."}</p>` +
    `<ul class="rpitems">${item("Zarv's logs", "The last 300 lines from the window, the engine and zarv commands, and the engine's own output")}${item('Crash reports', "The 5 newest, and macOS's own crash reports for Zarv from the last 30 days")}${item('Zarv and this Mac', 'Versions, macOS, whether the engine runs, how many containers and images')}` +
    `<li><label><input type="checkbox" data-rpc${rp.containers ? ' checked' : ''}${dis}> <b>Container list</b></label><span class="muted">Names, images and status. Not their files, logs or environment.</span></li></ul>` +
    `<p class="muted">Your home folder's path, tokens, passwords and other secrets are blanked before anything is written.</p>` +
    (rp.error ? `<p class="err">${save ? "Couldn't save it" : "Couldn't send it"}: ${esc(rp.error)}</p>` : '') +
    (sent ? `<p>Report ID <span class="mono">${esc(rp.id)}</span> <button class="btn sm" data-rpcopy>Copy</button></p>` : '') +
    `<div class="btns"><span class="end">${sent ? '<button class="btn primary" data-rpclose>Done</button>' : `<button class="btn" data-rpclose>Cancel</button><button class="btn primary" data-rpgo${busy ? ' disabled' : ''}>${go}</button>`}</span></div>`);
}

// The crash card, drawn in the update card's slot.
// The crash card is drawn by the update's module, which runs after this one and registers its redraw here.
let crashRedraw = () => {};
function registerCrashRedraw(fn) { crashRedraw = fn; }
function crashCard() {
  const c = ui.crash;
  if (!c || c.hidden) return '';
  const title = c.part === 'cli' ? 'A zarv command crashed' : 'Zarv quit unexpectedly last time';
  const who = DG_WHO[c.part] || 'Part of Zarv';
  const more = Number(c.count) > 1 ? ` That's ${Number(c.count)} crashes since Zarv last opened.` : '';
  const first = `${who} stopped ${dgWhen(c.time, true)}.${more}`;
  let body, buttons;
  if (c.id || c.state === 'sent') {
    body = `<b>Report sent</b><p>Quote <span class="mono">${esc(c.id || '')}</span> if you write to us about this crash.</p>`;
    buttons = `${btn('Copy ID', 'data-crash="copy"')}${btn('Details', 'data-crash="details"')}`;
  } else if (c.sent || (c.crashReports && c.state !== 'error')) {
    body = `<p>${esc(first)} Crash reports are sent automatically, so this one goes to Zarv too.</p>`;
    buttons = btn('Details', 'data-crash="details"');
  } else {
    body = `<p>${esc(first)} A report helps us fix it: the stack trace and the last 200 log lines before it, with your home folder and tokens blanked.</p>` +
      (c.error ? `<p class="err">Couldn't send it: ${esc(c.error)}</p>` : '') +
      `<label class="always"><input type="checkbox" data-crashalways${c.always ? ' checked' : ''}> Always send crash reports</label>`;
    buttons = `${btn(c.state === 'busy' ? 'Sending…' : c.error ? 'Try again' : 'Send report', `data-crash="send"${c.state === 'busy' ? ' disabled' : ''}`, 'primary')}${btn('Not now', 'data-crash="close"')}${btn('Details', 'data-crash="details"')}`;
  }
  return `<div class="crashcard"><div class="row">${alertIco('error')}<b class="t">${esc(title)}</b><span class="spacer"></span><button class="ibtn quiet tiny" data-crash="close" aria-label="Close">${icon('x')}</button></div>${body}<div class="btns">${buttons}</div></div>`;
}
function crashCardAction(what) {
  const c = ui.crash;
  if (!c) return;
  if (what === 'close') c.hidden = true;
  else if (what === 'send') {
    if (c.always) setPref('crashReports', true);
    c.state = 'busy'; c.error = '';
    send('diagsendcrash', { name: c.name });
  } else if (what === 'copy') send('copy', { name: c.id || '' });
  else if (what === 'details') {
    c.hidden = true;
    dg.open.add(c.name);
    prefs.tab = 'diagnostics';
    setPref('tab', 'diagnostics');
    show('settings');
    diagOpen();
  }
  crashRedraw();
}

// Details of an error notice that carries an action id.
function detailsDialog(text, op) {
  const s = String(text == null ? '' : text), i = s.indexOf(': ');
  const why = i >= 0 ? s.slice(i + 2) : s;
  dt = { op, text: s, title: i >= 0 ? s.slice(0, i) : 'Something went wrong', why: why.charAt(0).toUpperCase() + why.slice(1), lines: null, state: '', id: '', error: '' };
  send('diaglogs', { name: '', id: op, value: { errors: false, n: 200 } });
  dt.d = dialog('<div class="dgdlg details"></div>', 'dgwide');
  const close = dt.d.close;
  dt.d.close = () => { close(); dt = null; };
  drawDetails();
}
function drawDetails() {
  if (!dt) return;
  const ls = dt.lines;
  let log;
  if (ls == null) log = '<p class="muted">Reading the log…</p>';
  else {
    const parts = [...new Set(ls.map((l) => dgLabel(l.part).toLowerCase()))];
    log = `<p class="muted">${ls.length} ${ls.length === 1 ? 'log line' : 'log lines'}${ls.length ? ' from the ' + esc(parts.join(' and ')) : ''}</p>` +
      (ls.length ? `<div class="dglog small">${ls.map((l) => dgRow(l, '')).join('')}</div>` : '<p class="muted">This action left no log lines.</p>');
  }
  const when = ls && ls.length ? esc(dgWhen(ls[0].time)) + ' · ' : '';
  const foot = dt.state === 'sent' ? `Sent as <span class="mono">${esc(dt.id)}</span> <button class="btn sm" data-dtcopyid>Copy ID</button>`
    : `<button class="btn sm" data-dtcopy>Copy</button><button class="btn sm" data-dtsend${dt.state === 'busy' ? ' disabled' : ''}>${dt.state === 'busy' ? 'Sending…' : 'Send report'}</button>`;
  morph(dt.d.querySelector('.dgdlg'), `<h2>${esc(dt.title)}</h2><p>${esc(dt.why)}</p><p class="muted">${when}Action <span class="mono">${esc(dt.op)}</span></p>${log}` +
    (dt.error ? `<p class="err">Couldn't send it: ${esc(dt.error)}</p>` : '') +
    `<div class="btns"><button class="link" data-dtshow>Show in Diagnostics</button><span class="end">${foot}<button class="btn" data-dtclose>Close</button></span></div>`);
}
function diagCopy(text, op) { dg.copyText = text; dg.copyOp = op; }
function showDiag(op) {
  dg.op = op || ''; dg.follow = false; dg.find = ''; dg.level = ''; dg.part = '';
  setPref('tab', 'diagnostics');
  show('settings');
  diagOpen();
}

function diagClick(e) {
  const t = e.target.closest('[data-dgauto], [data-dgreport], [data-dgsend], [data-dgcrash], [data-dgpart], [data-dgop], [data-dgfolder], [data-rpgo], [data-rpclose], [data-rpcopy], [data-crash], [data-dtcopy], [data-dtcopyid], [data-dtsend], [data-dtshow], [data-dtclose]');
  if (!t) return false;
  const d = t.dataset;
  if (d.dgauto !== undefined) setPref('crashReports', d.dgauto === 'true');
  else if (d.dgreport !== undefined) reportDialog(d.dgreport);
  else if (d.dgsend !== undefined) { dg.sending.add(d.dgsend); send('diagsendcrash', { name: d.dgsend }); renderSettings(); }
  else if (d.dgcrash !== undefined) {
    if (e.target.closest('button')) return true;
    if (dg.open.has(d.dgcrash)) dg.open.delete(d.dgcrash); else dg.open.add(d.dgcrash);
    renderSettings();
  } else if (d.dgpart !== undefined) { dg.part = d.dgpart; dg.lines = null; dg.shown = ''; renderSettings(); dgFetch(); }
  else if (d.dgop !== undefined) { dg.op = ''; dg.lines = null; dg.shown = ''; renderSettings(); dgFetch(); }
  else if (d.dgfolder !== undefined) send('diagfolder');
  else if (d.rpgo !== undefined) { rp.state = 'busy'; rp.error = ''; drawReport(); send(rp.mode === 'save' ? 'diagreport' : 'diagsend', { value: { containers: rp.containers } }); }
  else if (d.rpclose !== undefined) closeReport();
  else if (d.rpcopy !== undefined) send('copy', { name: rp.id });
  else if (d.crash !== undefined) crashCardAction(d.crash);
  else if (d.dtcopy !== undefined) send('copy', { name: [dt.text].concat((dt.lines || []).map(dgPlain)).join('\n') });
  else if (d.dtcopyid !== undefined) send('copy', { name: dt.id });
  else if (d.dtsend !== undefined) { dt.state = 'busy'; drawDetails(); send('diagsend', { value: { containers: false } }); }
  else if (d.dtshow !== undefined) { const op = dt.op; dt.d.close(); showDiag(op); }
  else if (d.dtclose !== undefined) dt.d.close();
  return true;
}
document.addEventListener('click', (e) => { diagClick(e); });
document.addEventListener('change', (e) => {
  const t = e.target;
  if (t.matches('[data-dglevel]')) { dg.level = t.value; dg.lines = null; dg.shown = ''; renderSettings(); dgFetch(); }
  else if (t.matches('[data-dgfollow]')) { dg.follow = t.checked; if (dg.follow) dgFetch(); renderSettings(); }
  else if (t.matches('[data-rpc]') && rp) rp.containers = t.checked;
  else if (t.matches('[data-crashalways]') && ui.crash) ui.crash.always = t.checked;
});
document.addEventListener('input', (e) => {
  if (!e.target.matches('[data-dgfind]')) return;
  dg.find = e.target.value;
  const log = document.querySelector('.dglog');
  if (log) { morph(log, dgLogHtml()); const vis = dgVisible(); const c = document.querySelector('.dgcount'); if (c && dg.lines) c.textContent = `${vis.length} ${vis.length === 1 ? 'line' : 'lines'}`; }
});
registerParts({ detailsDialog, diagCopy });
registerPane('diagnostics', { draw: diagPane, drawn: diagDrawn, open: diagOpen });
