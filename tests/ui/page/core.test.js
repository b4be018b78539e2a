// The page on its own in Chromium, events fed straight into zarv.on and messages caught by the shim's
// stand-in: the text helpers, the DOM diff, toasts, picking and the hostile-text rule, without an engine.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { launchBrowser } = require('./support.js');

const PAGE = process.env.ZARV_PAGE_HTML;
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
let browser, server, page, port;

// A page host that takes messages and sends nothing back: the page must stand on its own.
before(async () => {
  const html = fs.readFileSync(PAGE);
  server = http.createServer((req, res) => {
    if (req.url === '/') { res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }); return res.end(html); }
    if (req.url === '/events') { res.writeHead(200, { 'content-type': 'text/event-stream' }); return res.write(': open\n\n'); }
    if (req.url === '/msg') { req.resume(); return req.on('end', () => res.end()); }
    res.writeHead(404); res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  port = server.address().port;
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (server) { server.closeAllConnections(); server.close(); }
});
async function fresh() {
  if (page) await page.close();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.addInitScript({ path: require('node:path').join(__dirname, 'shim.js') });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => window.zarv);
  return page;
}
const sent = () => page.evaluate(() => window.__zarvSent.map((t) => JSON.parse(t)));
const now = () => Math.floor(Date.now() / 1000);
const ctr = (name, extra) => Object.assign({ Id: name.padEnd(64, '0'), Names: ['/' + name], Image: 'busybox', ImageID: 'sha256:bb', State: 'running', Status: 'Up 1 minute', Created: now() - 60, ZarvStartedAt: now() - 60, Ports: [], Labels: {} }, extra);

test('the first messages are ready, shares and logins, in that order', async () => {
  await fresh();
  const cmds = (await sent()).map((m) => m.cmd);
  assert.deepEqual(cmds.slice(0, 3), ['ready', 'shares', 'logins']);
  assert.deepEqual(page.errors, []);
});

