// The Run form for what an image needs to start: known images, what the probe of its start script found,
// and variables its containers stopped for before; with the password rules the fix panel shares.
import { $, esc, HOST, icon, render, send, ui } from './core.js';
import { registerRunParts, repoOf, runImage } from './runflow.js';
export { needsFor, needLearn, probedFresh, secretish, probeNeeds, gotNeeds, genPassword, needOpen, needClose };
const NEEDS_PG = { pw: 'POSTGRES_PASSWORD', why: "Postgres won't start without a superuser password.", more: [['POSTGRES_USER', 'postgres'], ['POSTGRES_DB', 'same as the user']] };
const NEEDS = {
  postgres: NEEDS_PG, postgis: NEEDS_PG, timescaledb: NEEDS_PG,
  mysql: { pw: 'MYSQL_ROOT_PASSWORD', what: 'a root password', empty: 'MYSQL_ALLOW_EMPTY_PASSWORD', random: 'MYSQL_RANDOM_ROOT_PASSWORD', why: "MySQL won't start until you choose how its root account signs in.", more: [['MYSQL_DATABASE', 'none'], ['MYSQL_USER', 'none'], ['MYSQL_PASSWORD', 'for that user']] },
  mariadb: { pw: 'MARIADB_ROOT_PASSWORD', what: 'a root password', empty: 'MARIADB_ALLOW_EMPTY_ROOT_PASSWORD', random: 'MARIADB_RANDOM_ROOT_PASSWORD', why: "MariaDB won't start until you choose how its root account signs in.", more: [['MARIADB_DATABASE', 'none'], ['MARIADB_USER', 'none'], ['MARIADB_PASSWORD', 'for that user']] },
  opensearch: { pw: 'OPENSEARCH_INITIAL_ADMIN_PASSWORD', what: 'an admin password', strong: true, why: "OpenSearch won't start without a strong admin password.", always: ['discovery.type=single-node'],
    off: { label: 'Turn security off for local use', note: `No password, no login and no TLS. Fine on this ${HOST}, not for anything shared.`, env: ['DISABLE_SECURITY_PLUGIN=true', 'DISABLE_INSTALL_DEMO_CONFIG=true'] } },
  'mssql/server': { pw: 'MSSQL_SA_PASSWORD', strong: true, why: "SQL Server won't start without a strong password for its sa account, and its licence accepted.",
    accept: { label: 'Accept the SQL Server licence', note: "Sets ACCEPT_EULA=Y, as Microsoft's image asks.", env: ['ACCEPT_EULA=Y'] } },
};
function learnedAll() { try { const v = JSON.parse(localStorage.getItem('zarv.needs') || '{}'); return v && typeof v === 'object' ? v : {}; } catch (_) { return {}; } }
function tableFor(name) {
  const parts = repoOf(name).split('/');
  return NEEDS[parts.slice(-2).join('/')] || NEEDS[parts[parts.length - 1]] || null;
}
function needsFor(name) {
  const t = tableFor(name);
  if (t) return t;
  const p = ui.probed.get(name);
  if (p && p.n) return p.n;
  const v = learnedAll()[repoOf(name)];
  return typeof v === 'string' && v ? { pw: v, learned: true, why: `Its last container stopped because ${v} wasn't set.` } : null;
}
function needLearn(name, v) {
  const r = repoOf(name);
  if (!r || tableFor(name)) return;
  try { const all = learnedAll(); all[r] = v; localStorage.setItem('zarv.needs', JSON.stringify(all)); } catch (_) { /* storage off */ }
}
const imageId = (name) => { const i = ui.images.find((x) => (x.RepoTags || []).includes(name)); return i ? i.Id : ''; };
function probedFresh(name) {
  const p = ui.probed.get(name);
  if (!p) return false;
  const id = imageId(name);
  return !p.id || !id || p.id === id;
}
const secretish = (n) => /PASSWORD|SECRET|TOKEN/.test(n) || /_KEY$/.test(n);
function needOf(vars) {
  if (!Array.isArray(vars) || !vars.length) return null;
  const v = vars[0], alts = Array.isArray(v.alts) ? v.alts : [], inst = Array.isArray(v.instead) ? v.instead : [];
  let why = v.why ? `Its start script stops without it: “${String(v.why).replace(/\.$/, '')}”.` : `Its start script stops when ${v.name} isn't set.`;
  if (alts.length) why += ` Or set ${alts.join(' or ')} instead.`;
  const n = { pw: String(v.name), learned: true, found: true, why, also: vars.slice(1).map((x) => String(x.name)) };
  if (!secretish(n.pw)) n.what = n.pw;
  if (inst.length) n.off = { label: `Use ${inst[0]} instead`, note: "The image's own way to start without it.", env: [inst[0]] };
  return n;
}
function probeNeeds(name) {
  ui.probing.add(name); ui.running.add(name);
  send('needs', { name });
  setTimeout(() => { if (ui.probing.has(name)) gotNeeds({ image: name, vars: [] }); }, 8000);
  if (ui.view === 'images') render();
}
function gotNeeds(e) {
  ui.probed.set(e.image, { id: e.id || '', n: needOf(e.vars) });
  if (!ui.probing.has(e.image)) return;
  ui.probing.delete(e.image); ui.running.delete(e.image);
  runImage(e.image);
}
function pwScore(t) {
  t = String(t || '');
  return (t.length >= 8) + (/[a-z]/.test(t) && /[A-Z]/.test(t)) + /[0-9]/.test(t) + /[^A-Za-z0-9]/.test(t);
}
// An index below n from the cryptographic source, without the bias that a plain remainder gives.
function randBelow(n) {
  const lim = Math.floor(0x100000000 / n) * n, a = new Uint32Array(1);
  for (;;) { crypto.getRandomValues(a); if (a[0] < lim) return a[0] % n; }
}
function genPassword() {
  const U = 'ABCDEFGHJKLMNPQRSTUVWXYZ', L = 'abcdefghijkmnpqrstuvwxyz', D = '23456789', S = '-_.@%', ALL = U + L + D + S;
  const c = [];
  for (let i = 0; i < 20; i++) { const cls = [U, L, D, S][i] || ALL; c.push(cls[randBelow(cls.length)]); }
  for (let i = 19; i >= 1; i--) { const j = randBelow(i + 1); [c[i], c[j]] = [c[j], c[i]]; }
  return c.join('');
}
function needField(n) {
  const secret = !(n.learned && !secretish(n.pw));
  if (!secret) return `<input class="nf" name="pw" placeholder="Its value" aria-label="${esc(n.pw)}" autocomplete="off">`;
  return `<span class="nfrow"><input class="nf" name="pw" type="password" value="${esc(genPassword())}" placeholder="Type one, or generate it" aria-label="${esc(n.pw)}" autocomplete="new-password">` +
    `<button class="ibtn quiet" data-needeye title="Show" aria-label="Show password">${icon('eye')}</button><button class="btn sm" data-needgen title="Make a new one">Generate</button></span>`;
}
function needOpen(name) {
  needClose(true);
  const n = needsFor(name);
  if (!n) return;
  const what = n.what || (n.learned && !secretish(n.pw) ? n.pw : 'a password');
  const title = `${name} needs ${what} to start`;
  let body = '';
  if (n.empty && n.random) {
    body += `<label class="nway"><input type="radio" name="way" value="pw" checked> Set ${esc(what)} <code>${esc(n.pw)}</code></label><div class="nwpw">${needField(n)}</div>` +
      `<label class="nway"><input type="radio" name="way" value="empty"> Allow an empty password <span class="sub">Anyone who can reach the port signs in as root. <code>${esc(n.empty)}</code></span></label>` +
      `<label class="nway"><input type="radio" name="way" value="random"> Let it pick a random one <span class="sub">Printed once in the container's log. <code>${esc(n.random)}</code></span></label>`;
  } else {
    body += `<label class="nlab"><code>${esc(n.pw)}</code>${needField(n)}</label>`;
    if (n.strong) body += '<div class="nstr"><span class="bars"><i></i><i></i><i></i><i></i></span><span class="ntxt"></span></div>';
    for (const a of n.also || []) body += `<label class="nlab"><code>${esc(a)}</code><input name="also" data-name="${esc(a)}" placeholder="Its value" ${secretish(a) ? `type="password" value="${esc(genPassword())}"` : ''} aria-label="${esc(a)}"></label>`;
    if (n.off) body += `<label class="nchk"><input type="checkbox" name="off"> ${esc(n.off.label)} <span class="sub">${esc(n.off.note)}</span></label>`;
    if (n.accept) body += `<label class="nchk"><input type="checkbox" name="accept"> ${esc(n.accept.label)} <span class="sub">${esc(n.accept.note)}</span></label>`;
  }
  if (n.more) body += `<details><summary>More settings <span class="sub">${n.more.length} optional</span></summary>${n.more.map(([k, ph]) => `<label class="nlab"><code>${esc(k)}</code><input name="more" data-name="${esc(k)}" placeholder="${esc(ph)}"></label>`).join('')}</details>`;
  const el = document.createElement('div');
  el.className = 'needform';
  el.setAttribute('role', 'dialog');
  el.setAttribute('aria-label', title);
  el.innerHTML = `<div class="nhead">${icon('lock')}<b>${esc(title)}</b></div><p class="sub">${esc(n.why || '')}</p><div class="nbody">${body}</div>` +
    `<div class="nfoot"><button class="btn sm" data-needcancel>Cancel <kbd>esc</kbd></button><button class="btn sm primary" data-needrun>Run</button></div><p class="sub">Saved in the container's environment. Zarv doesn't keep a copy.</p>`;
  document.body.appendChild(el);
  ui.need = { image: name, n, el, busy: false };
  needCheck();
  if (ui.view === 'images') render();
  needPlace();
  (n.learned && !secretish(n.pw) ? el.querySelector('[name="pw"]') : el.querySelector('[data-needrun]')).focus();
}
function needClose(done) {
  const f = ui.need;
  if (!f || (f.busy && !done)) return;
  f.el.remove();
  ui.need = null;
  if (ui.view === 'images') render();
}
function needEnv() {
  const f = ui.need, n = f.n, el = f.el, q = (s) => el.querySelector(s);
  if (n.accept && !q('[name="accept"]').checked) return null;
  const env = (n.always || []).concat(n.accept ? n.accept.env : []);
  const off = n.off && q('[name="off"]').checked;
  if (off) env.push(...n.off.env);
  else {
    const way = (q('[name="way"]:checked') || { value: 'pw' }).value;
    if (way === 'empty') env.push(n.empty + '=yes');
    else if (way === 'random') env.push(n.random + '=yes');
    else {
      const v = q('[name="pw"]').value;
      if (!v || (n.strong && pwScore(v) < 4)) return null;
      env.push(n.pw + '=' + v);
    }
  }
  for (const i of el.querySelectorAll('[name="also"]')) { if (off) continue; if (!i.value) return null; env.push(i.dataset.name + '=' + i.value); }
  for (const i of el.querySelectorAll('[name="more"]')) if (i.value.trim()) env.push(i.dataset.name + '=' + i.value.trim());
  return env;
}
function needCheck() {
  const f = ui.need;
  if (!f) return;
  const el = f.el, pw = el.querySelector('[name="pw"]'), s = pwScore(pw ? pw.value : '');
  const str = el.querySelector('.nstr');
  if (str && pw) {
    const lit = pw.value ? s : 0, col = lit >= 4 ? 'var(--moss)' : lit >= 2 ? 'var(--sun)' : 'var(--red)';
    str.querySelectorAll('.bars i').forEach((b, i) => { b.style.background = i < lit ? col : ''; });
    const t = str.querySelector('.ntxt');
    t.textContent = s >= 4 ? 'Strong enough' : 'Needs upper and lower case, a digit and a symbol, 8 or more';
    t.style.color = s >= 4 ? 'var(--moss)' : pw.value ? 'var(--warn-t)' : '';
  }
  const off = f.n.off && el.querySelector('[name="off"]').checked;
  el.querySelectorAll('.nlab, .nway, .nwpw, .nstr').forEach((x) => { x.style.opacity = off ? '0.4' : ''; x.style.pointerEvents = off ? 'none' : ''; });
  const nw = el.querySelector('.nwpw'), way = el.querySelector('[name="way"]:checked');
  if (nw) nw.hidden = !!way && way.value !== 'pw';
  el.querySelector('[data-needrun]').disabled = f.busy || needEnv() === null;
}
function needPlace() {
  const f = ui.need;
  if (!f || !f.el.isConnected) return;
  const b = [...document.querySelectorAll('[data-run]')].find((x) => x.dataset.run === f.image), c = $('content').getBoundingClientRect();
  const r = b && b.getBoundingClientRect();
  if (!r || !r.height || r.bottom < c.top || r.top > c.bottom) { f.busy = false; return needClose(); }
  const cx = r.left + r.width / 2, left = Math.max(8, Math.min(window.innerWidth - 374, cx - 290)), h = f.el.offsetHeight;
  f.el.style.left = left + 'px';
  f.el.style.setProperty('--px', cx - left + 'px');
  const below = window.innerHeight - r.bottom - 40, above = r.top - 16;
  f.el.style.top = (h > below && above > below ? Math.max(8, r.top - 9 - h) : r.bottom + 9) + 'px';
  requestAnimationFrame(needPlace);
}
document.addEventListener('input', (e) => { if (ui.need && ui.need.el.contains(e.target)) needCheck(); });
document.addEventListener('change', (e) => { if (ui.need && ui.need.el.contains(e.target)) needCheck(); });
document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && ui.need) { e.preventDefault(); needClose(); } });
document.addEventListener('pointerdown', (e) => { if (ui.need && !ui.need.el.contains(e.target) && !e.target.closest('[data-run]')) needClose(); }, true);
document.addEventListener('click', (e) => {
  const f = ui.need;
  if (!f || !f.el.contains(e.target)) return;
  const t = e.target.closest('[data-needcancel], [data-needrun], [data-needeye], [data-needgen]');
  if (!t) return;
  const pw = f.el.querySelector('[name="pw"]');
  if (t.dataset.needcancel !== undefined) return needClose();
  if (t.dataset.needeye !== undefined) { const show = pw.type === 'password'; pw.type = show ? 'text' : 'password'; t.title = show ? 'Hide' : 'Show'; t.setAttribute('aria-label', t.title + ' password'); return; }
  if (t.dataset.needgen !== undefined) { pw.value = genPassword(); return needCheck(); }
  const env = needEnv();
  if (!env) return;
  f.busy = true;
  f.el.querySelectorAll('input, button').forEach((x) => { x.disabled = true; });
  t.innerHTML = `${icon('spinner', 'spin')} Starting…`;
  runImage(f.image, env);
});
registerRunParts({ needsFor, probedFresh, probeNeeds, needOpen });
