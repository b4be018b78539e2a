// The Pods view's tabs and bulk delete, and sharing a cluster service, in Chromium against a real daemon
// running the stand-in k3s node and the stand-in relay: the tabs group the pods by what their states
// mean, picked pods are deleted through the node's kubectl, and a shared service gets an engine forward
// that visitors reach through the relay and that goes when the link is stopped.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { World, eventually } = require('./support.js');
const { recordEvents, startRelay, visit } = require('./screens.js');

const BIN = process.env.ZARV_TEST_BIN;
const SRC = process.env.ZARV_SOURCE_DIR || path.resolve(__dirname, '../../..');
let w, page, relay;

// The node as the engine knows it, from the stand-in image; the service "web" gets a real web server
// on its cluster address inside the node, so a forward to it answers.
function startNode() {
  const dir = path.join(BIN, 'fixtures', 'k3s');
  const r = spawnSync('/bin/sh', [path.join(SRC, 'tests/fixtures/k3s-image.sh'), dir, path.join(BIN, 'tests', 'k3s-standin')], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('k3s fixture: ' + r.stderr);
  w.docker('load', '-i', path.join(dir, 'k3s.tar'));
  w.docker('run', '-d', '--name', 'zarv-k8s', '--label', 'dev.zarv.k8s=1', '--cap-add', 'NET_ADMIN',
    '-v', 'zarv-k8s:/var/lib/rancher/k3s', 'rancher/k3s:v1.37.1-k3s1', 'server');
  w.docker('exec', 'zarv-k8s', 'sh', '-c',
    'ip addr add 10.43.87.12/32 dev lo && mkdir -p /www && echo hello-from-web > /www/index.html && httpd -p 10.43.87.12:8088 -h /www');
}

const connects = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1');
  s.on('connect', () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
});
// The loopback ports the engine has forwarded for sharing, by its own log.
function forwards() {
  const f = path.join(w.home, '.zarv', 'logs', 'daemon.log');
  if (!fs.existsSync(f)) return [];
  return fs.readFileSync(f, 'utf8').split('\n').filter((l) => l.includes('Kubernetes address forwarded for sharing'))
    .map((l) => JSON.parse(l).fields).map((x) => ({ to: x.to, port: Number(String(x.at).split(':')[1]) }));
}
const calls = () => w.docker('exec', 'zarv-k8s', 'cat', '/var/lib/rancher/k3s/calls');
async function show(view) {
  await page.click(`.nav [data-view="${view}"]`);
  await page.waitForFunction((v) => document.getElementById('title').textContent.toLowerCase().startsWith(v), view);
}
const podRow = (name) => page.locator('#content tr[data-kpodrow]').filter({ has: page.locator(`a.name:text-is("${name}")`) });
const svcRow = (name) => page.locator('#content tr[data-ksvcrow]').filter({ has: page.locator(`a.name:text-is("${name}")`) });
const podNames = () => page.$$eval('#content tr[data-kpodrow] a.name', (as) => as.map((a) => a.textContent).sort());
const tabs = () => page.$$eval('#ltabs [data-ltab]', (bs) => bs.map((b) => `${b.dataset.ltab} ${b.querySelector('.n').textContent}`));

before(async () => {
  w = new World();
  w.seenIntro();
  await w.startDaemon();
  relay = await startRelay(w, path.join(w.home, 'relay'));
  Object.assign(w.env, { ZARV_SHARE_SERVER: relay.server, ZARV_SHARE_CA: relay.ca, ZARV_SHARE_TOKEN: 'test-token' });
  await w.startBridge();
  startNode();
  page = await w.openPage();
  await page.waitForFunction(() => typeof shEvent === 'function' && ui.status);
});
after(async () => { if (w) await w.close(); });

test('the Pods tabs group the pods by what their states mean', async () => {
  await show('pods');
  await page.waitForSelector('#content tr[data-kpodrow]', { timeout: 60000 });
  // CrashLoopBackOff fails; Init:1/2 and Terminating wait; nothing is done.
  assert.deepEqual(await tabs(), ['all 4', 'running 1', 'waiting 2', 'failing 1']);
  const cases = [['waiting', ['api-7c9d6f5b8-init', 'worker-old']], ['failing', ['web-5d8f7b9c4-crash']], ['running', []]];
  for (const [tab, names] of cases) {
    await page.click(`#ltabs [data-ltab="${tab}"]`);
    await page.waitForSelector(`#ltabs [data-ltab="${tab}"][aria-pressed="true"]`);
    // The running pod is coredns, in the folded kube-system group.
    assert.deepEqual(await podNames(), names, tab);
  }
  await page.click('#ltabs [data-ltab="all"]');
  assert.deepEqual(page.errors, []);
});

