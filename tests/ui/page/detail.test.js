// The container page in Chromium against a real daemon through the test bridge: the log shows the last
// lines and follows, closing the page ends both streams, a figures sample arrives, the console keeps its
// folder and shows an exit, Files lists and saves into ~/Downloads, the environment editor's change is
// what docker inspect shows, and log lines holding markup show as text.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { World, eventually, rowFor } = require('./support.js');

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
let w, page;

before(async () => {
  w = new World();
  await w.startDaemon();
  w.loadBusybox();
  w.docker('run', '-d', '--name', 'logger', 'busybox', 'sh', '-c',
    `echo first line; echo '${HOSTILE}'; i=0; while true; do echo tick $i; i=$((i+1)); sleep 1; done`);
  w.docker('run', '-d', '--name', 'envc', '-e', 'FOO=1', 'busybox', 'sleep', '1000');
  await w.startBridge();
  page = await w.openPage();
});
after(async () => { if (w) await w.close(); });

async function openPage(name) {
  await eventually(async () => (await rowFor(page, name).count()) === 1, 20000, name + ' in the list');
  // The first start's question about reaching containers is not what these tests are about.
  while (await page.locator('.dim.welcome, .dim .welcome').count()) await page.keyboard.press('Escape');
  await rowFor(page, name).locator('a.name').click();
  await page.waitForSelector('#content .dhead');
}
async function closePage() {
  await page.click('#title [data-back]');
  await page.waitForSelector('#content .dhead', { state: 'detached' });
}
const tab = (t) => page.click(`[data-dtab="${t}"]`);
const logText = () => page.$$eval('.logbox .ll', (ls) => ls.map((l) => l.textContent));

// The bridge's own threads, by name.
function threads() {
  const dir = `/proc/${w.bridge.pid}/task`;
  return fs.readdirSync(dir).map((t) => { try { return fs.readFileSync(`${dir}/${t}/comm`, 'utf8').trim(); } catch (_) { return ''; } });
}
// How many connections the bridge holds to the engine: the engine's ends of its socket, matched to the
// bridge's ends by their peers.
function engineConns() {
  const out = spawnSync('ss', ['-xpn'], { encoding: 'utf8' }).stdout.split('\n');
  const peersOfEngine = new Set();
  const bridgeInodes = [];
  for (const l of out) {
    const f = l.trim().split(/\s+/);
    if (f.length < 8) continue;
    if (f[4] === w.sock) peersOfEngine.add(f[7]);
    if (l.includes(`pid=${w.bridge.pid},`)) bridgeInodes.push(f[5]);
  }
  return bridgeInodes.filter((i) => peersOfEngine.has(i)).length;
}

test('the log shows the last lines, follows new ones, and markup shows as text', async () => {
  await openPage('logger');
  await tab('logs');
  await eventually(async () => (await logText()).includes('first line'), 20000, 'the first line');
  const ticks = async () => (await logText()).filter((t) => t.startsWith('tick ')).length;
  const seen = await ticks();
  await eventually(async () => (await ticks()) > seen + 1, 20000, 'new lines followed');
  assert.ok((await logText()).includes(HOSTILE));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#content img').count(), 0);
  await closePage();
});

test('a stats sample arrives, and closing the page ends both streams', async () => {
  let calm = Infinity;
  for (let i = 0; i < 5; i++) { calm = Math.min(calm, engineConns()); await new Promise((r) => setTimeout(r, 100)); }
  await openPage('logger');
  await page.waitForSelector('.statsrow .card .lbl:text-is("CPU")', { timeout: 20000 });
  await tab('logs');
  await eventually(async () => (await logText()).includes('first line'), 20000, 'the log');
  await tab('overview');
  await eventually(() => threads().includes('zarv-logs') && threads().includes('zarv-stats'), 10000, 'both streams running');
  await closePage();
  const names = ['zarv-logs', 'zarv-logs-emit', 'zarv-stats'];
  await eventually(() => !threads().some((t) => names.includes(t)), 10000, 'the stream threads to end');
  await eventually(() => engineConns() <= calm, 10000, `the engine connections back to ${calm}`);
  // Opening and leaving at once, before a stream could start, leaves nothing either.
  await openPage('logger');
  await tab('logs');
  await closePage();
  await eventually(() => !threads().some((t) => names.includes(t)) && engineConns() <= calm, 10000, 'nothing left after a quick close');
});

