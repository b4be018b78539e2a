// The event switch every native event enters, and the page-wide listeners.
import { $, copiedBtn, isBuilderImage, isBuilderVolume, isBuildWorker, msText, render, send, size, toast,
  ui } from './core.js';
import { applyPrefs, gotPrefs, isDark, setPref, textSize } from './prefs.js';
import { navGo, setRail } from './frame.js';
import { show, sortClick } from './lists.js';
import { batchHas, headClick, openRow, pickClick, typing } from './picking.js';
import { openImage, removeImage } from './images.js';
import { isUp } from './containers.js';
import { confirmRemove, containerAction, openMenu, projectAsk, runHold, runImage } from './runflow.js';
import { engineToast, pulledToast, removedEvent, starCard, starCheck, starMoment, welcomeCard } from './toasts.js';
import { engineShown, listenToast, memMore, oomCheck, paintEngine, powerEngine, publishListening, renderStatus, setVm,
  toolsBar } from './statusbar.js';
import { vmEvent } from './vm.js';
import { askSources, renderSettings, settingsClick } from './settings.js';
import { buildEvent, buildLayersEvent, buildsEvent } from './builds.js';
import { buildAsk } from './buildwith.js';
import { shEvent, shPublished, shPublishListening } from './share.js';
import { closeDetail, detailEvent, openDetail, viewContainer } from './detail.js';
import { scanEvent } from './scan.js';
import { importEvent } from './import.js';
import { diagEvent } from './diag.js';
import { updateEvent } from './update.js';
import { pullDone, pullEvent, pullRef } from './pulls.js';
import { hubEvent } from './pullpop.js';
import { loginDone, signinRedraw } from './signin.js';
import { gotNeeds, needClose } from './needs.js';
import { fixWatch, whyEvent } from './stopfix.js';
import { k8sOn } from './k8s.js';
function listsEvent(e) {
  const cs = Array.isArray(e.containers) ? e.containers : [];
  ui.containers = cs.filter((c) => !(c.Labels && c.Labels['io.zarv.probe'] !== undefined) && !isBuildWorker(c));
  for (const c of ui.containers) {
    if (c.State === 'running') delete ui.startErr[c.Id];
    const s = ui.starting.get(c.Id);
    if (!s) continue;
    // A start is settled once it runs or has run and ended since the click; a stop once it no longer runs.
    const settled = s.kind === 'stop' ? !isUp(c) : c.State === 'running' || (c.ZarvFinishedAt !== s.finished && c.State !== 'created' && c.State !== 'restarting');
    if (settled) { clearTimeout(s.timer); ui.starting.delete(c.Id); }
  }
  for (const id of [...ui.starting.keys()]) if (!ui.containers.some((c) => c.Id === id)) { clearTimeout(ui.starting.get(id).timer); ui.starting.delete(id); }
  oomCheck();
  starCheck();
  const imgs = Array.isArray(e.images) ? e.images : [], vols = Array.isArray(e.volumes) ? e.volumes : [];
  ui.builderImage = imgs.find(isBuilderImage) || null;
  ui.builderVolume = vols.find(isBuilderVolume) || null;
  ui.images = imgs.filter((i) => !isBuilderImage(i));
  ui.volumes = vols.filter((v) => !isBuilderVolume(v));
  ui.networks = Array.isArray(e.networks) ? e.networks : [];
  shPublished();
  fixWatch();
  render();
  paintEngine();
  if (ui.openAfter && ui.containers.some((c) => c.Id === ui.openAfter.id)) {
    const w = ui.openAfter;
    ui.openAfter = null;
    viewContainer(w.id, w.tab);
  }
}
const zarv = {
  on(e) {
    if (!e || typeof e !== 'object') return;
    if (detailEvent(e)) return;
    switch (e.type) {
      case 'state': setVm(e.state, e.error); break;
      case 'vm': vmEvent(e); break;
      case 'status':
        ui.status = e;
        document.body.classList.toggle('dev', !!e.dev);
        document.body.classList.toggle('share', e.share !== undefined ? !!e.share : !!e.dev);
        render();
        askSources();
        break;
      case 'domains': ui.suffix = e.suffix || ui.suffix; ui.domainsOn = !!e.on; ui.https = e.https === true; render(); break;
      case 'usage': ui.usage = e; renderStatus(); break;
      case 'enginerestarted': engineToast(e); break;
      case 'update': case 'updatestate': case 'updateprogress': case 'updateready': case 'updatecancelled': case 'updateerror': case 'enginestale': updateEvent(e); break;
      case 'tools': toolsBar(e); break;
      case 'lists': listsEvent(e); break;
      case 'removed': if (!batchHas('images', e.name)) removedEvent(e); break;
      case 'ran': ui.running.delete(e.name); if (ui.need && ui.need.image === e.name) needClose(true); if (ui.view === 'images') render(); break;
      case 'startfailed': ui.startErr[e.id] = e.error || ''; if (ui.detail && ui.detail.id === e.id) render(); break;
      case 'lastlogs': whyEvent(e); break;
      case 'listening':
        if (shPublishListening(e)) break;
        ui.listening.set(e.id, Array.isArray(e.ports) ? e.ports : []);
        if (e.offer && Array.isArray(e.ports) && e.ports.length) listenToast(e);
        if (ui.detail && ui.detail.id === e.id) render();
        break;
      case 'detail': if (ui.view !== 'containers') show('containers'); openDetail(e.id); break;
      case 'pull': pullEvent(e); break;
      case 'pulled':
        ui.picked = e.name; pullDone(e.name); pulledToast(e);
        starMoment('Pulled ' + e.name + ' in ' + msText(Number(e.ms) || 0) + '.');
        if (ui.view === 'images') render();
        break;
      case 'imagelayers': if (ui.imgd && ui.imgd.name === e.name) { ui.imgd.layers = e; render(); } break;
      case 'needs': gotNeeds(e); break;
      case 'scanprogress': case 'scanresult': case 'scanhistory': scanEvent(e); break;
      case 'importsources': case 'inventory': case 'importstep': case 'importdone': importEvent(e); break;
      case 'diaglogs': case 'diagcrashes': case 'diagsendcrash': case 'diagsend': case 'diagreport': case 'lastcrash': diagEvent(e); break;
      case 'hub': hubEvent(e); break;
      case 'share': case 'shares': case 'shareaccount': case 'sharelogin': case 'shareusage': case 'sharetunnels': case 'sharetraffic': shEvent(e); break;
      case 'logins': ui.logins = { items: Array.isArray(e.items) ? e.items : [], store: e.store || '', stores: e.stores || {} }; signinRedraw(); break;
      case 'login': loginDone(e); break;
      case 'k8s': case 'k8sop': case 'k8slogs': case 'k8slogs-end': k8sOn(e); break;
      case 'builds': buildsEvent(e); break;
      case 'build': buildEvent(e); break;
      case 'buildlayers': buildLayersEvent(e); break;
      case 'buildpruned':
        ui.bwPruning = false;
        if (e.error) toast('error', "Couldn't clear the build cache: " + e.error);
        else toast('ok', 'Build cache cleared' + (e.freed ? ': freed ' + size(e.freed) : ''));
        renderSettings();
        break;
      case 'buildwith': ui.bw = e; renderSettings(); break;
      case 'buildask': buildAsk(e.engine); break;
      case 'usedcontext': if (e.error) toast('error', "Couldn't switch docker: " + e.error); break;
      case 'prefs':
        gotPrefs(e.prefs);
        applyPrefs();
        render();
        paintEngine();
        renderStatus();
        break;
      case 'proxy':
        ui.proxy = e;
        ui.pxDraft = Object.assign({}, e.settings || {});
        renderSettings();
        break;
      case 'resources':
        ui.res = e;
        ui.resDraft = { cpus: e.cpus, memory_mib: e.memory_mib };
        renderSettings();
        break;
      case 'fonts': ui.fonts = { families: e.families || [], mono: e.mono || [] }; renderSettings(); break;
      case 'about': ui.about = e; renderSettings(); break;
      case 'view': if (['containers', 'images', 'volumes', 'networks', 'builds', 'settings'].includes(e.view)) show(e.view); break;
      case 'textsize': textSize(Number(e.step) || 0); break;
      case 'welcome': welcomeCard(); break;
      case 'starprompt': starCard('Zarv started your container.'); break;
      case 'notice':
        if (e.kind === 'ok' && e.image && e.open) { ui.launched.set(e.image, e.open); runHold(e.image, e.text, e.open, e.ms); break; }
        toast(e.kind === 'ok' ? 'ok' : 'error', e.text, e.op, e.open, e.act, e.why);
        break;
      default: break;
    }
  },
};
window.zarv = zarv;

