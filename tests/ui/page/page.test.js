// The embedded page in Chromium against a real daemon through the test bridge: what the lists show, the
// row and batch actions, the other list views, the engine's power, the VM panel, Settings, and hostile
// texts that must show as text.
'use strict';
const { test: plainTest, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { World, BRIDGE, eventually, tableRows, rowFor } = require('./support.js');

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
let w, page;
const skip = fs.existsSync(BRIDGE) ? false : `the test bridge is not built (${BRIDGE})`;
const test = (name, fn) => plainTest(name, { skip }, fn);

before(async () => {
  if (skip) return;
  w = new World();
  await w.startDaemon();
  w.loadBusybox();
  w.docker('run', '-d', '--name', 'up1', 'busybox', 'sleep', '1000');
  w.docker('create', '--name', 'made1', 'busybox', 'true');
  w.docker('run', '-d', '--name', 'tricky', '--label', 'note=' + HOSTILE, '--label', 'dev.zarv.domain=evil.example/#' + HOSTILE,
    '-p', '127.0.0.1::80', 'busybox', 'sh', '-c', `echo '${HOSTILE}'; sleep 1000`);
  w.seenIntro();
  await w.startBridge();
  page = await w.openPage();
});
after(async () => { if (w) await w.close(); });

async function show(view) {
  await page.click(`.nav [data-view="${view}"]`);
  await page.waitForFunction((v) => document.getElementById('title').textContent.toLowerCase() === v, view);
}
const names = async () => (await tableRows(page)).map((r) => r.name).sort();
const psNames = () => w.lines('ps', '-a', '--format', '{{.Names}}').sort();
const psState = (name) => w.docker('inspect', '-f', '{{.State.Status}}', name);
async function confirm(label) {
  const b = page.locator('.dim .alert button', { hasText: label });
  await b.click();
  await page.waitForSelector('.dim', { state: 'detached' });
}
async function noScriptRan() {
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#content img, #toasts img, .dim img').count(), 0);
  assert.deepEqual(page.errors, []);
}

test('the containers table shows what docker ps -a shows', async () => {
  await eventually(async () => JSON.stringify(await names()) === JSON.stringify(psNames()), 20000, 'the listed containers');
  const rows = await tableRows(page);
  const byName = Object.fromEntries(rows.map((r) => [r.name, r.state]));
  assert.match(byName.up1, /\brunning\b/);
  assert.match(byName.made1, /\bcreated\b/);
  assert.match(await page.textContent('#ltabs'), /All 3\s*Running 2\s*Stopped 1/);
});

test('a container run from the command line appears without a reload', async () => {
  const before = await page.evaluate(() => performance.timeOrigin);
  // It ends on SIGTERM, so Stop and Restart do not wait out the stop timeout.
  w.docker('run', '-d', '--name', 'w2', 'busybox', 'sh', '-c', "trap 'exit 0' TERM; while :; do sleep 1; done");
  await eventually(async () => (await names()).includes('w2'), 10000, 'w2 in the table');
  assert.equal(await page.evaluate(() => performance.timeOrigin), before);
});

test('row actions do what docker ps then shows', async () => {
  const row = () => rowFor(page, 'w2');
  const act = async (label) => row().locator(`button[aria-label="${label}"]`).click();
  await act('Stop');
  await eventually(() => psState('w2') === 'exited', 20000, 'w2 stopped');
  await eventually(async () => /exited/.test(await row().locator('.pill').getAttribute('class')), 10000, 'the row to say stopped');
  await act('Start');
  await eventually(() => psState('w2') === 'running', 20000, 'w2 started');
  const started = w.docker('inspect', '-f', '{{.State.StartedAt}}', 'w2');
  await eventually(async () => (await row().locator('button[aria-label="Restart"]').isEnabled()), 10000, 'Restart enabled');
  await act('Restart');
  await eventually(() => w.docker('inspect', '-f', '{{.State.StartedAt}}', 'w2') !== started && psState('w2') === 'running', 20000, 'w2 restarted');
  await row().locator('[data-more]').click();
  await page.click('.menu button:text-is("Pause")');
  await eventually(() => psState('w2') === 'paused', 20000, 'w2 paused');
  await eventually(async () => /paused/.test(await row().locator('.pill').getAttribute('class')), 10000, 'the row to say paused');
  await row().locator('[data-more]').click();
  await page.click('.menu button:text-is("Resume")');
  await eventually(() => psState('w2') === 'running', 20000, 'w2 resumed');
  await act('Remove');
  await confirm('Remove');
  await eventually(() => !psNames().includes('w2'), 20000, 'w2 removed');
  await eventually(async () => !(await names()).includes('w2'), 10000, 'w2 gone from the table');
});

test('picking three rows and deleting them removes them', async () => {
  for (const n of ['p1', 'p2', 'p3']) w.docker('create', '--name', n, 'busybox', 'true');
  await eventually(async () => { const n = await names(); return ['p1', 'p2', 'p3'].every((x) => n.includes(x)); }, 10000, 'p1..p3 listed');
  for (const n of ['p1', 'p2', 'p3']) await rowFor(page, n).locator('[data-pickbox]').click();
  await eventually(async () => /3\s*selected/.test(await page.textContent('#hright')), 5000, 'three picked');
  await page.click('#hright [data-bulk="2"]');
  assert.match(await page.textContent('.dim h2'), /^Delete 3 containers\?$/);
  await confirm('Delete');
  await eventually(() => !psNames().some((n) => /^p[123]$/.test(n)), 20000, 'p1..p3 removed');
  assert.ok(psNames().includes('up1'));
});

test('images, volumes and networks list and remove what the docker CLI shows', async () => {
  w.docker('commit', 'made1', 'spare:one');
  w.docker('volume', 'create', 'vol1');
  w.docker('network', 'create', 'net1');
  const cases = [
    ['images', 'spare', () => w.lines('images', '--format', '{{.Repository}}'), ['Remove']],
    ['volumes', 'vol1', () => w.lines('volume', 'ls', '--format', '{{.Name}}'), ['Remove']],
    ['networks', 'net1', () => w.lines('network', 'ls', '--format', '{{.Name}}'), ['Remove']],
  ];
  for (const [view, name, cli] of cases) {
    await show(view);
    await eventually(async () => {
      const shown = (await names()).filter((n) => n !== '<none>');
      const want = cli().filter((n) => n !== '<none>');
      return want.every((n) => shown.includes(n)) && shown.every((n) => want.includes(n));
    }, 15000, `${view} as the CLI lists them`);
    await rowFor(page, name).locator('button[aria-label="Remove"]').click();
    await confirm('Remove');
    await eventually(() => !cli().includes(name), 20000, `${name} removed`);
    await eventually(async () => !(await names()).includes(name), 10000, `${name} gone from ${view}`);
  }
  await show('networks');
  assert.equal(await rowFor(page, 'bridge').locator('button[aria-label="Remove"]').count(), 0);
});

test('hostile texts show as text in every view', async () => {
  await show('containers');
  // The address chip comes from a label, but only as a host under the container domain: else the name.
  const chip = rowFor(page, 'tricky').locator('.chip');
  await eventually(async () => (await chip.count()) === 1, 15000, 'the address chip');
  assert.match(await chip.textContent(), /^tricky\.zarv\.(localhost|internal)$/);
  await chip.click();
  const opened = await page.evaluate(() => window.__zarvSent.map((t) => JSON.parse(t)).filter((m) => m.cmd === 'open').pop());
  assert.match(opened.name, /^https?:\/\/tricky\.zarv\.(localhost|internal)$/);
  await rowFor(page, 'tricky').locator('a.name').click();
  await page.waitForSelector('#content .detail');
  assert.ok((await page.textContent('#content .detail')).includes(HOSTILE));
  await page.click('#title [data-back]');
  // Names the engine refuses can still reach the page from elsewhere: every list view draws them as text.
  // Each view is drawn and read in one turn of the page, before the next real lists can replace these.
  const seen = await page.evaluate((h) => {
    const now = Math.floor(Date.now() / 1000);
    const id = 'f'.repeat(64);
    zarv.on({ type: 'lists',
      containers: [{ Id: id, Names: ['/' + h], Image: h, ImageID: 'sha256:' + 'e'.repeat(64), State: 'exited', Status: 'Exited (1) 1 minute ago', Created: now, Labels: { 'com.docker.compose.project': h }, Ports: [] }],
      images: [{ Id: 'sha256:' + 'e'.repeat(64), RepoTags: [h + ':' + h], Size: 1, Created: now }],
      volumes: [{ Name: h, Driver: h }], networks: [{ Id: h, Name: h, Driver: h, IPAM: { Config: [{ Subnet: h }] } }] });
    zarv.on({ type: 'notice', kind: 'error', text: 'engine said ' + h, op: h });
    zarv.on({ type: 'notice', kind: 'ok', text: h });
    zarv.on({ type: 'removed', name: h, deleted: true });
    const out = {};
    for (const v of ['containers', 'images', 'volumes', 'networks']) {
      show(v);
      const c = document.getElementById('content');
      out[v] = { text: c.textContent.includes(h), imgs: c.querySelectorAll('img').length, rows: c.querySelectorAll('tbody tr').length };
    }
    show('containers');
    containerAction('remove', id);
    out.dialog = document.querySelector('.dim h2').textContent;
    document.querySelector('.dim').close();
    out.toasts = document.getElementById('toasts').textContent.includes('engine said ' + h);
    return out;
  }, HOSTILE);
  for (const v of ['containers', 'images', 'volumes', 'networks']) assert.deepEqual(seen[v], { text: true, imgs: 0, rows: seen[v].rows }, v);
  assert.equal(seen.dialog, `Remove ${HOSTILE}?`);
  assert.ok(seen.toasts);
  await noScriptRan();
  await page.evaluate(() => send('refresh'));
  await eventually(async () => (await names()).includes('tricky'), 15000, 'the real lists back');
});

test('Settings saves the preferences file', async () => {
  await show('settings');
  await page.click('[data-accent="green"]');
  await page.click('[data-theme-pick="light"]');
  const file = path.join(w.home, '.zarv', 'ui.json');
  await eventually(() => {
    const p = JSON.parse(fs.readFileSync(file, 'utf8'));
    return p.accent === 'green' && p.theme === 'light';
  }, 10000, 'ui.json to hold the choices');
  assert.ok(await page.evaluate(() => document.body.classList.contains('light')));
  const p = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(p.tab, undefined);
});

test('the VM panel shows the engine resources and saves a change', async () => {
  await show('settings');
  await page.click('[data-stab="resources"]');
  const slider = page.locator('[data-res="cpus"]');
  await slider.waitFor();
  const cur = Number(await slider.inputValue());
  const max = Number(await slider.getAttribute('max'));
  const want = cur > 1 ? cur - 1 : Math.min(max, cur + 1);
  assert.notEqual(want, cur);
  await slider.fill(String(want));
  await page.click('[data-saveres]');
  await eventually(() => {
    const r = spawnSync('curl', ['-s', '--unix-socket', w.sock, 'http://x/zarv/resources'], { encoding: 'utf8' });
    return JSON.parse(r.stdout).cpus === want;
  }, 15000, 'the engine settings to hold the new CPU count');
  await eventually(async () => (await page.textContent('#toasts')).includes('Saved'), 10000, 'the saved notice');
});

test('with the daemon stopped the page says so, and its Start brings the engine up', async () => {
  await show('containers');
  await w.stopDaemon();
  await page.waitForSelector('#content .empty h2:text-is("Zarv is not running")', { timeout: 20000 });
  assert.equal(await page.getAttribute('body', 'data-vm'), 'stopped');
  await page.click('#content [data-start]');
  await eventually(async () => (await names()).includes('up1'), 60000, 'the containers back after Start');
  assert.notEqual(await page.getAttribute('body', 'data-vm'), 'stopped');
  assert.deepEqual(page.errors, []);
});
