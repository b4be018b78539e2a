// What the page shows follows the engine's real state: after the engine dies no figure of the engine that
// was stays on screen; the Builds screen says why it has nothing when docker cannot read a history; the
// Files tab shows the files the engine mounts into a container (and a bound host file) as they are inside it.
'use strict';
const { test: plainTest, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { World, BRIDGE, eventually, rowFor } = require('./support.js');

let w, page;
const skip = fs.existsSync(BRIDGE) ? false : `the test bridge is not built (${BRIDGE})`;
const test = (name, fn) => plainTest(name, { skip }, fn);

before(async () => {
  if (skip) return;
  w = new World();
  await w.startDaemon();
  w.loadBusybox();
  w.seenIntro();
  // A folder of terminal programs on the app's search path, empty at first (this machine has none).
  fs.mkdirSync(path.join(w.home, 'bin'));
  w.env.PATH = path.join(w.home, 'bin') + ':' + w.env.PATH;
  delete w.env.TERMINAL;
  await w.startBridge();
  page = await w.openPage();
});
after(async () => { if (w) await w.close(); });

const text = (sel) => page.evaluate((s) => (document.querySelector(s) || {}).textContent || '', sel);

test('the Files tab shows the files mounted into a container as they are inside it', async () => {
  const bound = path.join(w.home, 'bound.txt');
  fs.writeFileSync(bound, 'bound from the host\n');
  w.docker('run', '-d', '--name', 'mounted', '-v', bound + ':/bound.txt', 'busybox', 'sleep', '1000');
  await eventually(() => rowFor(page, 'mounted').count(), 20000, 'the container listed');
  await rowFor(page, 'mounted').locator('a.name').click();
  await page.waitForSelector('#content .dhead');
  await page.click('[data-dtab="files"]');
  const shown = async (p) => page.evaluate((q) => {
    const r = document.querySelector(`tr[data-ffile="${q}"]`);
    return r ? r.querySelector('td.num').textContent : null;
  }, p);
  const check = async (dir, files) => {
    await page.click(`[data-fdir="${dir}"]`);
    await page.waitForSelector(`tr[data-ffile="${files[0]}"]`, { timeout: 20000 });
    for (const f of files) {
      const bytes = Number(w.docker('exec', 'mounted', 'stat', '-c', '%s', f));
      assert.ok(bytes > 0, `${f} holds something inside the container`);
      const want = await page.evaluate((n) => size(n), bytes);
      await eventually(async () => (await shown(f)) === want, 10000, `${f} shown as ${want}`);
    }
  };
  await check('/', ['/bound.txt']);
  await check('/etc', ['/etc/hosts', '/etc/hostname', '/etc/resolv.conf']);
  await page.click('tr[data-ffile="/etc/hosts"]');
  const hosts = w.docker('exec', 'mounted', 'cat', '/etc/hosts');
  await eventually(async () => (await page.textContent('.fprev')).trim() === hosts, 20000, 'the preview of /etc/hosts');
  await page.click('[data-fdir="/"]');
  await page.click('tr[data-ffile="/bound.txt"]');
  await eventually(async () => (await page.textContent('.fprev')).trim() === 'bound from the host', 20000, 'the preview of the bound file');
  assert.deepEqual(page.errors, []);
});

test('the Builds screen says in one line why it has nothing when docker cannot read a history', async () => {
  // This machine's docker has no buildx plug-in (the builds tests bring a stand-in of their own).
  await page.click('.nav [data-view="builds"]');
  const why = page.locator('#content .empty .bl-why');
  await why.waitFor({ timeout: 30000 });
  assert.match(await why.textContent(), /docker has no buildx plug-in, so builds keep no history here: install it \(apt install docker-buildx\) and build again\./);
  assert.doesNotMatch(await text('#content'), /No builds yet/);
});

test("a row's Stop shows at once, and a Start that exits at once ends with the exit", async () => {
  // The first process ignores TERM, so the stop waits for the engine's kill.
  w.docker('run', '-d', '--name', 'slow-stop', 'busybox', 'sh', '-c', 'trap "" TERM; while true; do sleep 1; done');
  w.docker('create', '--name', 'quick-exit', 'busybox', 'sh', '-c', 'exit 3');
  await page.click('.nav [data-view="containers"]');
  if (await page.locator('#content .dhead').count()) await page.click('#title [data-back]');
  await eventually(async () => (await rowFor(page, 'slow-stop').count()) && (await rowFor(page, 'quick-exit').count()), 20000, 'both rows');
  const running = () => w.docker('inspect', '-f', '{{.State.Running}}', 'slow-stop') === 'true';

  await rowFor(page, 'slow-stop').locator('[data-c="stop"]').click();
  await rowFor(page, 'slow-stop').locator('button[title="Stopping…"]').waitFor({ timeout: 5000 });
  assert.equal(running(), true, 'the stop shows while the engine still stops it');
  await eventually(() => !running(), 30000, 'the container stopped');
  await eventually(async () => /Killed \(137\)/.test(await rowFor(page, 'slow-stop').locator('.pill').textContent()), 20000, 'the row showing the kill');
  assert.equal(await rowFor(page, 'slow-stop').locator('button[title="Stopping…"]').count(), 0);

  await rowFor(page, 'quick-exit').locator('[data-c="start"]').click();
  await eventually(async () => /Failed \(3\)/.test(await rowFor(page, 'quick-exit').locator('.pill').textContent()), 20000, 'the row showing the exit');
  assert.equal(w.docker('inspect', '-f', '{{.State.ExitCode}}', 'quick-exit'), '3');
  assert.equal(await rowFor(page, 'quick-exit').locator('button[title="Starting…"]').count(), 0, 'the spinner ended with the exit');
  assert.equal(await rowFor(page, 'quick-exit').locator('button[title="Start"]').count(), 1);
  assert.deepEqual(page.errors, []);
});

test('Open in Terminal finds a terminal the desktop has, and without one points to the console', async () => {
  w.docker('run', '-d', '--name', 'shell-here', 'busybox', 'sleep', '1000');
  await page.click('.nav [data-view="containers"]');
  if (await page.locator('#content .dhead').count()) await page.click('#title [data-back]');
  await eventually(() => rowFor(page, 'shell-here').count(), 20000, 'the row');
  await rowFor(page, 'shell-here').locator('a.name').click();
  await page.waitForSelector('#content .dhead');
  await page.click('[data-dtab="terminal"]');
  await page.click('[data-term]');
  await eventually(async () => /Could not open Terminal: no terminal program is installed here .*type the commands in this tab's console instead/.test(await text('#toasts')),
    20000, 'the word about the console');
  assert.equal(await page.locator('.termbox, #content .console').count() > 0, true, 'the console is on the tab');

  // konsole, as KDE has it: it is given the script to run with -e.
  const called = path.join(w.home, 'konsole-args');
  fs.writeFileSync(path.join(w.home, 'bin', 'konsole'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${called}'\n`, { mode: 0o755 });
  await page.click('[data-term]');
  await eventually(() => fs.existsSync(called), 20000, 'konsole started');
  const args = fs.readFileSync(called, 'utf8').trim().split('\n');
  assert.equal(args[0], '-e');
  assert.match(fs.readFileSync(args[1], 'utf8'), /exec -it shell-here sh -c/);
  fs.rmSync(args[1], { force: true });
  await page.click('#title [data-back]');
});

test('after the engine dies no figure of it stays on screen', async () => {
  w.docker('run', '-d', '--name', 'dies-with-it', 'busybox', 'sleep', '1000');
  await page.click('.nav [data-view="containers"]');
  if (await page.locator('#content .dhead').count()) await page.click('#title [data-back]');
  await eventually(() => rowFor(page, 'dies-with-it').count(), 20000, 'the running container listed');
  await eventually(async () => /running/.test(await text('#statusbar')) && (await text('#vm-running')) === String(w.lines('ps', '-q').length), 20000, 'the engine figures');
  await w.stopDaemon();
  await eventually(async () => /Zarv is not running/.test(await text('#content')), 30000, 'the stopped state');
  await eventually(async () => (await text('#vm-running')) === '—' && (await text('#vm-cpus')) === '—' && (await text('#vm-mem')) === '—',
    10000, 'the VM card blanked');
  assert.doesNotMatch(await text('#statusbar'), /\d+ of \d+ running|MB of|GB of/);
  for (const id of ['n-containers', 'n-images', 'n-volumes', 'n-networks', 'n-pods', 'n-services']) {
    assert.match(await text('#' + id), /^(—|)$/, `${id} shows no figure of the engine that was`);
  }
  assert.equal(await text('#vm-state'), 'Off');
  assert.deepEqual(page.errors, []);
});
