// The page's side of in-app updates: the update card (or the engine-restart card, or the crash card) in
// the corner, the status-bar chip, the About pane's update row and the What's new window.
import { $, btn, esc, icon, send, setHTML, SITE, toast, ui } from './core.js';
import { prefs, setPref } from './prefs.js';
import { dialog } from './runflow.js';
import { registerStatusParts, renderStatus } from './statusbar.js';
import { registerAboutSection, renderSettings, seg, srow } from './settings.js';
import { crashCard, registerCrashRedraw } from './diag.js';
export { updateEvent, renderUpdate, updateChip, updateSection };
const SITE_HOST = 'zarv.dev';
const DAY_MS = 86400000;
ui.updState = null;
const siteOk = (a) => typeof a === 'string' && a.startsWith(SITE + '/') && /^[A-Za-z0-9#\-./_~]*$/.test(a.slice(SITE.length + 1));
const notesBlank = (u) => !u || !String(u.notes || '').trim();

function updateEvent(e) {
  const now = Date.now();
  if (e.type === 'update') {
    const r = e.release || {};
    if (!e.manual) {
      if (prefs.updateSkip === r.version || Number(prefs.updateSnoozeUntil) > now) return renderUpdate();
    } else { setPref('updateSkip', null); setPref('updateSnoozeUntil', null); }
    if (ui.upd && ui.upd.phase !== 'available') return renderUpdate();
    ui.upd = { phase: 'available', version: r.version, current: e.current, notes: r.notes || '', notesUrl: r.notes_url || '', hidden: false, snoozing: false, error: '' };
  } else if (e.type === 'updateprogress') {
    if (!ui.upd) return;
    if (ui.upd.phase !== 'downloading') { ui.upd.phase = 'downloading'; ui.upd.t0 = now; ui.upd.g0 = Number(e.got) || 0; }
    ui.upd.got = Number(e.got) || 0; ui.upd.total = e.total == null ? null : Number(e.total);
  } else if (e.type === 'updatestate') {
    ui.updState = Object.assign({}, e, { checking: false });
    if (ui.view === 'settings' && prefs.tab === 'about') renderSettings();
  } else if (e.type === 'updateready') {
    ui.upd = Object.assign(ui.upd || {}, { phase: 'ready', version: e.version, hidden: false, error: '' });
  } else if (e.type === 'updatecancelled') {
    if (ui.upd) { ui.upd.phase = 'available'; ui.upd.hidden = true; }
  } else if (e.type === 'updateerror') {
    if (ui.upd) { ui.upd.phase = 'available'; ui.upd.hidden = false; ui.upd.error = e.error || ''; } else toast('error', e.error || '');
  } else if (e.type === 'enginestale') {
    ui.engineStale = e.version; ui.staleHidden = false;
  }
  renderUpdate();
}

function updateAction(a) {
  const u = ui.upd, now = Date.now();
  if (a === 'download' && u) { Object.assign(u, { phase: 'downloading', t0: now, g0: 0, got: 0, total: 0, error: '' }); send('updatedownload'); }
  else if (a === 'cancel') send('updatecancel');
  else if ((a === 'hide' || a === 'later') && u) u.hidden = true;
  else if (a === 'show' && u) u.hidden = false;
  else if (a === 'snooze' && u) u.snoozing = true;
  else if ((a === 'snooze1' || a === 'snooze7') && u) { setPref('updateSnoozeUntil', now + (a === 'snooze1' ? 1 : 7) * DAY_MS); u.hidden = true; u.snoozing = false; }
  else if (a === 'skip' && u) { setPref('updateSkip', u.version); ui.upd = null; }
  else if (a === 'notes' && u) { if (!notesBlank(u)) whatsNew(); else send('updatenotes', { name: u.notesUrl }); }
  else if (a === 'restart') send('updaterestart');
  else if (a === 'engine') { send('restartengine'); ui.engineStale = null; }
  else if (a === 'enginelater') ui.staleHidden = true;
  else if (a === 'showengine') ui.staleHidden = false;
  else if (a === 'check') { ui.updState = Object.assign({}, ui.updState || {}, { checking: true }); send('updatecheck'); }
  renderUpdate();
}

function updCardHtml() {
  const u = ui.upd;
  const card = (ic, title, body, buttons, close, foot) => `<div class="ucard"><div class="row"><span class="uico${ic === 'ok' ? ' ok' : ''}">${icon(ic === 'ok' ? 'check' : 'download')}</span><b class="t">${esc(title)}</b><span class="spacer"></span>${close ? `<button class="ibtn quiet tiny" data-upd="hide" title="Hide until Zarv next opens" aria-label="Hide until Zarv next opens">${icon('x')}</button>` : ''}</div>${body}<div class="btns">${buttons}</div>${foot ? `<p class="muted foot">${foot}</p>` : ''}</div>`;
  if (u && !u.hidden && u.phase === 'available') {
    const notes = !notesBlank(u) || siteOk(u.notesUrl) ? ` · <button class="link" data-upd="notes">What's new</button>` : '';
    const body = `<p class="muted">You have ${esc(u.current || '')}${notes}</p>${u.error ? `<p class="err">Couldn't download it: ${esc(u.error)}</p>` : ''}`;
    const snooze = u.snoozing ? `${btn('Tomorrow', 'data-upd="snooze1"')}${btn('In a week', 'data-upd="snooze7"')}` : btn('Snooze ▾', 'data-upd="snooze"');
    return card('up', `Zarv ${u.version} is available`, body, `${btn(u.error ? 'Try again' : 'Download', 'data-upd="download"', 'primary')}${snooze}<span class="spacer"></span>${btn('Skip this version', 'data-upd="skip"', 'quiet')}`, true);
  }
  if (u && !u.hidden && u.phase === 'ready') {
    return card('ok', `Zarv ${u.version} is ready to install`, `<p class="muted">Restart Zarv to finish. Running containers stop, and those with a restart policy start again.</p>${u.error ? `<p class="err">${esc(u.error)}</p>` : ''}`,
      `${btn('Restart now', 'data-upd="restart"', 'primary')}${btn('Later', 'data-upd="later"')}`, false, 'Later installs it when you quit Zarv.');
  }
  if (ui.engineStale && !ui.staleHidden && (!u || u.hidden || u.phase === 'downloading')) {
    return card('up', `Finish updating to Zarv ${(ui.status && ui.status.version) || ''}`, `<p class="muted">The engine still runs ${esc(ui.engineStale)}. Restarting it stops running containers, and those with a restart policy start again.</p>`,
      `${btn('Restart engine', 'data-upd="engine"', 'primary')}${btn('Later', 'data-upd="enginelater"')}`, false);
  }
  return typeof crashCard === 'function' ? crashCard() : '';
}
function renderUpdate() {
  renderStatus();
  if (ui.view === 'settings' && prefs.tab === 'about') renderSettings();
  if (wn) { if (!ui.upd) wn.close(); else drawWhatsNewMain(); }
  const slot = $('updcard'), html = updCardHtml();
  slot.hidden = !html;
  setHTML(slot, html);
}

const mib = (b) => (Number(b) / 1048576).toFixed(1);
function updateChip() {
  const u = ui.upd;
  if (u && u.phase === 'downloading') {
    const total = Number(u.total) || 0, got = Number(u.got) || 0;
    const pc = total ? Math.min(100, Math.round((got / total) * 100)) : 0;
    const secs = (Date.now() - u.t0) / 1000, rate = secs > 1 ? (got - u.g0) / secs : 0;
    const left = total && rate > 0 ? Math.max(1, Math.round((total - got) / rate)) : 0;
    const tip = total ? `${mib(got)} of ${mib(total)} MB` + (left ? ` · about ${left < 90 ? left + ' s' : Math.round(left / 60) + ' min'} left` : '') : `${mib(got)} MB`;
    return `<span class="uchip" title="${esc(tip)}">${icon('download')} Downloading ${esc(u.version)} <span class="track"><i style="width:${pc}%"></i></span> ${pc}% <button class="ibtn quiet tiny" data-upd="cancel" aria-label="Cancel download">${icon('x')}</button></span>`;
  }
  if (u && u.phase === 'ready') return `<button class="uchip ok" data-upd="show" title="Installs when you quit Zarv">${esc(u.version)} ready</button>`;
  if (u && u.phase === 'available' && u.hidden) return `<button class="uchip" data-upd="show" title="Show the update">${esc(u.version)} available</button>`;
  if (ui.engineStale && ui.staleHidden) return `<button class="uchip" data-upd="showengine" title="${esc('The engine still runs Zarv ' + ui.engineStale)}">Restart engine to finish</button>`;
  return '';
}

function agoMs(t) {
  const m = Math.round((Date.now() - Number(t)) / 60000);
  if (m < 1) return 'just now';
  if (m < 60) return `${m} min ago`;
  if (m < 1440) return `${Math.round(m / 60)} h ago`;
  return `${Math.round(m / 1440)} d ago`;
}
// The About pane's update row.
function updateSection(version) {
  const s = ui.updState || {}, u = ui.upd;
  const v = s.current || version || (ui.status && ui.status.version) || '';
  const check = s.checking ? '<span class="muted">Checking…</span>' : '<button class="link" data-upd="check">Check now</button>';
  const pill = (t) => `<span class="pill">${esc(t)}</span>`;
  let row;
  if (u && u.phase === 'downloading') row = `Downloading ${esc(u.version)} <div class="progress"><div class="bar"><i style="width:${u.total ? Math.min(100, Math.round((u.got / u.total) * 100)) : 0}%"></i></div></div> ${Math.round((u.got || 0) / 1e6)} of ${Math.round((u.total || 0) / 1e6)} MB ${btn('Cancel', 'data-upd="cancel"')}`;
  else if (u && u.phase === 'ready') row = `Zarv ${esc(u.version)} is downloaded ${btn('Restart to update', 'data-upd="restart"', 'primary')}`;
  else if (u && u.phase === 'available') row = `Version ${esc(v)} ${pill(u.version + ' available')} ${btn(u.error ? 'Try again' : 'Download', 'data-upd="download"', 'primary')}${!notesBlank(u) || siteOk(u.notesUrl) ? btn("What's new", 'data-upd="notes"') : ''}`;
  else if (s.state === 'available') row = `Version ${esc(v)} ${pill(s.latest + ' available')} ${btn('Show', 'data-upd="check"', 'primary')}`;
  else if (s.state === 'dev') row = `Version ${esc(v)} ${pill('Built from source')} <span class="muted">doesn't update itself</span>`;
  else if (s.state === 'uptodate') row = `Version ${esc(v)} ${pill('Up to date')} <span class="muted">checked ${esc(agoMs(s.checked))}</span> ${check}`;
  else if (s.state === 'error') row = `Version ${esc(v)} <span class="muted">Couldn't check: ${esc(s.error)}</span> ${check}`;
  else row = `Version ${esc(v)} ${check}`;
  let html = `<div class="updrow">${row}</div>`;
  if (u && !notesBlank(u)) html += `<div class="updnotes"><b>What's new in ${esc(u.version)}</b>${notesHtml(u.notes)}</div>`;
  if (s.state !== 'dev') {
    const on = prefs.updateAuto !== false;
    html += srow('Check for updates automatically', on ? 'On: Zarv checks each time it opens. It never updates without asking.' : 'Off: Zarv checks only when you click Check now.', seg([['false', 'Off'], ['true', 'On']], (x) => (x === 'true') === on, 'data-updauto'));
  }
  return html;
}

// Release notes: groups under heading lines, items escaped, then `code` and **bold**.
const NOTE_KINDS = [[/new|added|feature/i, 'new', 'confetti'], [/fix/i, 'fix', 'wrench'], [/secur/i, 'security', 'shield'], [/improv|better|faster|change/i, 'better', 'bolt']];
function notesHtml(text) {
  const groups = [];
  for (const raw of String(text || '').split(/\r?\n/)) {
    const h = /^#{1,4}\s+(.+)$/.exec(raw);
    if (h) { groups.push({ title: h[1].trim(), items: [] }); continue; }
    const item = raw.replace(/^\s*[-*•]\s+/, '').trim();
    if (!item) continue;
    if (!groups.length) groups.push({ title: '', items: [] });
    groups[groups.length - 1].items.push(item);
  }
  let n = 0;
  return groups.filter((g) => g.items.length).map((g) => {
    const k = NOTE_KINDS.find(([re]) => re.test(g.title)) || [null, 'other', 'info'];
    const items = g.items.map((it) => {
      const html = esc(it).replace(/`([^`]+)`/g, '<code>$1</code>').replace(/\*\*([^*]+)\*\*/g, '<b>$1</b>');
      return `<li style="--n:${n++};animation-delay:${(n - 1) * 15}ms">${html}</li>`;
    }).join('');
    return `<div class="ngroup ${k[1]}">${g.title ? `<h4><span class="nico">${icon(k[2])}</span>${esc(g.title)}</h4>` : ''}<ul>${items}</ul></div>`;
  }).join('');
}

// The What's new window.
let wn = null;
function whatsNew() {
  const u = ui.upd;
  if (!u) return;
  if (wn) wn.close();
  const d = dialog(`<div class="whatsnew" role="dialog" aria-modal="true" aria-label="${esc("What's new in Zarv " + u.version)}">` +
    `<button class="ibtn quiet tiny wnx" data-wn="close" aria-label="Close">${icon('x')}</button><div class="mascot" aria-hidden="true"></div>` +
    `<div class="vers">${u.current ? `<s>${esc(u.current)}</s> → ` : ''}<span class="newv">${esc(u.version)}<i class="spark s1"></i><i class="spark s2"></i><i class="spark s3"></i><i class="spark s4"></i></span></div>` +
    `<h2>What's new in Zarv ${esc(u.version)}</h2><p class="muted">${u.current ? `You have ${esc(u.current)}. ` : ''}Your containers keep running while it downloads.</p>` +
    `<div class="notes">${notesHtml(u.notes)}</div><div class="btns">${siteOk(u.notesUrl) ? `<button class="link" data-wn="more">Read more on ${SITE_HOST} ↗</button>` : ''}<span class="end"><button class="btn" data-wn="close">Later</button><span class="wnmain"></span></span></div></div>`, 'wnwide');
  const close = d.close;
  d.close = () => { close(); wn = null; };
  wn = d;
  drawWhatsNewMain();
  (d.querySelector('.wnmain button:not([disabled])') || d.querySelector('[data-wn="close"].btn')).focus();
}
function drawWhatsNewMain() {
  const slot = wn && wn.querySelector('.wnmain');
  if (!slot || !ui.upd) return;
  const p = ui.upd.phase;
  setHTML(slot, p === 'ready' ? '<button class="btn primary" data-wn="restart">Restart now</button>' : p === 'downloading' ? '<button class="btn primary" disabled>Downloading…</button>' : '<button class="btn primary" data-wn="download">Download</button>');
}

document.addEventListener('click', (e) => {
  const t = e.target.closest('[data-upd], [data-wn], [data-updauto]');
  if (!t) return;
  if (t.dataset.updauto !== undefined) { setPref('updateAuto', t.dataset.updauto === 'true'); renderSettings(); return; }
  if (t.dataset.upd !== undefined) return updateAction(t.dataset.upd);
  const a = t.dataset.wn;
  if (a === 'close') wn.close();
  else if (a === 'more') send('updatenotes', { name: ui.upd.notesUrl });
  else if (a === 'download' || a === 'restart') { wn.close(); updateAction(a); }
});
registerStatusParts({ updateChip });
registerAboutSection(updateSection);
registerCrashRedraw(renderUpdate);