test('the console keeps its folder and shows an exit code', async () => {
  await openPage('logger');
  await tab('terminal');
  const field = page.locator('.termin');
  const run = async (cmd) => {
    const n = await page.locator('.termbox .block').count();
    await field.fill(cmd);
    await field.press('Enter');
    // A busy machine may take a while over three megabytes through the exec stream.
    await page.waitForFunction((k) => { const b = document.querySelectorAll('.termbox .block'); return b.length === k + 1 && !b[k].classList.contains('pending'); }, n, { timeout: 90000 });
    return page.locator('.termbox .block').nth(n);
  };
  await run('cd /tmp');
  const pwd = await run('pwd');
  assert.equal(await pwd.locator('.out').textContent(), '/tmp');
  assert.match(await page.textContent('.termbox .prompt .ps1'), /:\/tmp# $/);
  const ex = await run('exit 3');
  assert.equal(await ex.locator('.exit').textContent(), 'exit 3');
  // Output beyond the cap is cut off with a word, not held.
  const big = await run('yes | head -c 3000000');
  const out = await big.locator('.out').textContent();
  assert.match(out, /\(the output was cut off after 1 MB\)$/);
  assert.ok(out.length < 1100000, String(out.length));
  await closePage();
});

test('Files lists /etc, saves into ~/Downloads under free names, and keeps links inside the container', async () => {
  fs.writeFileSync(path.join(w.home, 'secret'), 'host-secret\n');
  w.docker('exec', 'logger', 'sh', '-c', `ln -s /etc /tmp/etclink && ln -s ${w.home}/secret /tmp/out && ln -s ../../../../../../../../etc/passwd /tmp/up`);
  await openPage('logger');
  await tab('files');
  await page.click('tr[data-fdir="/etc"]');
  await page.waitForSelector('tr[data-ffile="/etc/passwd"]', { timeout: 20000 });
  await page.click('tr[data-ffile="/etc/passwd"]');
  await eventually(async () => (await page.textContent('.fprev')).includes('root:'), 20000, 'the preview');
  const want = w.docker('exec', 'logger', 'cat', '/etc/passwd');
  const dl = path.join(w.home, 'Downloads');
  for (const name of ['passwd', 'passwd 2']) {
    await page.click('[data-fsave]');
    await eventually(() => fs.existsSync(path.join(dl, name)), 10000, name);
    await eventually(async () => (await page.textContent('#toasts')).includes('Saved to Downloads as ' + name), 10000, 'the toast for ' + name);
    assert.equal(fs.readFileSync(path.join(dl, name), 'utf8').trim(), want);
  }
  assert.deepEqual(fs.readdirSync(dl).sort(), ['passwd', 'passwd 2']);

  await page.click('[data-fdir="/"]');
  await page.click('tr[data-fdir="/tmp"]');
  await page.waitForSelector('tr[data-fdir="/tmp/etclink"]', { timeout: 20000 });  // a link to a folder is a folder
  await page.click('tr[data-ffile="/tmp/out"]');
  await eventually(async () => /No such file/.test(await page.textContent('.fprev')), 20000, 'the outside link refused');
  assert.ok(!(await page.textContent('.fprev')).includes('host-secret'));
  await page.click('tr[data-ffile="/tmp/up"]');
  await eventually(async () => (await page.textContent('.fprev')).includes('root:'), 20000, 'the climbing link kept inside');
  await closePage();
});

test('the environment editor changes what docker inspect shows, and the container runs again', async () => {
  await openPage('envc');
  await page.click('[data-env="open"]');
  const foo = page.locator('.envrow').filter({ has: page.locator('input.ek[value="FOO"]') });
  await foo.locator('input.ev').fill('changed');
  await page.locator('.envrow').last().locator('input.ek').fill('BAR');
  await page.locator('.envrow').filter({ has: page.locator('input.ek[value="BAR"]') }).locator('input.ev').fill('x <b>y</b>');
  await page.click('[data-env="apply"]');
  assert.match(await page.textContent('.dim .envdiff'), /~ FOO=changed \(was 1\)[\s\S]*\+ BAR=x <b>y<\/b>/);
  await page.click('.dim button:text-is("Restart")');
  const env = () => JSON.parse(w.docker('inspect', '-f', '{{json .Config.Env}}', 'envc'));
  await eventually(() => env().includes('FOO=changed') && env().includes('BAR=x <b>y</b>'), 30000, 'the new environment');
  await eventually(() => w.docker('inspect', '-f', '{{.State.Status}}', 'envc') === 'running', 30000, 'envc running again');
  await eventually(async () => (await page.textContent('dl.overview')).includes('BAR=x <b>y</b>'), 20000, 'the page showing it');
  assert.deepEqual(page.errors, []);
  await closePage();
});