// Listeners.
document.querySelectorAll('.nav').forEach((n) => n.addEventListener('click', (e) => {
  const b = e.target.closest('[data-view]');
  if (b) show(b.dataset.view);
}));
$('strip-settings').addEventListener('click', () => show('settings'));
$('k8s-settings').addEventListener('click', () => { setPref('tab', 'kubernetes'); show('settings'); });
$('theme-toggle').addEventListener('click', () => setPref('theme', isDark() ? 'light' : 'dark'));
$('rail-toggle').addEventListener('click', () => setRail(!document.body.classList.contains('rail'), true));
$('nav-back').addEventListener('click', () => navGo(-1));
$('nav-fwd').addEventListener('click', () => navGo(1));
$('vm-card').addEventListener('click', (e) => { if (document.body.classList.contains('rail') && !e.target.closest('#vm-toggle')) setRail(false, true); });
$('vm-toggle').addEventListener('click', () => powerEngine(engineShown().shown === 'running' ? 'stop' : 'start'));
$('hright').addEventListener('click', headClick);
$('ltabs').addEventListener('click', headClick);
$('title').addEventListener('click', (e) => {
  if (!e.target.closest('[data-back]')) return;
  if (ui.detail) closeDetail(); else if (ui.imgd) { ui.imgd = null; render(); }
});
$('statusbar').addEventListener('click', (e) => {
  const t = e.target.closest('button');
  if (!t) return;
  if (t.hasAttribute('data-engine-sw')) powerEngine(engineShown().shown === 'running' ? 'stop' : 'start');
  else if (t.dataset.statusGo) show(t.dataset.statusGo);
  else if (t.dataset.openSite) send('open', { name: t.dataset.openSite });
  else if (t.hasAttribute('data-memmore')) memMore();
});
$('gq').addEventListener('input', () => { ui.filter = $('gq').value.trim(); render(); });
$('gq').addEventListener('keydown', (e) => { if (e.key === 'Escape') { $('gq').value = ''; ui.filter = ''; $('gq').blur(); render(); } });
document.addEventListener('keydown', (e) => {
  const mod = e.metaKey || e.ctrlKey;
  if (!mod || e.altKey || e.shiftKey) return;
  const k = e.key.toLowerCase();
  if (k === 'k' || k === 'f') { e.preventDefault(); const logf = k === 'f' && document.querySelector('.logfilter'); const f = logf || $('gq'); f.focus(); f.select(); }
  else if (k === 'b' && !typing()) { e.preventDefault(); setRail(!document.body.classList.contains('rail'), true); }
  else if (e.key === '[') { e.preventDefault(); navGo(-1); }
  else if (e.key === ']') { e.preventDefault(); navGo(1); }
});

