// The containers view: Compose groups, rows, the ports cell and a container's local web address.
import { ago, btn, cname, esc, ibtn, icon, isZarvK8s, localUrl, refLabel, registerScreen, send, shareOn, size,
  statusPill, tile, ui } from './core.js';
import { noMatch, renderEmpty, sortBy, table } from './lists.js';
import { CHECK, chosen, kept, listed, LISTS, pickAt, pickCell, picks } from './picking.js';
import { shareCell } from './share_dialogs.js';
export { projectOf, isUp, renderContainers, publicPorts, ports, projectAction };
const CONTAINER_SORT = {
  name: cname, image: (c) => c.Image || '', state: (c) => c.State || '',
  ports: (c) => Math.min(Infinity, ...(c.Ports || []).filter((p) => p.PublicPort).map((p) => p.PublicPort)),
  size: (c) => { const i = imageOf(c); return i ? Number(i.Size) || 0 : 0; }, created: (c) => Number(c.Created) || 0,
};
const projectOf = (c) => (c.Labels || {})['com.docker.compose.project'];
const isUp = (c) => c.State === 'running' || c.State === 'paused';

function renderContainers() {
  if (!kept('containers').length) return renderEmpty('containers');
  const items = sortBy(listed('containers'), 'containers', CONTAINER_SORT);
  if (!items.length) return noMatch(ui.tab.containers);
  const rows = [], seen = new Set();
  for (const c of items) {
    const p = projectOf(c);
    if (!p) { rows.push(containerRow(c)); continue; }
    if (seen.has(p)) continue;
    seen.add(p);
    const members = items.filter((x) => projectOf(x) === p);
    rows.push(projectRow(p, members));
    if (!ui.collapsed.has(p)) members.forEach((m, i) => rows.push(containerRow(m, true, i === members.length - 1)));
  }
  const sharing = shareOn() && typeof shareCell === 'function';
  const head = [['Name', '', 'name', { share: 3 }], ['State', '', 'state', { share: 1.2 }], ['Ports', '', 'ports', { share: 1.2 }]];
  if (sharing) head.push(['Share', '', null, { share: 1 }]);
  head.push(['Size', 'r', 'size', { share: 1 }], ['Created', 'c-created', 'created', { share: 1 }]);
  table(head, rows, 'containers');
}
function projectRow(p, members) {
  const pickable = members.filter((m) => LISTS.containers.can(m));
  const pk = picks('containers');
  const n = pickable.filter((m) => pk.has(m.Id)).length;
  const st = !n ? 'false' : n === pickable.length ? 'true' : 'mixed';
  const running = members.filter((m) => m.State === 'running').length;
  const open = !ui.collapsed.has(p);
  const acts = [];
  if (members.some((m) => !isUp(m))) acts.push(btn(`${icon('play')} Start all`, `data-g="start" data-project="${esc(p)}"`));
  if (members.some(isUp)) acts.push(btn(`${icon('stop')} Stop all`, `data-g="stop" data-project="${esc(p)}"`));
  acts.push(ibtn('more', 'More actions for ' + p, `data-gmore="${esc(p)}"`, 'quiet'));
  return `<tr class="group" data-key="g:${esc(p)}" data-group="${esc(p)}"><td class="pick"><span class="box" role="checkbox" tabindex="0" data-pickgroup="${esc(JSON.stringify(pickable.map((m) => m.Id)))}" aria-checked="${st}" aria-label="Select the project's containers" title="Select all in this project">${CHECK()}</span></td>` +
    `<td data-fill><div class="namecell"><span class="chev">${open ? '▾' : '▸'}</span>${tile(null, 'stack')}<div class="nm"><b>${esc(p)}</b><span class="sub">Compose · ${running} of ${members.length} running</span></div></div></td>` +
    `<td class="acts"><div class="row acts">${acts.join('')}</div></td></tr>`;
}
function containerRow(c, member, lastMember) {
  const name = cname(c), up = isUp(c);
  const url = c.State === 'running' && (c.Ports || []).length > 0 ? localUrl(c) : '';
  const reach = !!url;
  const k8s = isZarvK8s(c);
  const img = imageOf(c);
  const busy = ui.starting.get(c.Id);
  const starting = !!busy && busy.kind === 'start', stopping = !!busy && busy.kind === 'stop' && up;
  const acts = [];
  acts.push(up ? ibtn('restart', 'Restart', `data-c="restart" data-id="${esc(c.Id)}"`) : ibtn('restart', 'Start it to restart it', 'disabled'));
  if (stopping) acts.push(ibtn('spinner', 'Stopping…', 'disabled', 'halt rolling'));
  else if (up) acts.push(ibtn('stop', 'Stop', `data-c="stop" data-id="${esc(c.Id)}"`, 'halt'));
  else acts.push(ibtn(starting ? 'spinner' : 'play', starting ? 'Starting…' : 'Start', `data-c="start" data-id="${esc(c.Id)}"`, 'go' + (starting ? ' rolling' : '')));
  if (k8s) acts.push(ibtn('lock', 'Kubernetes is managed in Settings → Kubernetes', 'data-stab="kubernetes"', 'quiet'));
  else acts.push(ibtn('trash', 'Remove', `data-c="remove" data-id="${esc(c.Id)}"`, 'danger'));
  acts.push(ibtn('more', 'More actions for ' + name, `data-more="${esc(c.Id)}"`, 'quiet'));
  const sub = reach ? `<button class="chip" data-open="${esc(url)}" title="Open ${esc(url)}"><span>${esc(url.replace(/^https?:\/\//, ''))}</span></button>` : `<span class="sub">${esc(refLabel(c.Image || ''))}</span>`;
  const shareTd = shareOn() && typeof shareCell === 'function' ? `<td>${shareCell(c)}</td>` : '';
  return `<tr class="${chosen('containers', c).trim()}" data-key="c:${esc(c.Id)}" ${pickAt('containers', c)} data-rowopen="c">${pickCell('containers', c)}` +
    `<td><div class="namecell">${member ? `<span class="tree${lastMember ? ' last' : ''}"></span>` : ''}<span class="tile-wrap">${tile(c.icon, 'cube').replace('</span>', (reach ? `<i class="mascot" title="Reachable at ${esc(url)}"></i>` : '') + '</span>')}</span>` +
    `<div class="nm"><a class="name" data-detail="${esc(c.Id)}">${esc(name)}</a>${k8s ? ` <span class="k8s" title="Zarv's Kubernetes cluster"><svg viewBox="0 0 24 24" class="ico"><path d="${K8S_LOGO}"/></svg></span>` : ''}${sub}</div></div></td>` +
    `<td>${statusPill(c)}</td><td>${ports(c, 1) || '<span class="muted">—</span>'}</td>${shareTd}` +
    `<td class="r">${imageSize(c)}</td><td class="c-created">${c.Created ? esc(ago(c.Created)) : ''}</td>` +
    `<td class="acts"><div class="row acts">${acts.join('')}</div></td></tr>`;
}
function publicPorts(c) {
  const seen = new Set(), out = [];
  for (const p of c.Ports || []) {
    if (!p.PublicPort || seen.has(p.PublicPort)) continue;
    seen.add(p.PublicPort);
    out.push(p);
  }
  return out;
}
function ports(c, first) {
  const all = publicPorts(c);
  if (!all.length) return '';
  const shown = first && all.length > first ? all.slice(0, first) : all;
  let html = shown.map((p) => `<a class="port" data-open="http://localhost:${Number(p.PublicPort)}">${Number(p.PublicPort)}→${Number(p.PrivatePort)}</a>`).join('');
  if (shown.length < all.length) {
    const rest = all.slice(shown.length);
    html += `<button class="link" data-detail="${esc(c.Id)}" title="${esc(rest.map((p) => `${p.PublicPort}→${p.PrivatePort}`).join('\n'))}">+${rest.length} more</button>`;
  }
  return html;
}
// A host name of letters, digits, hyphens and dots only: a label cannot turn the address into another site's
// ("evil.example/#" would otherwise be "http://evil.example/#.zarv.localhost").
function imageOf(c) {
  return ui.images.find((i) => i.Id === c.ImageID) || ui.images.find((i) => (i.RepoTags || []).includes(c.Image));
}
function imageSize(c) { const i = imageOf(c); return i ? esc(size(i.Size)) : '<span class="muted">—</span>'; }
function projectAction(p, action, members) {
  for (const m of members || ui.containers.filter((c) => projectOf(c) === p)) {
    if (action === 'start' && isUp(m)) continue;
    if ((action === 'stop' || action === 'restart') && !isUp(m)) continue;
    send('container', { action, id: m.Id });
  }
}
registerScreen('containers', { render: renderContainers });
