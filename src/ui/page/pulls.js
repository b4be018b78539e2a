// Pulls under way: a row per pull at the top of the Images list, its progress, its end and why it failed.
import { $, btn, esc, icon, render, send, size, split, tagPill, toast, ui } from './core.js';
import { show } from './lists.js';
import { registerStatusParts, renderStatus } from './statusbar.js';
import { closePull, hostOf, HUB, hubAsk, normRef, openPull, pp, ppTo } from './pullpop.js';
import { loginFor, loginsOn, signinForm } from './signin.js';
export { pulling, pullRef, pullsChanged, pullEvent, pullDone, pullRow, pullsItem };
const pulling = (name) => { const p = ui.pulls.get(name); return !!p && (p.phase === 'asking' || p.phase === 'pulling'); };
const pullPct = (p) => p.total ? Math.min(100, Math.floor(p.got / p.total * 100)) : 0;
function pullRef(ref) {
  if (!ref) return;
  const name = normRef(ref);
  closePull();
  if (pulling(name)) return;
  const again = ui.images.some((i) => (i.RepoTags || []).includes(name));
  ui.pulls.delete(name);
  ui.pulls.set(name, { name, phase: 'asking', got: 0, total: 0, again });
  send('pull', { name });
  pullsChanged();
}
function cancelPull(name) {
  const p = ui.pulls.get(name);
  if (!p || !pulling(name)) return;
  p.phase = 'cancelled'; p.end = Date.now();
  send('cancelpull', { name });
  pullsChanged();
  setTimeout(() => { if (ui.pulls.get(name) === p) { ui.pulls.delete(name); pullsChanged(); } }, 2500);
}
function pullsChanged() { if (ui.view === 'images' && !ui.imgd) render(); else renderStatus(); }
function pullKind(text, name) {
  const t = String(text || '');
  if (/has no tag|manifest unknown|manifest for .* not found/i.test(t)) return 'notag';
  if (/couldn't find an image called|pull access denied|repository does not exist|requested access to the resource is denied/i.test(t)) return hostOf(split(name).repo) === HUB ? 'notfound' : 'auth';
  if (/unauthori[sz]ed|authentication required|no basic auth credentials|denied/i.test(t)) return 'auth';
  if (/timed? ?out|connection (reset|refused|closed|lost)|network|no such host|lookup |EOF|TLS handshake|dial tcp|broken pipe/i.test(t)) return 'network';
  return 'other';
}
function pullEvent(e) {
  let p = ui.pulls.get(e.name);
  if (e.cancelled || (p && p.phase === 'cancelled')) { if (e.state === 'done') send('refresh'); return; }
  if (!p) { p = { name: e.name, phase: 'asking', got: 0, total: 0, again: false }; ui.pulls.set(e.name, p); }
  if (e.state === 'progress') {
    if (!p.at) { p.at = Date.now(); p.g0 = Number(e.got) || 0; }
    const was = p.phase;
    p.phase = 'pulling'; p.got = Number(e.got) || 0; p.total = Number(e.total) || 0;
    if (was === 'pulling') return pullTick(p);
  } else if (e.state === 'started') {
    p.phase = 'pulling';
  } else if (e.state === 'done') {
    send('refresh');
    if (e.error) {
      p.phase = 'failed'; p.error = String(e.error); p.kind = pullKind(p.error, p.name);
      if (ui.view !== 'images' || ui.imgd) toast('error', p.error, e.op);
      if (p.kind === 'notfound') hubAsk('search', split(p.name).repo.toLowerCase());
    } else { p.phase = 'done'; p.end = Date.now(); }
  }
  pullsChanged();
}
function pullDone(name) { const p = ui.pulls.get(name); if (p && p.phase !== 'cancelled') { p.phase = 'done'; p.end = p.end || Date.now(); } }
function pullNums(p) {
  const secs = p.at ? (Date.now() - p.at) / 1000 : 0, rate = secs > 1 ? (p.got - (p.g0 || 0)) / secs : 0;
  const left = rate > 0 ? Math.ceil((p.total - p.got) / rate) : 0;
  let t = `<b>${esc(size(p.got))}</b> of ${esc(size(p.total))} · ${pullPct(p)}%`;
  if (left > 2) t += ' · about ' + (left < 90 ? `${left} s` : `${Math.round(left / 60)} min`) + ' left';
  return t;
}
function pullPath(repo) { const h = hostOf(repo); return h === HUB ? repo : repo.slice(h.length + 1); }
function pullCell(p) {
  const { repo, tag } = split(p.name), host = hostOf(repo), path = pullPath(repo);
  if (p.phase === 'asking' || p.phase === 'pulling') {
    if (!p.total) return `<div class="pbar stripe"><i></i></div><span class="pnum">${p.phase === 'asking' ? `Asking ${esc(host)} for ${esc(path)}:${esc(tag)}…` : 'Starting…'}</span>`;
    return `<div class="pbar"><i style="width:${pullPct(p)}%"></i></div><span class="pnum">${pullNums(p)}</span>`;
  }
  if (p.phase === 'done') return '<div class="pbar"><i style="width:100%"></i></div><span class="pnum">Pulled</span>';
  if (p.phase === 'cancelled') return '<span class="pmsg">Cancelled. Nothing was added; layers that finished are kept for the next pull.</span>';
  const k = p.kind;
  if (k === 'notfound') {
    const got = (pp.search[repo.toLowerCase()] || {}).items || [];
    const near = got.find((h) => h.official && h.name !== repo) || got.find((h) => h.name !== repo);
    let more = '';
    if (near) more = ` Did you mean <button class="link" data-pnear="${esc(near.name)}" data-pname="${esc(p.name)}">${esc(near.name)}</button>?`;
    else if (!loginFor(HUB) && loginsOn()) more = ` If it's private, <button class="link" data-psignin="${esc(p.name)}">sign in to Docker Hub</button>.`;
    return `<span class="pmsg"><b>Not found.</b> Docker Hub has no image called <b>${esc(repo)}</b>.${more}</span>`;
  }
  if (k === 'notag') {
    const tags = host === HUB ? ` <button class="link" data-ptags="${esc(repo)}" data-pname="${esc(p.name)}">See its tags</button>` : '';
    return `<span class="pmsg"><b>Not found.</b> ${esc(repo)} has no tag <b>${esc(tag)}</b>.${tags}</span>`;
  }
  if (k === 'auth') {
    const first = `<b>Sign-in needed.</b> <b>${esc(host)}</b> wants a sign-in for ${esc(path)}`;
    if (!loginsOn()) return `<span class="pmsg">${first}. Run <code>docker login${host === HUB ? '' : ' ' + esc(host)}</code>, then Retry.</span>`;
    const have = loginFor(host);
    const who = have ? `, and ${esc(have.username || 'the saved sign-in')} can't pull it` : '';
    return `<span class="pmsg">${first}${who}.</span>${signinForm('pull:' + p.name, host, 'Sign in and pull')}`;
  }
  if (k === 'network') return '<span class="pmsg"><b class="warn">Connection lost.</b> Retry starts it again; the layers already here are kept.</span>';
  return `<span class="pmsg"><b>Didn't pull.</b> ${esc(p.error)}</span>`;
}
function pullRow(p) {
  const { repo, tag } = split(p.name), under = p.phase === 'asking' || p.phase === 'pulling';
  let tileCls = 'blue', ic = 'spinner', line = p.phase === 'asking' ? 'Starting' : (p.again ? 'Updating' : 'Pulling');
  if (p.phase === 'done') { ic = 'check'; line = 'Pulled'; }
  if (p.phase === 'cancelled') { tileCls = ''; ic = 'x'; line = 'Cancelled'; }
  if (p.phase === 'failed') { tileCls = p.kind === 'network' ? 'yellow' : 'red'; ic = p.kind === 'auth' ? 'lock' : p.kind === 'network' ? 'warning' : 'x'; line = "Didn't pull"; }
  const acts = [];
  if (under) acts.push(btn('Cancel pull', `data-pcancel="${esc(p.name)}"`));
  if (p.phase === 'failed') {
    if (!['notfound', 'notag'].includes(p.kind) && !(p.kind === 'auth' && loginsOn())) acts.push(btn('Retry', `data-pretry="${esc(p.name)}"`));
    acts.push(btn('Dismiss', `data-pdismiss="${esc(p.name)}"`));
  }
  const tint = p.phase === 'failed' ? (p.kind === 'network' ? ' pwarn' : ' pfail') : under ? ' pon' : '';
  return `<tr class="pullrow${tint}" data-key="pull:${esc(p.name)}"><td class="pick"></td><td><div class="namecell"><span class="tile ptile ${tileCls}">${icon(ic)}</span><div class="nm"><b>${esc(repo)}</b><span class="sub">${esc(line)}</span></div></div></td>` +
    `<td>${tagPill(tag)}</td><td colspan="5" class="pcell" data-pcell="${esc(p.name)}">${pullCell(p)}</td><td class="acts"><div class="row acts">${acts.join('')}</div></td></tr>`;
}
function pullTick(p) {
  const w = $('pullword');
  if (w) w.textContent = pullWord(); else renderStatus();
  if (ui.view !== 'images' || ui.imgd) return;
  const cell = [...document.querySelectorAll('[data-pcell]')].find((c) => c.dataset.pcell === p.name);
  if (!cell) return render();
  const bar = cell.querySelector('.pbar:not(.stripe) i');
  if (!bar) { cell.innerHTML = pullCell(p); return; }
  bar.style.width = pullPct(p) + '%';
  const n = cell.querySelector('.pnum');
  if (n) n.innerHTML = pullNums(p);
}
function pullsUnder() { return [...ui.pulls.values()].filter((p) => p.phase === 'asking' || p.phase === 'pulling'); }
function pullWord() {
  const on = pullsUnder(), got = on.reduce((s, p) => s + p.got, 0), total = on.reduce((s, p) => s + p.total, 0);
  return `Pulling ${on.length}` + (total ? ` · ${Math.min(100, Math.floor(got / total * 100))}%` : '');
}
function pullsItem() {
  if (!pullsUnder().length) return '';
  return `<button class="sbtn" data-pullsgo title="Show the pulls in Images">${icon('download')}<span id="pullword">${esc(pullWord())}</span></button>`;
}
function pullRowsClick(e) {
  const t = e.target.closest('[data-pcancel], [data-pretry], [data-pdismiss], [data-pnear], [data-ptags], [data-psignin], [data-pullsgo]');
  if (!t) return;
  const d = t.dataset;
  if (d.pullsgo !== undefined) return show('images');
  if (d.pcancel !== undefined) return cancelPull(d.pcancel);
  if (d.pretry !== undefined) return pullRef(d.pretry);
  if (d.pdismiss !== undefined) { ui.pulls.delete(d.pdismiss); delete ui.signin['pull:' + d.pdismiss]; return pullsChanged(); }
  if (d.pnear !== undefined) { ui.pulls.delete(d.pname); pullsChanged(); return openPull(d.pnear); }
  if (d.ptags !== undefined) { ui.pulls.delete(d.pname); pullsChanged(); openPull(); return ppTo(d.ptags, 'latest'); }
  if (d.psignin !== undefined) {
    const p = ui.pulls.get(d.psignin);
    if (p) { p.kind = 'auth'; pullsChanged(); const f = document.querySelector(`[data-form="pull:${CSS.escape(d.psignin)}"] input[name="user"]`); if (f) f.focus(); }
  }
}
document.addEventListener('click', pullRowsClick);
registerStatusParts({ pullsItem });
