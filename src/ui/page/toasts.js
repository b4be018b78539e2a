// How toasts leave, the special toasts, the star card and the first-open question.
import { $, cname, esc, findImage, HOST, icon, LOCAL_DOMAIN, lum, msText, OS, registerParts, REPO, send, size, toastPic,
  ui } from './core.js';
import { prefs, prefsIn } from './prefs.js';
import { dialog, registerRunParts, runImage } from './runflow.js';
export { retire, retireNow, removedToast, removedEvent, pulledToast, engineToast, starMoment, starCard, starCheck,
  welcomeCard };
const reducedMotion = () => !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
function retire(t, life, after) {
  let gone = false;
  const go = () => {
    if (gone) return;
    gone = true;
    if (after) after();
    t.classList.add('going');
    setTimeout(() => t.remove(), 200);
  };
  t._go = go;
  const close = document.createElement('button');
  close.className = 'close'; close.title = 'Close'; close.setAttribute('aria-label', 'Close');
  close.innerHTML = icon('x');
  close.onclick = (e) => { e.stopPropagation(); go(); };
  t.appendChild(close);
  const bar = t.querySelector('.life');
  if (bar && !reducedMotion()) bar.addEventListener('animationend', go);
  else if (life) setTimeout(go, life);
}
function retireNow(t) { if (t._go) t._go(); else t.remove(); }
function specialToast(cls, html, life) {
  const t = document.createElement('div');
  t.className = 'toast ok ' + cls;
  t.setAttribute('role', 'status');
  if (life) t.style.setProperty('--life', life + 'ms');
  t.innerHTML = toastPic(false) + html + (life ? '<i class="life"></i>' : '');
  $('toasts').appendChild(t);
  return t;
}
function removedToast(title, sub, boxes, life) {
  const t = specialToast('removed' + (boxes > 1 ? ' many' : ''), '<div class="txt"><b class="t"></b><span class="sub"></span></div>', life || 3500);
  t.querySelector('.t').textContent = title;
  t.querySelector('.sub').textContent = sub || '';
  retire(t, life || 3500);
}
function removedEvent(e) {
  const img = ui.images.find((i) => (i.RepoTags || []).includes(e.name));
  const sub = e.deleted ? (img ? 'Freed ' + size(img.Size) : 'Gone from Zarv') : 'Untagged; another tag still uses it';
  removedToast('Removed ' + e.name, sub);
}
function pulledToast(e) {
  const t = specialToast('pulled', '<div class="txt"><b class="t"></b><span class="sub"></span><div class="links"><button class="btn sm primary" data-run-t>Run</button></div></div>', 5000);
  t.querySelector('.t').textContent = 'Pulled ' + e.name;
  const col = Array.isArray(e.icon) && /^[0-9A-Fa-f]{6}$/.test(String(e.icon[0])) && lum(e.icon[0]) >= 0.22 ? '#' + e.icon[0] : 'var(--sun)';
  t.querySelector('.bx').style.background = col;
  const sub = t.querySelector('.sub'), took = 'in ' + msText(Number(e.ms) || 0);
  sub.textContent = took;
  const t0 = Date.now();
  const look = () => {
    if (!t.isConnected) return;
    const img = findImage(e.name);
    if (img) { sub.textContent = size(img.Size) + ' · ' + took; return; }
    if (Date.now() - t0 < 5000) setTimeout(look, 300);
  };
  look();
  t.querySelector('[data-run-t]').onclick = () => { retireNow(t); runImage(e.name); };
  retire(t, 5000);
}
function engineToast(e) {
  const t = specialToast('engine', '<div class="txt"><b>Engine updated</b><span class="sub"></span></div>', 4000);
  t.querySelector('.sub').textContent = 'Running Zarv ' + (e.version || '') + ' · back in ' + msText(Number(e.ms) || 0);
  retire(t, 4000);
}

