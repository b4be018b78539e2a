// The Kubernetes views in Chromium against a real daemon running the stand-in k3s node: the pods' states,
// a pod's log followed and stopped, Delete reaching the node's kubectl, the cluster settings pane writing
// what `zarv k8s set` writes, and kubectl's texts shown as text.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { World, eventually, rowLayout } = require('./support.js');

const BIN = process.env.ZARV_TEST_BIN;
const SRC = process.env.ZARV_SOURCE_DIR || path.resolve(__dirname, '../../..');
// Without double quotes, so that it passes through the shell line that plants it.
const HOSTILE = '<img src=x onerror=window.__pwned=1>';
let w, page;

before(async () => {
  w = new World();
  await w.startDaemon();
  await w.startBridge();
  page = await w.openPage();
  // The first-open question comes first; this test has no answer to give it.
  if (await page.waitForSelector('.dim', { timeout: 5000 }).catch(() => null)) {
    await page.keyboard.press('Escape');
    await page.waitForSelector('.dim', { state: 'detached' });
  }
});
after(async () => { if (w) await w.close(); });

// The node as the program makes it, from the stand-in image loaded into the daemon.
function startNode() {
  const dir = path.join(BIN, 'fixtures', 'k3s');
  const r = spawnSync('/bin/sh', [path.join(SRC, 'tests/fixtures/k3s-image.sh'), dir, path.join(BIN, 'tests', 'k3s-standin')], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('k3s fixture: ' + r.stderr);
  w.docker('load', '-i', path.join(dir, 'k3s.tar'));
  w.docker('run', '-d', '--name', 'zarv-k8s', '-v', 'zarv-k8s:/var/lib/rancher/k3s', 'rancher/k3s:v1.37.1-k3s1', 'server');
  // kubectl's log answers for the web pod carry markup: the node's kubectl stands in front of the real one.
  w.docker('exec', 'zarv-k8s', 'sh', '-c', `mkdir -p /real && ln -sf /bin/k3s /real/kubectl && rm /bin/kubectl &&
    printf '#!/bin/sh\\ncase "$*" in *logs*web-*) echo %s ;; esac\\nexec /real/kubectl "$@"\\n' "'${HOSTILE}'" > /bin/kubectl && chmod +x /bin/kubectl`);
}
const calls = () => w.docker('exec', 'zarv-k8s', 'cat', '/var/lib/rancher/k3s/calls');
const k8sJson = () => JSON.parse(fs.readFileSync(path.join(w.home, '.zarv', 'k8s.json'), 'utf8'));
async function show(view) {
  await page.click(`.nav [data-view="${view}"]`);
  await page.waitForFunction((v) => document.getElementById('title').textContent.toLowerCase().startsWith(v), view);
}
async function noScriptRan() {
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#content img, #toasts img').count(), 0);
  assert.deepEqual(page.errors, []);
}
const podRow = (name) => page.locator('#content tr[data-kpodrow]').filter({ has: page.locator(`a.name:text-is("${name}")`) });

test('the cluster settings pane writes the settings as zarv k8s set does', async () => {
  await page.click('#k8s-settings');
  await page.waitForSelector('.kpane');
  await page.click('[data-k8slan="on"]');
  await eventually(() => fs.existsSync(path.join(w.home, '.zarv', 'k8s.json')) && k8sJson().lan === true, 30000, 'lan on in k8s.json');
  await page.waitForSelector('#toasts .toast:has-text("Kubernetes settings saved")');
  assert.deepEqual(k8sJson(), { lan: true, tls_san: [] });

  // A port outside the range is refused on the page; nothing reaches the settings.
  await page.fill('[data-k8sportf]', '80');
  await page.click('[data-k8sport]');
  await page.waitForSelector('#toasts .toast:has-text("must be a number from 1024 to 65535")');
  assert.deepEqual(k8sJson(), { lan: true, tls_san: [] });

  await page.fill('[data-k8ssanf]', 'k8s.example.test, 10.1.2.3');
  await page.click('[data-k8ssan]');
  await eventually(() => k8sJson().tls_san.length === 2, 30000, 'the names in k8s.json');
  await page.waitForFunction(() => !document.querySelector('[data-k8sportf]').disabled);
  await page.fill('[data-k8sportf]', '17643');
  await page.click('[data-k8sport]');
  await eventually(() => k8sJson().port === 17643, 30000, 'the port in k8s.json');
  assert.deepEqual(k8sJson(), { lan: true, tls_san: ['k8s.example.test', '10.1.2.3'], port: 17643 });
  await page.waitForFunction(() => document.querySelector('[data-k8sportf]').value === '17643');
  await noScriptRan();
});

test('the pods show their states as kubectl names them', async () => {
  startNode();
  await show('pods');
  await page.waitForSelector('#content tr[data-kpodrow]', { timeout: 60000 });
  const cases = [['web-5d8f7b9c4-crash', 'CrashLoopBackOff', 'failed'], ['api-7c9d6f5b8-init', 'Init:1/2', 'paused'], ['worker-old', 'Terminating', 'paused']];
  for (const [name, text, cls] of cases) {
    const pill = podRow(name).locator('.pill');
    assert.equal(await pill.textContent(), text, name);
    assert.match(await pill.getAttribute('class'), new RegExp(`\\b${cls}\\b`), name);
  }
  // kube-system starts folded; its group row counts its pods.
  assert.equal(await podRow('coredns-ccb96694c-x7l2q').count(), 0);
  assert.match(await page.locator('tr.grp', { hasText: 'kube-system' }).textContent(), /1 of 1 running/);
  await noScriptRan();
});

test('the pods and services rows keep each icon and name on one line, apart', async () => {
  await show('pods');
  await page.waitForSelector('#content tr[data-kpodrow]', { timeout: 60000 });
  const pods = await rowLayout(page, '#content tr[data-kpodrow]');
  assert.ok(pods.length >= 3);
  assert.deepEqual(pods.filter((r) => r.fault), []);
  await show('services');
  await page.waitForSelector('#content tr[data-ksvcrow]', { timeout: 60000 });
  const services = await rowLayout(page, '#content tr[data-ksvcrow]');
  assert.ok(services.length >= 1);
  assert.deepEqual(services.filter((r) => r.fault), []);
  await show('pods');
});

test("a pod's log follows, shows kubectl's text as text, and stops when its page closes", async () => {
  await page.click('tr.grp:has-text("kube-system")');
  await podRow('coredns-ccb96694c-x7l2q').locator('[data-ktab="logs"]').click();
  await page.waitForSelector('.kconsole .ln:text-is("CoreDNS-1.12.1")');
  await page.waitForSelector('.kconsole .ln:text-is("tick 2")', { timeout: 15000 });
  const following = () => w.docker('exec', 'zarv-k8s', 'ps', '-o', 'args').split('\n').filter((l) => l.includes('logs') && l.includes('coredns'));
  assert.ok(following().length > 0, 'kubectl logs runs in the node');
  await page.click('#title [data-kback]');
  await eventually(() => following().length === 0, 15000, 'kubectl logs to end in the node');

  await podRow('web-5d8f7b9c4-crash').locator('a.name').click();
  await page.click('[data-ktab="logs"]');
  await page.waitForSelector(`.kconsole .ln:text-is(${JSON.stringify(HOSTILE)})`);
  await page.waitForSelector('.kconsole .kend');
  assert.match(await page.textContent('.kconsole'), /unknown directive "bad"/);
  await page.click('#title [data-kback]');
  await noScriptRan();
});

test("Delete reaches the node's kubectl and the pod leaves the list", async () => {
  await podRow('web-5d8f7b9c4-crash').locator('[data-kdel]').click();
  await page.locator('.dim .alert button', { hasText: 'Delete' }).click();
  await page.waitForSelector('#toasts .toast:has-text("Deleting pod web-5d8f7b9c4-crash")');
  assert.match(calls(), /^kubectl delete pod -n default web-5d8f7b9c4-crash --wait=false$/m);
  await eventually(async () => (await podRow('web-5d8f7b9c4-crash').count()) === 0, 15000, 'the pod gone from the list');
  await noScriptRan();
});