test('size, time and status texts', async () => {
  const r = await page.evaluate(() => {
    const t = Math.floor(Date.now() / 1000);
    return {
      sizes: [999, 1000, 1500000, 2048e9].map(size),
      ago: [ago(t - 90), ago(t - 90000), ago(t + 50)],
      short: shortStatus('Up About an hour, Exited (0) 3 minutes ago, Less than a second'),
      pills: [{ State: 'exited', ZarvExitCode: 137 }, { State: 'exited', ZarvVmStopped: true, ZarvExitCode: 137 }, { State: 'exited', Status: 'Exited (-1) 3 minutes ago' }]
        .map((c) => [statusText(c), exitClass(c)]),
      split: [split('a/b:1'), split('host:5000/x'), split('x@sha256:' + 'a'.repeat(64)).repo],
      esc: esc(`<a href="x">'&'</a>`),
    };
  });
  assert.deepEqual(r.sizes, ['999 B', '1.0 KB', '1.5 MB', '2048.0 GB']);
  assert.deepEqual(r.ago, ['1 min ago', 'yesterday', 'just now']);
  assert.equal(r.short, 'Up 1 h, Exited (0) 3 min ago, 1 s');
  assert.deepEqual(r.pills, [['Killed (137)', ' killed'], ['Stopped', ''], ['Failed (-1)', ' failed']]);
  assert.deepEqual(r.split, [{ repo: 'a/b', tag: '1' }, { repo: 'host:5000/x', tag: 'latest' }, 'x']);
  assert.equal(r.esc, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
});

test('morph moves a keyed row and keeps the other rows\' nodes', async () => {
  const kept = await page.evaluate(() => {
    const el = document.createElement('ul');
    document.body.appendChild(el);
    morph(el, '<li data-key="a">a</li><li data-key="b">b</li><li data-key="c">c</li>');
    const [a, b, c] = el.children;
    morph(el, '<li data-key="c">c!</li><li data-key="a">a</li><li data-key="b">b</li>');
    const same = el.children[0] === c && el.children[1] === a && el.children[2] === b && c.textContent === 'c!';
    el.remove();
    return same;
  });
  assert.ok(kept);
});

test('a list event draws the containers, a stopped engine the not-running state', async () => {
  await page.evaluate((c) => { zarv.on({ type: 'state', state: 'running' }); zarv.on({ type: 'lists', containers: c, images: [], volumes: [], networks: [] }); },
    [ctr('web'), ctr('probe', { Labels: { 'io.zarv.probe': '1' } }), ctr('buildx_buildkit_x0'), ctr('old', { State: 'exited', Status: 'Exited (2) 1 minute ago', ZarvExitCode: 2 })]);
  const rows = await page.$$eval('#content tr[data-pick] a.name', (a) => a.map((x) => x.textContent));
  assert.deepEqual(rows.sort(), ['old', 'web']);
  assert.equal(await page.textContent('#n-containers'), '2');
  await page.evaluate(() => zarv.on({ type: 'state', state: 'stopped' }));
  assert.equal(await page.textContent('#content h2'), 'Zarv is not running');
  await page.click('#content [data-start]');
  const last = (await sent()).filter((m) => m.cmd === 'start' || (m.cmd === 'setpref' && m.name === 'engineOn'));
  assert.deepEqual(last.map((m) => m.cmd), ['setpref', 'start']);
  await page.evaluate(() => zarv.on({ type: 'state', state: 'running' }));
});

test('toasts live as long as their kind says and carry text, never markup', async () => {
  const r = await page.evaluate((h) => {
    zarv.on({ type: 'notice', kind: 'error', text: h, op: 'op-1' });
    zarv.on({ type: 'notice', kind: 'error', text: 'plain' });
    zarv.on({ type: 'notice', kind: 'ok', text: 'again', act: 'restartvm' });
    zarv.on({ type: 'notice', kind: 'ok', text: 'done' });
    return [...document.querySelectorAll('#toasts .toast')].slice(-4).map((t) => [t.style.getPropertyValue('--life'), t.querySelector('.msg').textContent, [...t.querySelectorAll('.links button')].map((b) => b.textContent)]);
  }, HOSTILE);
  assert.deepEqual(r, [['10000ms', HOSTILE, ['Details', 'Copy']], ['6000ms', 'plain', []], ['8000ms', 'again', ['Restart now']], ['3500ms', 'done', []]]);
  assert.equal(await page.locator('#toasts img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('picking: three of five, Start applies to the stopped ones, Delete asks first and removes one at a time', async () => {
  await fresh();
  await page.evaluate((c) => { zarv.on({ type: 'state', state: 'running' }); zarv.on({ type: 'lists', containers: c, images: [], volumes: [], networks: [] }); },
    ['a1', 'a2', 'a3', 'a4', 'a5'].map((n, i) => ctr(n, i < 2 ? { State: 'exited', Status: 'Exited (0) 1 minute ago', ZarvExitCode: 0 } : {})));
  const box = (n) => page.locator('#content tr[data-pick]').filter({ has: page.locator(`a.name:text-is("${n}")`) }).locator('[data-pickbox]');
  await box('a1').click();
  await box('a3').click();
  await box('a5').click();
  assert.match(await page.textContent('#hright'), /3 selected/);
  assert.equal(await page.textContent('#hright [data-bulk="0"]'), ' Start 1');
  assert.equal(await page.getAttribute('#hright [data-bulk="0"]', 'title'), '1 of the 3 picked');
  await page.click('#hright [data-bulk="2"]');
  assert.equal(await page.textContent('.dim h2'), 'Delete 3 containers?');
  await page.click('.dim button:text-is("Delete")');
  const removes = async () => (await sent()).filter((m) => m.cmd === 'container' && m.action === 'remove').map((m) => m.id.slice(0, 2)).sort();
  // Settled: the three removes sent and their rows taken out.
  await page.waitForFunction(() => window.__zarvSent.filter((t) => /"action":"remove"/.test(t)).length >= 3
    && document.querySelectorAll('#content tr[data-pick]').length <= 2);
  assert.deepEqual(await removes(), ['a1', 'a3', 'a5']);
  const left = await page.$$eval('#content tr[data-pick] a.name', (a) => a.map((x) => x.textContent));
  assert.deepEqual(left.sort(), ['a2', 'a4']);
  assert.match(await page.textContent('#hright'), /Removing/);
});

test('the ports editor refuses a port that is not one and sends what it is given', async () => {
  await page.evaluate(() => openPorts(ui.containers[1].Id));
  await page.fill('.dim .pc', 'abc');
  await page.click('.dim [data-save]');
  assert.ok((await page.textContent('#toasts')).includes('Container port "abc" is not a port number (1–65535).'));
  await page.fill('.dim .pc', '80');
  await page.click('.dim [data-save]');
  const ports = (await sent()).filter((m) => m.cmd === 'ports');
  assert.deepEqual(ports.at(-1).ports, [{ container_port: 80, host_port: 0, proto: 'tcp', host_ip: '' }]);
});

test('Settings: a preference is sent, the resources draft enables Save only while it differs', async () => {
  await page.click('.nav [data-view="settings"]');
  await page.click('[data-accent="teal"]');
  const pref = (await sent()).filter((m) => m.cmd === 'setpref' && m.name === 'accent');
  assert.deepEqual(pref.at(-1), { cmd: 'setpref', name: 'accent', value: 'teal' });
  await page.click('[data-stab="resources"]');
  assert.ok((await page.textContent('#content .pane')).includes('Loading…'));
  await page.evaluate(() => zarv.on({ type: 'resources', cpus: 2, memory_mib: 4096, max_cpus: 8, max_memory_mib: 8191, awake: false, running_cpus: 2, running_memory_mib: 4096 }));
  assert.equal(await page.getAttribute('[data-res="memory_mib"]', 'max'), String(7 * 1024));
  assert.ok(await page.isDisabled('[data-saveres]'));
  await page.fill('[data-res="cpus"]', '3');
  assert.ok(await page.isEnabled('[data-saveres]'));
  await page.fill('[data-res="cpus"]', '2');
  assert.ok(await page.isDisabled('[data-saveres]'));
  await page.evaluate(() => zarv.on({ type: 'resources', error: 'connection refused <b>x</b>' }));
  assert.ok((await page.textContent('#content .pane')).includes('Start Zarv to change its resources. (connection refused <b>x</b>)'));
  assert.deepEqual(page.errors, []);
});

test('a container address comes from its label only as a host under the container domain', async () => {
  const got = await page.evaluate((cases) => cases.map((labels) => localUrl({ Names: ['/web'], Labels: labels })), [
    { 'dev.zarv.domain': 'api, other' }, { 'dev.zarv.domain': 'api.zarv.internal' }, { 'dev.zarv.domain': 'evil.example/#' },
    { 'dev.zarv.domain': 'a b' }, { 'com.docker.compose.project': 'shop', 'com.docker.compose.service': 'db' },
    { 'com.docker.compose.project': 'x/y', 'com.docker.compose.service': 'db' }, {},
  ]);
  assert.deepEqual(got, ['http://api.zarv.localhost', 'http://api.zarv.localhost', 'http://web.zarv.localhost', 'http://web.zarv.localhost',
    'http://db.shop.zarv.localhost', 'http://web.zarv.localhost', 'http://web.zarv.localhost']);
  assert.equal(await page.evaluate(() => localUrl({ Names: ['/<b>x</b>'], Labels: {} })), '');
  await page.evaluate(() => zarv.on({ type: 'domains', on: true, suffix: 'zarv.internal', https: true }));
  assert.equal(await page.evaluate(() => localUrl({ Names: ['/web'], Labels: {} })), 'https://web.zarv.internal');
});

test('sorting, folding a Compose project, and dragging the window from its empty places', async () => {
  await fresh();
  const p = { 'com.docker.compose.project': 'shop' };
  await page.evaluate((c) => { zarv.on({ type: 'state', state: 'running' }); zarv.on({ type: 'lists', containers: c, images: [], volumes: [], networks: [] }); }, [
    ctr('b-web', { Ports: [{ PrivatePort: 80, PublicPort: 8080, Type: 'tcp' }, { PrivatePort: 80, PublicPort: 8080, Type: 'udp' }] }),
    ctr('a-db', { Labels: p }), ctr('c-api', { Labels: p, State: 'exited', Status: 'Exited (0) 1 minute ago', ZarvExitCode: 0 }), ctr('d-none')]);
  const order = () => page.$$eval('#content tbody tr', (rows) => rows.map((r) => (r.querySelector('a.name, b') || {}).textContent));
  await page.click('th[data-sort="ports"]');
  assert.deepEqual(await order(), ['b-web', 'shop', 'a-db', 'c-api', 'd-none']);
  assert.equal(await page.locator('#content .port').count(), 1);
  await page.click('th[data-sort="name"] .edge', { force: true });
  assert.deepEqual(await order(), ['b-web', 'shop', 'a-db', 'c-api', 'd-none']);
  // A click just after a column's edge was pressed is the edge's, not the row's.
  await page.waitForFunction(() => Date.now() - ui.resizedAt >= 300);
  await page.click('tr[data-group="shop"] .nm');
  assert.deepEqual(await order(), ['b-web', 'shop', 'd-none']);
  await page.click('tr[data-group="shop"] [data-g="start"]');
  const starts = (await sent()).filter((m) => m.cmd === 'container' && m.action === 'start').map((m) => m.id.slice(0, 5));
  assert.deepEqual(starts, ['c-api']);
  const drags = async () => (await sent()).filter((m) => m.cmd === 'drag').length;
  const before = await drags();
  await page.mouse.click(100, 560);
  assert.equal(await drags(), before + 1);
  await page.click('.nav [data-view="images"]');
  assert.equal(await drags(), before + 1);
  assert.deepEqual(page.errors, []);
});

test('the VM card follows the vm events, and a state with an error says it', async () => {
  const card = () => page.evaluate(() => ['vm-running', 'vm-cpus', 'vm-mem'].map((id) => document.getElementById(id).textContent)
    .concat([parseFloat(document.getElementById('vm-meter').style.width), document.getElementById('vm-mem').title]));
  await page.evaluate(() => zarv.on({ type: 'vm', awake: true, used_mib: 900, target_mib: 2048, ceiling_mib: 8192, running: 2, cpus: 4, cpu_pct: 12.34, stall_pct: 0 }));
  assert.deepEqual(await card(), ['2', '12% · 4', '900 MB / 8 GB', 11, 'In use 900 MB. The VM may take up to 2.0 GB right now, and grows as containers need more.']);
  await page.evaluate(() => zarv.on({ type: 'vm', awake: false, used_mib: 900, target_mib: 2048, ceiling_mib: 8192, running: null, cpus: 4, cpu_pct: 3 }));
  assert.deepEqual(await card(), ['—', '4', '0 MB / 8 GB', 0, 'The linux vm is asleep: it holds no memory']);
  await page.evaluate(() => zarv.on({ type: 'state', state: ui.vm, error: 'could not start <b>it</b>' }));
  assert.ok((await page.textContent('#toasts')).includes('could not start <b>it</b>'));
});

test('the first-open question turns the local domain on only when that is the choice', async () => {
  const domains = async () => (await sent()).filter((m) => m.cmd === 'domains');
  await page.evaluate(() => zarv.on({ type: 'welcome' }));
  await page.click('.dim [data-w="localhost"]');
  assert.equal(await page.locator('.dim .note').count(), 0);
  await page.click('.dim [data-go]');
  assert.deepEqual(await domains(), []);
  await page.evaluate(() => zarv.on({ type: 'welcome' }));
  assert.equal(await page.locator('.dim .note').count(), 1);
  await page.click('.dim [data-go]');
  assert.deepEqual(await domains(), [{ cmd: 'domains', value: true }]);
});