test('a service shared once signed in gets an engine forward that visitors reach, removed when the link stops', async () => {
  await page.evaluate(() => zarv.on({ type: 'shareaccount', signedIn: false }));
  await show('services');
  const web = svcRow('web');
  await web.waitFor({ timeout: 30000 });
  // The API server and kube-system are never offered.
  assert.match(await svcRow('kubernetes').locator('.kdash').getAttribute('title'), /Kubernetes API server/);
  await web.locator('[data-kshare]').click();
  // Signed out: the sign-in comes first, naming what waits for it; nothing is shared yet.
  await page.waitForSelector('.dim.shsign b:text-is("service default/web :8088")');
  assert.equal(forwards().length, 0);
  await page.evaluate(() => zarv.on({ type: 'shareaccount', signedIn: true, login: 'tester' }));
  await page.waitForSelector('tr[data-ksvcrow] .kwait, tr[data-ksvcrow] .kshare.klive');
  await eventually(async () => (await web.locator('.kshare.klive').count()) === 1, 60000, 'the service to be live');
  // Its card opens once it is live, named by the service and its port.
  assert.match(await page.locator('.shcardlayer').innerText(), /You're sharing web/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.shcardlayer', { state: 'detached' });
  const fw = forwards();
  assert.equal(fw.length, 1);
  assert.equal(fw[0].to, '10.43.87.12:8088');
  assert.ok(await connects(fw[0].port), 'the forward listens on loopback');
  assert.equal(await web.locator('.kaddr .chip').innerText(), relay.url.replace(/^https:\/\//, ''));

  const got = await visit(relay.url, '/index.html');
  assert.match(got, /hello-from-web/);

  // Dispatched: while a link is live, the ring of the status bar's share mark (".shg.live" has no
  // positioned box of its own) covers the window; that is the share marks' drawing, not this test's question.
  await web.locator('a.name').dispatchEvent('click');
  await page.locator('[data-kstop]').dispatchEvent('click');
  await eventually(async () => !(await connects(fw[0].port)), 20000, 'the forward to be removed');
  await page.waitForSelector('[data-kshare]');
  assert.deepEqual(page.errors, []);
});

test('an address or port from the page that is not one ends the link with a reason, and no forward is made', async () => {
  const events = await recordEvents(page);
  const before = forwards().length;
  const cases = [
    ['10.43.87.12 -H x', 8088, 'service default/web :8088 has no cluster address to share'],
    ['10.43.87.12', 0, 'service default/web :8088 names no port to share'],
    ['10.43.87.12', 70000, 'service default/web :8088 names no port to share'],
    ['192.168.1.1', 8088, 'not an address in the Kubernetes cluster'],
  ];
  for (const [ip, port, reason] of cases) {
    await page.evaluate(([i, p]) => send('k8sshare', { name: 'service default/web :8088', value: { ip: i, port: p, label: 'web', name: '' } }), [ip, port]);
    const got = await eventually(async () => (await events('share')).find((e) => e.state === 'ended'), 20000, 'the link to end');
    assert.deepEqual([got.source, got.error, got.reason], ['service default/web :8088', true, reason], `${ip} ${port}`);
    await page.evaluate(() => { window.__events.length = 0; });
  }
  assert.equal(forwards().length, before);
});

test("picked pods are deleted through the node's kubectl", async () => {
  await show('pods');
  await page.waitForSelector('#content tr[data-kpodrow]');
  await podRow('web-5d8f7b9c4-crash').locator('td.pick').click();
  await podRow('api-7c9d6f5b8-init').locator('td.pick').click();
  await page.waitForSelector('#hright .picked-n:has-text("2")');
  await page.locator('#hright [data-bulk]', { hasText: 'Delete' }).click();
  await page.waitForSelector('.dim .alert h2:text-is("Delete 2 pods?")');
  await page.locator('.dim .alert button', { hasText: 'Delete' }).click();
  await eventually(() => /delete pod -n default api-7c9d6f5b8-init/.test(calls()) && /delete pod -n default web-5d8f7b9c4-crash/.test(calls()), 20000, 'both deletions in the node');
  await eventually(async () => (await podNames()).join() === 'worker-old', 20000, 'the pods gone from the list');
  assert.deepEqual(page.errors, []);
});