// The star card, asked once ever.
let starWaiting = false, lastRunning = null;
function starMoment(text) {
  if (!prefsIn || prefs.starAsked === true || starWaiting) return;
  starWaiting = true;
  setTimeout(() => starCard(text), 2500);
}
function starCard(text) {
  starWaiting = false;
  if (prefs.starAsked === true) return;
  prefs.starAsked = true;
  send('setpref', { name: 'starAsked', value: true });
  const t = specialToast('star', '<span class="sq">★</span><div class="txt"><b class="t"></b><span class="sub">If Zarv\'s useful, a star on GitHub helps others find it.</span><div class="links"><button class="btn sm primary" data-star>★ Star on GitHub</button><button class="btn sm" data-later>Not now</button></div></div>', 0);
  t.querySelector('.pic').remove();
  t.querySelector('.t').textContent = text;
  retire(t, 0);
  t.querySelector('[data-star]').onclick = () => { send('open', { name: REPO }); retireNow(t); };
  t.querySelector('[data-later]').onclick = () => retireNow(t);
}
function starCheck() {
  const now = new Set(ui.containers.filter((c) => c.State === 'running' && (c.Names || [])[0] !== '/zarv-k8s').map((c) => c.Id));
  if (lastRunning === null) { lastRunning = now; return; }
  const fresh = [...now].find((id) => !lastRunning.has(id));
  lastRunning = now;
  if (!fresh) return;
  setTimeout(() => {
    const c = ui.containers.find((x) => x.Id === fresh);
    if (c && c.State === 'running' && !ui.runWatch.has(fresh) && ![...ui.launched.values()].includes(fresh)) starMoment('Zarv started ' + cname(c) + '.');
  }, 3000);
}

// The first-open question about how containers are reached.
let buildAskLater = null;
function welcomeCard() {
  let pick = 'domain';
  const d = dialog('', 'wide welcome');
  const box = d.querySelector('.alert');
  const draw = () => {
    box.innerHTML = `<div class="body" style="grid-column:1/3"><h2>How should you reach your containers?</h2><div class="choices">` +
      `<button class="choice" data-w="localhost" aria-pressed="${pick === 'localhost'}">${pictureBar('localhost:8080', false)}<b>localhost</b><span class="muted">By port. Nothing to set up.</span></button>` +
      `<button class="choice" data-w="domain" aria-pressed="${pick === 'domain'}">${pictureBar('web.' + LOCAL_DOMAIN, true)}<b>.${LOCAL_DOMAIN}</b><span class="muted">By name, no ports. Needs an administrator password once.</span></button></div>` +
      (pick === 'domain' ? `<div class="note">${icon('lock')}<span><b>${OS} will ask for an administrator password next.</b> To make names under .${LOCAL_DOMAIN} work, Zarv adds one small settings file to your ${HOST} (the resolver for .${LOCAL_DOMAIN}). Changing system settings always needs an administrator; the password is used only for that, once, and Zarv never sees it: ${OS} handles it.</span></div>` : '') +
      `<p class="muted" style="margin-top:10px">You can change this later in Settings → Domains.</p></div><div class="btns"><span class="end"><button class="btn primary" data-go>Continue</button></span></div>`;
  };
  box.addEventListener('click', (e) => {
    const c = e.target.closest('[data-w]');
    if (c) { pick = c.dataset.w; draw(); return; }
    if (e.target.closest('[data-go]')) {
      if (pick === 'domain') send('domains', { value: true });
      d.close();
      if (buildAskLater) { const f = buildAskLater; buildAskLater = null; f(); }
    }
  });
  draw();
}
function pictureBar(addr, mascot) {
  return `<svg viewBox="0 0 160 84" width="160" height="84" aria-hidden="true"><rect x="1" y="1" width="158" height="82" rx="8" fill="var(--panel)" stroke="var(--line)"/><rect x="10" y="9" width="140" height="14" rx="7" fill="var(--raised)"/><text x="18" y="19.5" font-size="9" fill="var(--muted)" font-family="ui-monospace, monospace">${esc(addr)}</text>${mascot ? '<rect x="68" y="40" width="24" height="26" rx="5" fill="#E0B420"/>' : '<rect x="18" y="38" width="100" height="6" rx="3" fill="var(--line)"/><rect x="18" y="52" width="70" height="6" rx="3" fill="var(--line)"/>'}</svg>`;
}
registerParts({ retire, retireNow });
registerRunParts({ starMoment });
