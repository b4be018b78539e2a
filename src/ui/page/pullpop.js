// The pull popover: recent pulls, Docker Hub search as you type, exact references, and a repository's tags.
import { $, ago, btn, esc, icon, send, split, tile, ui, untagged } from './core.js';
import { show } from './lists.js';
import { pullRef, pullsChanged } from './pulls.js';
import { loginFor, loginsOn, regLogo, regMenu, signinForm, signinKeep, signinPut } from './signin.js';
export { HUB, pp, hostOf, normRef, hubAsk, hubEvent, ppList, ppTo, openPull, closePull };
const PP_KEY = '⌘⇧P', HUB = 'Docker Hub';
const HUB_HOSTS = ['docker.io', 'index.docker.io', 'registry-1.docker.io'];
const pp = { open: false, mode: 'search', q: '', sel: 0, items: [], status: '', repo: '', tag: '', hub: null, tagList: [], search: {}, tags: {}, asked: new Set(), timer: 0, signin: false };
function hostOf(repo) {
  const parts = String(repo || '').split('/');
  return parts.length >= 2 && (/[.:]/.test(parts[0]) || parts[0] === 'localhost') ? parts[0] : HUB;
}
function normRef(ref) {
  let r = String(ref || '').trim();
  for (const h of HUB_HOSTS) if (r.startsWith(h + '/')) { r = r.slice(h.length + 1); break; }
  if (r.startsWith('library/')) r = r.slice(8);
  return r.includes('@') || /:[^/]+$/.test(r) ? r : r + ':latest';
}
function parseRef(text) {
  const t = String(text || '').trim();
  if (!t || /\s/.test(t)) return null;
  const host = hostOf(t);
  if (!(t.includes('@') || host !== HUB || /:[^/]+$/.test(t))) return null;
  const rest = host === HUB ? t : t.slice(host.length + 1);
  let repo, tag = '', digest = '';
  const at = rest.indexOf('@');
  if (at >= 0) { repo = rest.slice(0, at); digest = rest.slice(at + 1); if (!/^sha256:[0-9a-f]{6,}/.test(digest)) return null; }
  else { const c = rest.lastIndexOf(':'); if (c > 0 && c > rest.lastIndexOf('/')) { repo = rest.slice(0, c); tag = rest.slice(c + 1); } else { repo = rest; tag = 'latest'; } if (!tag) return null; }
  if (!repo) return null;
  return { host, repo, tag, digest, ref: t };
}
const stars = (n) => { n = Number(n) || 0; return n >= 1000 ? (n >= 10000 ? Math.round(n / 1000) : (n / 1000).toFixed(1)) + 'k ★' : n + ' ★'; };
function hubAsk(kind, key) {
  const k = kind + ' ' + key;
  if (pp.asked.has(k)) return;
  pp.asked.add(k);
  send(kind === 'search' ? 'hubsearch' : 'hubtags', { name: key });
}
function hubGot(key) {
  if (pp.search[key]) return { a: pp.search[key], partial: false };
  for (let n = key.length - 1; n >= 2; n--) {
    const a = pp.search[key.slice(0, n)];
    if (a && a.items) return { a: { items: a.items.filter((h) => String(h.name).includes(key)) }, partial: true };
  }
  return null;
}
function hubEvent(e) {
  const store = e.kind === 'tags' ? pp.tags : pp.search;
  store[e.key] = e.error ? { error: String(e.error) } : { items: Array.isArray(e.items) ? e.items : [] };
  if (pp.open && pp.mode === 'search' && e.kind === 'search') ppList();
  if (pp.open && pp.mode === 'tags' && e.kind === 'tags') ppTags();
  if (e.kind === 'search' && [...ui.pulls.values()].some((p) => p.kind === 'notfound')) pullsChanged();
}
const haveOf = (repo) => ui.images.filter((i) => (i.RepoTags || []).some((t) => split(t).repo === repo));
function ppItems() {
  const q = pp.q.trim();
  if (!q) {
    pp.status = '';
    return ui.images.filter((i) => i.Pulled && !untagged(i)).sort((a, b) => b.Pulled - a.Pulled).slice(0, 5).map((i) => ({ kind: 'recent', ref: i.RepoTags[0], when: i.Pulled }));
  }
  const rows = [], full = parseRef(q);
  if (full) { rows.push(Object.assign({ kind: 'exact' }, full)); if (full.host !== HUB) { pp.status = 'done'; return rows; } }
  const key = (full ? full.repo : q).toLowerCase();
  if (key.length < 2) { pp.status = 'short'; return rows; }
  const got = hubGot(key);
  clearTimeout(pp.timer);
  pp.timer = setTimeout(() => { if (!pp.search[key]) hubAsk('search', key); }, 220);
  pp.status = !got || got.partial ? 'searching' : got.a.error ? 'error' : 'done';
  if (got && got.a.items) for (const h of got.a.items) rows.push({ kind: 'hub', h });
  if (!full && pp.status === 'error' && /^[a-z0-9][a-z0-9._/-]*$/.test(q.toLowerCase())) rows.push({ kind: 'exact', host: HUB, repo: q.toLowerCase(), tag: 'latest', digest: '', ref: q.toLowerCase() });
  return rows;
}
function ppRow(r, i) {
  const on = i === pp.sel ? ' on' : '';
  if (r.kind === 'recent') return `<div class="pprow${on}" role="option" data-pp="${i}">${tile(null, 'clock')}<div class="nm"><b>${esc(r.ref)}</b></div><span class="spacer"></span><span class="sub">${esc(ago(r.when))}</span></div>`;
  if (r.kind === 'exact') {
    const name = normRef(r.ref), have = ui.images.find((im) => (im.RepoTags || []).includes(name));
    return `<div class="pprow${on}" role="option" data-pp="${i}"><span class="tile ptile blue">${icon('download')}</span><div class="nm"><span class="sub">Pull exactly this</span><b>${esc(name)}</b></div><span class="spacer"></span><div class="ppr"><span>${esc(r.host)}${r.digest ? ' · pinned digest' : ''}</span><span class="sub">${have && have.Pulled ? 'Pulled ' + esc(ago(have.Pulled)) : '↵ pulls now'}</span></div></div>`;
  }
  const h = r.h, have = haveOf(h.name), newest = have.slice().sort((a, b) => (b.Pulled || 0) - (a.Pulled || 0))[0];
  const tags = have.flatMap((im) => (im.RepoTags || []).filter((t) => split(t).repo === h.name).map((t) => split(t).tag));
  const mine = have.length ? `<span class="sub" title="You have ${esc(tags.join(', '))}">${newest && newest.Pulled ? 'Pulled ' + esc(ago(newest.Pulled)) : 'Have'} · ${esc(tags.join(', '))}</span>` : '';
  return `<div class="pprow${on}" role="option" data-pp="${i}">${tile(h.icon, 'stack')}<div class="nm"><b>${esc(h.name)}${h.official === true ? ' <span class="badge">Official</span>' : ''}</b><span class="sub">${esc(h.description || '')}</span></div><span class="spacer"></span><div class="ppr"><span>${esc(stars(h.stars))}</span>${mine}</div></div>`;
}
function ppList() {
  const box = $('pp-list');
  if (!box) return;
  const kept = signinKeep(box);
  pp.items = ppItems();
  pp.sel = Math.max(0, Math.min(pp.sel, pp.items.length - 1));
  const q = pp.q.trim(), full = parseRef(q);
  const regBtn = $('pp-reg');
  if (regBtn) regBtn.innerHTML = full && full.host !== HUB ? `${esc(full.host)}${icon('caretdown')}` : `${regLogo('docker')}${HUB}${icon('caretdown')}`;
  let html = '';
  const exact = pp.items.findIndex((r) => r.kind === 'exact');
  if (!q) {
    if (pp.items.length) html += '<div class="ppsec">Recent pulls</div>' + pp.items.map(ppRow).join('');
    html += '<p class="pphint">Type to search Docker Hub, or paste a full reference such as <code>ghcr.io/owner/app:1.0</code> or <code>image@sha256:…</code> to pull exactly that.</p>';
  } else {
    if (exact >= 0 && pp.status !== 'error') html += ppRow(pp.items[exact], exact);
    const hits = pp.items.map((r, i) => [r, i]).filter(([r]) => r.kind === 'hub');
    if (full && full.host !== HUB) {
      const have = loginFor(full.host);
      html += `<p class="pphint">${esc(full.host)} isn't searchable from here, so Zarv pulls the reference as typed. `;
      if (have) html += `Signed in as ${esc(have.username || 'a saved token')}.</p>`;
      else if (!loginsOn()) html += `If it's private, run <code>docker login ${esc(full.host)}</code> first.</p>`;
      else if (pp.signin) html += `If it's private, sign in first:</p>${signinForm('pp', full.host, 'Sign in')}`;
      else html += `If it's private, <button class="link" data-ppsignin>sign in to ${esc(full.host)}</button> first.</p>`;
    } else if (pp.status === 'short') {
      html += '<p class="pphint">Keep typing to search Docker Hub.</p>';
    } else if (hits.length) {
      html += `<div class="ppsec">${pp.status === 'searching' ? icon('spinner', 'spin') : ''}Docker Hub<span class="spacer"></span>${hits.length} ${hits.length === 1 ? 'result' : 'results'}</div>` + hits.map(([r, i]) => ppRow(r, i)).join('');
    } else if (pp.status === 'searching') {
      html += `<div class="ppsec">${icon('spinner', 'spin')}Searching Docker Hub</div>`;
    } else if (pp.status === 'error') {
      html += `<p class="pphint">Can't reach Docker Hub right now.${exact >= 0 ? ' You can still pull the name as typed.' : ''}</p>` + (exact >= 0 ? ppRow(pp.items[exact], exact) : '');
    } else if (exact < 0) {
      html += `<p class="pphint">Nothing called “${esc(q)}” on Docker Hub. Check the spelling, or paste a full reference like <code>ghcr.io/owner/app:1.0</code>.</p>`;
    }
  }
  box.innerHTML = html;
  signinPut(box, kept);
  const on = box.querySelector('.pprow.on');
  if (on && on.scrollIntoView) on.scrollIntoView({ block: 'nearest' });
}
function ppSearch() {
  $('pp').innerHTML = `<div class="ppfield">${icon('magnifier')}<input id="pp-q" placeholder="Search Docker Hub, or paste an image reference" aria-label="Image to pull" autocomplete="off" spellcheck="false"><button class="ppreg" id="pp-reg" aria-expanded="false"></button></div><div class="pplist" id="pp-list" role="listbox"></div>` +
    `<div class="ppfoot"><kbd>↑</kbd><kbd>↓</kbd> move <kbd>↵</kbd> <span id="pp-enter">pull</span> <kbd>esc</kbd> close<span class="spacer"></span>${PP_KEY} from any page</div>`;
  const q = $('pp-q');
  q.value = pp.q;
  q.addEventListener('input', () => { pp.q = q.value; pp.sel = 0; ppList(); });
  ppList();
  q.focus();
  q.setSelectionRange(q.value.length, q.value.length);
}
function ppTo(repo, tag, hit) {
  pp.mode = 'tags'; pp.repo = repo; pp.tag = tag || 'latest';
  const found = Object.values(pp.search).flatMap((a) => a.items || []).find((h) => h.name === repo);
  pp.hub = hit || found || null;
  ppTags();
}
function ppTags() {
  if (!pp.tags[pp.repo]) hubAsk('tags', pp.repo);
  const ans = pp.tags[pp.repo], local = haveOf(pp.repo).flatMap((im) => (im.RepoTags || []).filter((t) => split(t).repo === pp.repo).map((t) => split(t).tag));
  const list = [];
  for (const t of ((ans && ans.items) || []).concat(local)) if (!list.includes(t)) list.push(t);
  if (!list.includes(pp.tag)) list.unshift(pp.tag);
  pp.tagList = list;
  const h = pp.hub, img = haveOf(pp.repo)[0];
  const right = !ans ? 'Loading tags…' : ans.error ? 'Docker Hub can\'t be reached' : '';
  const rows = list.map((t) => {
    const im = ui.images.find((i) => (i.RepoTags || []).includes(pp.repo + ':' + t));
    const have = im ? `<span class="sub">Have${im.Pulled ? ' · pulled ' + esc(ago(im.Pulled)) : ''}</span>` : '';
    return `<div class="pprow${t === pp.tag ? ' on' : ''}" role="radio" aria-checked="${t === pp.tag}" data-pptag="${esc(t)}"><b>${esc(t)}</b><span class="spacer"></span>${have}</div>`;
  }).join('');
  const mine = ui.images.find((i) => (i.RepoTags || []).includes(pp.repo + ':' + pp.tag));
  const note = mine ? `<p class="pphint">You have <b>${esc(pp.repo + ':' + pp.tag)}</b>${mine.Pulled ? ', pulled ' + esc(ago(mine.Pulled)) : ''}. Pull again to get any updates; only changed layers download.</p>` : '';
  $('pp').innerHTML = `<div class="pphead"><button class="ibtn quiet" data-ppback title="Back (Esc)" aria-label="Back">${icon('caret', 'flip')}</button>${tile(h ? h.icon : img && img.icon, 'stack')}<div class="nm"><b>${esc(pp.repo)}${h && h.official === true ? ' <span class="badge">Official</span>' : ''}</b><span class="sub">${esc(h ? h.description || '' : '')}${h ? ' · ' + esc(stars(h.stars)) : ''}</span></div></div>` +
    `<div class="ppsec">Tag<span class="spacer"></span>${esc(right)}</div><div class="pplist" id="pp-tags" role="radiogroup">${rows}</div>${note}` +
    `<div class="ppfoot"><kbd>↑</kbd><kbd>↓</kbd> tag <kbd>↵</kbd> pull <kbd>esc</kbd> back<span class="spacer"></span>${btn(mine ? 'Pull again' : 'Pull ' + esc(pp.tag), 'data-ppgo', 'primary')}</div>`;
  $('pp').focus();
  const on = $('pp').querySelector('.pprow.on');
  if (on && on.scrollIntoView) on.scrollIntoView({ block: 'nearest' });
}
function ppPick(r) {
  if (!r) return;
  if (r.kind === 'exact') return pullRef(r.ref);
  if (r.kind === 'hub') return ppTo(r.h.name, 'latest', r.h);
  const s = split(r.ref);
  if (hostOf(s.repo) === HUB && !r.ref.includes('@')) return ppTo(s.repo, s.tag);
  pullRef(r.ref);
}
function ppPlace() {
  const el = $('pp'), b = document.querySelector('[data-pullopen]');
  if (!el || !b || !pp.open) return;
  const k = el.offsetWidth ? el.getBoundingClientRect().width / el.offsetWidth : 1, r = b.getBoundingClientRect();
  el.style.left = Math.max(8, r.right - el.offsetWidth * k) / k + 'px';
  el.style.top = (r.bottom + 8) / k + 'px';
  el.style.setProperty('--ax', r.width / 2 / k - 5 + 'px');
}
function openPull(q) {
  if (ui.view !== 'images' || ui.imgd) { ui.imgd = null; show('images'); }
  let el = $('pp');
  if (!el) { el = document.createElement('div'); el.id = 'pp'; el.className = 'pp'; el.tabIndex = -1; document.body.appendChild(el); }
  Object.assign(pp, { open: true, mode: 'search', q: q || '', sel: 0, repo: '', hub: null, signin: false });
  el.hidden = false;
  const b = document.querySelector('[data-pullopen]');
  if (b) b.setAttribute('aria-expanded', 'true');
  ppSearch();
  ppPlace();
}
function closePull() {
  if (!pp.open) return;
  pp.open = false;
  const el = $('pp');
  if (el) { el.hidden = true; el.innerHTML = ''; }
  const b = document.querySelector('[data-pullopen]');
  if (b) b.setAttribute('aria-expanded', 'false');
}
window.addEventListener('keydown', (e) => {
  if ((e.metaKey || e.ctrlKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === 'p') { e.preventDefault(); e.stopPropagation(); return pp.open ? closePull() : openPull(); }
  if (!pp.open || document.querySelector('dialog[open]') || e.target.closest('[data-form]')) return;
  const tags = pp.mode === 'tags';
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    const d = e.key === 'ArrowDown' ? 1 : -1;
    if (tags) { const l = pp.tagList, i = l.indexOf(pp.tag); pp.tag = l[(i + d + l.length) % l.length]; ppTags(); }
    else if (pp.items.length) { pp.sel = (pp.sel + d + pp.items.length) % pp.items.length; ppList(); }
  } else if (e.key === 'Enter') {
    e.preventDefault();
    if (tags) pullRef(pp.repo + ':' + pp.tag); else ppPick(pp.items[pp.sel]);
  } else if (e.key === 'Escape' || (tags && e.key === 'Backspace')) {
    e.preventDefault();
    if (tags) { pp.mode = 'search'; ppSearch(); } else closePull();
  }
}, true);
document.addEventListener('pointerdown', (e) => {
  if (pp.open && !e.target.closest('#pp') && !e.target.closest('[data-pullopen]')) closePull();
}, true);
document.addEventListener('click', (e) => {
  if (!pp.open || !e.target.closest('#pp')) return;
  const t = e.target.closest('[data-pp], [data-pptag], [data-ppback], [data-ppgo], [data-ppsignin], #pp-reg');
  if (!t) return;
  const d = t.dataset;
  if (t.id === 'pp-reg') return regMenu();
  if (d.pp !== undefined) return ppPick(pp.items[Number(d.pp)]);
  if (d.pptag !== undefined) { pp.tag = d.pptag; return ppTags(); }
  if (d.ppback !== undefined) { pp.mode = 'search'; return ppSearch(); }
  if (d.ppgo !== undefined) return pullRef(pp.repo + ':' + pp.tag);
  if (d.ppsignin !== undefined) { pp.signin = true; ppList(); const u = $('pp').querySelector('[data-form="pp"] input[name="user"]'); if (u) u.focus(); }
});
window.addEventListener('resize', ppPlace);