function contentClick(e) {
  const c = $('content');
  if (Date.now() - ui.resizedAt < 300 || e.target.closest('th .edge')) return;
  if (pickClick(e)) return;
  const t = e.target.closest('[data-pull], [data-sort], [data-rmi], [data-run], [data-c], [data-rmvol], [data-rmnet], [data-listenpub], [data-open], [data-more], [data-gmore], [data-g], [data-stab], [data-scale], [data-logsize], [data-theme-pick], [data-accent], [data-domains], [data-https], [data-open-site], [data-pxmode], [data-pxc], [data-savepx], [data-saveres], [data-vmpower], [data-restartvm], [data-detail], [data-golive], [data-img], [data-copy], [data-imgtab], [data-back], [data-start], [data-memmore], [data-group], [data-rowopen]');
  if (!t || !c.contains(t)) return;
  const d = t.dataset;
  if (d.pull !== undefined) return pullRef(d.pull);
  if (d.sort !== undefined) return sortClick(ui.view, d.sort);
  if (d.rmi !== undefined) return removeImage(d.rmi);
  if (d.run !== undefined) return ui.need && ui.need.image === d.run ? needClose(false) : runImage(d.run);
  if (d.c !== undefined) return containerAction(d.c, d.id);
  if (d.rmvol !== undefined) return confirmRemove(`Remove volume ${d.rmvol}?`, 'Its data is deleted for good.', 'Remove', () => send('rmvol', { name: d.rmvol }));
  if (d.rmnet !== undefined) return confirmRemove(`Remove network ${d.name || d.rmnet}?`, '', 'Remove', () => send('rmnet', { id: d.rmnet }));
  if (d.listenpub !== undefined) return publishListening(d.listenpub);
  if (d.open !== undefined) return send('open', { name: d.open });
  if (d.more !== undefined) return openMenu(t, d.more);
  if (d.gmore !== undefined) return openMenu(t, null, d.gmore);
  if (d.g !== undefined) { e.stopPropagation(); return projectAsk(d.project, d.g); }
  if (settingsClick(t)) return;
  if (d.openSite !== undefined) return send('open', { name: d.openSite });
  if (d.detail !== undefined) return openDetail(d.detail);
  if (d.golive !== undefined) return viewContainer(d.golive);
  if (d.img !== undefined) return openImage(d.img);
  if (d.copy !== undefined) { send('copy', { name: d.copy }); return copiedBtn(t); }
  if (d.imgtab !== undefined) { ui.imgd.tab = d.imgtab; return render(); }
  if (d.back !== undefined) { closeDetail(true); ui.imgd = null; return render(); }
  if (d.start !== undefined) return powerEngine('start');
  if (d.memmore !== undefined) return memMore();
  if (d.group !== undefined) { if (ui.collapsed.has(d.group)) ui.collapsed.delete(d.group); else ui.collapsed.add(d.group); return render(); }
  if (d.rowopen !== undefined) {
    if (e.target.closest('button, a, input, select, [role="checkbox"]') || String(window.getSelection()) !== '') return;
    return openRow(t);
  }
}
$('content').addEventListener('click', contentClick);
