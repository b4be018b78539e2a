// The share pieces outside the Share view in Chromium through the test bridge, a real daemon and the
// stand-in relay: a container page's Share button makes a live link that the shares card shows with its
// visitors' requests as text; the sign-in dialog, the stop confirmation and the marks read as they should,
// with outside texts shown as text and the commands they send.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { World, eventually } = require('./support.js');
const { recordEvents, startRelay, startStandIn, visit } = require('./screens.js');

let w, page, relay;

// The page's commands from now on, as parsed objects.
async function sentFrom(pg) {
  const at = await pg.evaluate(() => window.__zarvSent.length);
  return (cmd) => pg.evaluate(([n, c]) => window.__zarvSent.slice(n).map((t) => JSON.parse(t)).filter((m) => !c || m.cmd === c), [at, cmd]);
}
const inject = (pg, e) => pg.evaluate((ev) => window.zarv.on(ev), e);

before(async () => {
  w = new World();
  w.seenIntro();
  await w.startDaemon();
  w.loadBusybox();
  w.docker('run', '-d', '--name', 'web', '-p', '127.0.0.1::80', 'busybox', 'sh', '-c',
    'mkdir -p /www && echo hello visitor > /www/index.html && exec httpd -f -p 80 -h /www');
  w.docker('run', '-d', '--name', 'quiet', 'busybox', 'sleep', '1000');
  relay = await startRelay(w, path.join(w.home, 'relay'));
  Object.assign(w.env, { ZARV_SHARE_SERVER: relay.server, ZARV_SHARE_CA: relay.ca, ZARV_SHARE_TOKEN: 'test-token' });
  await w.startBridge();
  page = await w.openPage();
  await page.waitForFunction(() => typeof shEvent === 'function' && typeof shCard === 'function' && ui.containers.length >= 2
    && ui.status && shareOn(), null, { timeout: 30000 });
});
after(async () => {
  if (w) await w.close();
});

async function openContainer(name) {
  await page.evaluate((n) => { show('containers'); viewContainer(ui.containers.find((c) => cname(c) === n).Id); }, name);
  await page.locator('#dhead .dhead').waitFor();
}

test('the Share button of a container page makes a live link that the card shows, with visitors\' paths as text', async () => {
  await openContainer('web');
  const share = page.locator('#dhead .shbtn');
  assert.equal((await share.innerText()).trim(), 'Share');
  assert.equal(await share.getAttribute('title'), 'Give web a public https link');
  const sent = await sentFrom(page);
  await share.click();
  assert.deepEqual((await sent('share')).map((m) => [m.name, m.value]), [['web', '']]);

  // The share's first live state opens its card in the middle of the window.
  const card = page.locator('.shcardlayer.one .shfloat');
  await card.waitFor({ timeout: 30000 });
  assert.equal(await card.locator('h2').innerText(), "You're sharing web");
  assert.equal(await card.locator('.shfaddr .mono').innerText(), relay.url);
  assert.equal(await card.locator('.shfeed .shfh').innerText(), 'Waiting for the first visitor…');
  assert.match(await page.locator('#statusbar [data-shstatus]').innerText(), /1 shared/);

  const hostile = '/<b>bold</b><img/src=x/onerror=alert(1)>';
  assert.match(await visit(relay.url, hostile), /hello visitor|404/);
  const line = card.locator('.shfeed .shfl').first();
  await line.waitFor({ timeout: 20000 });
  assert.equal(await line.locator('.p').innerText(), hostile);
  assert.equal(await card.locator('.shfeed b:not(:first-of-type), .shfeed img').count(), 0, 'the path is text, never markup');
  assert.equal(await line.locator('b').innerText(), 'GET');
  assert.match(await card.locator('.shfeed .shfh').innerText(), /^1 request · \d+ B served$/);

  // Done closes the card; the page now shows the link's chip and the Share button reads Shared.
  await card.locator('[data-shcard-x].primary').click();
  assert.equal(await page.locator('.shcardlayer').count(), 0);
  const chip = page.locator('#dhead .shchip');
  assert.equal(await chip.innerText(), relay.url);
  assert.equal((await share.innerText()).trim(), 'Shared');
  assert.equal(await share.getAttribute('aria-label'), 'web is shared');

  // The status bar's item opens the list card; its row names the container and counts the request.
  await page.locator('#statusbar [data-shstatus]').click();
  const list = page.locator('.shcardlayer.list .shfloat');
  await list.waitFor();
  const row = list.locator('.shcrow.own');
  assert.equal(await row.locator('.tx b').innerText(), 'web');
  assert.equal(await row.locator('.num b').innerText(), '1');

  // From the Share button again: the link's card; Stop sharing ends the link and shows the list.
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('.shcardlayer').count(), 0, 'a press outside closes the list');
  await share.click();
  await card.waitFor();
  await card.locator('[data-shcardstop]').click();
  await list.waitFor();
  await eventually(async () => (await list.locator('.shcempty').count()) === 1, 20000, 'the link to end');
  assert.equal(await list.locator('.shcempty').innerText(), 'Nothing shared. Press the globe beside a running container to give it a public link.');
  await eventually(async () => (await share.innerText()).trim() === 'Share', 20000, 'the Share button back');
  assert.equal(await page.locator('#dhead .shchip').count(), 0);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.shcardlayer').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('the sign-in dialog names the waiting share, shows the code as text, and cancels as it should', async () => {
  await page.evaluate(() => { shCard(null); show('containers'); });
  await inject(page, { type: 'shareaccount', signedIn: false, login: null, server: null, session: null });
  const cell = page.locator('#content tr[data-key^="c:"] [data-shshare="web"]');
  const dlg = page.locator('.dim.shsign');
  const sent = await sentFrom(page);

  // Before the code: a press on the backdrop gives the sign-in up.
  await cell.click();
  await dlg.waitFor();
  assert.equal(await dlg.locator('h2').innerText(), 'Sign in to share web');
  assert.equal(await dlg.locator('h2 b').innerText(), 'web');
  assert.match(await dlg.locator('.body p').innerText(), /^Zarv Cloud gives it a public https link through a secure tunnel from this Mac\. /);
  await page.mouse.click(3, 3);
  assert.equal(await dlg.count(), 0);
  assert.equal((await sent('sharecancel')).length, 1);
  assert.equal(await page.evaluate(() => sh.pending), null);

  // With the code: the backdrop does nothing (the click back from the browser lands there), Copy copies
  // the code, Cancel gives up; a hostile code stays text.
  await cell.click();
  await dlg.waitFor();
  const code = '<img src=x onerror=window.__pwned=1>';
  await inject(page, { type: 'sharelogin', code, uri: 'https://github.com/login/device' });
  assert.equal(await dlg.locator('h2').innerText(), 'Enter this code on GitHub');
  assert.equal(await dlg.locator('.body p').first().innerText(), 'GitHub opened in your browser. Approve there and web is shared straight away.');
  assert.equal(await dlg.locator('[data-shcode]').innerText(), code);
  assert.equal(await dlg.locator('img').count(), 0);
  await page.mouse.click(3, 3);
  assert.equal(await dlg.count(), 1, 'the backdrop keeps a sign-in whose code shows');
  await dlg.locator('[data-shsign="copy"]').click();
  assert.deepEqual((await sent('copy')).map((m) => m.name), [code]);
  await dlg.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await dlg.count(), 0);
  assert.equal((await sent('sharecancel')).length, 2);
  assert.equal(await page.evaluate(() => [sh.login, sh.pending, window.__pwned]).then(JSON.stringify), '[null,null,null]');

  // Continue pressed twice asks once; a failed sign-in takes the dialog away and says why. The failure is
  // the one injected here: the app's own answer (the relay is no sign-in service) is kept from the page,
  // or it could take the dialog away before it is looked at.
  const held = (route) => (/"cmd":"sharelogin"/.test(route.request().postData() || '') ? route.fulfill({ status: 204 }) : route.continue());
  await page.route('**/msg', held);
  await cell.click();
  await dlg.waitFor();
  const go = dlg.getByRole('button', { name: 'Continue with GitHub' });
  await go.click();
  await go.click({ force: true }).catch(() => {});
  assert.equal((await sent('sharelogin')).length, 1);
  assert.equal(await go.isDisabled(), true);
  await inject(page, { type: 'sharelogin', error: '<b>the service</b> is down' });
  await page.unroute('**/msg', held);
  assert.equal(await dlg.count(), 0);
  const t = page.locator('#toasts .toast.error .msg').filter({ hasText: 'the service' });
  assert.equal(await t.innerText(), 'Sign-in failed: <b>the service</b> is down');
  assert.equal(await page.locator('#toasts .toast b').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('a share on another computer: the marks, the list card and the stop confirmation', async () => {
  // The failed sign-in above left its share waiting; this test signs in without it.
  await page.evaluate(() => { document.querySelectorAll('#toasts .toast').forEach((t) => t.remove()); sh.pending = null; show('containers'); });
  await inject(page, { type: 'shareaccount', signedIn: true, login: 'ada', server: null, session: 'zs_000000000000' });
  const label = '<b>api</b>', host = '<i>laptop</i>';
  await inject(page, {
    type: 'sharetunnels', limit: 3, items: [{
      name: 't-ext', label, url: 'https://api.example.test', host, kind: 'app', program: 'Zarv', target: 'localhost:8080',
      started: Math.floor(Date.now() / 1000) - 120, mine: false, where: 'elsewhere',
    }],
  });
  const item = page.locator('#statusbar [data-shstatus]');
  await eventually(async () => (await item.innerText()).trim() === '1 external', 10000, 'the external mark');
  assert.equal(await item.getAttribute('title'), `1 shared, on ${host}`);
  assert.equal(await page.locator('#nav-share .cnt .shg.ext').count(), 1);

  await item.click();
  const list = page.locator('.shcardlayer.list .shfloat');
  await list.waitFor();
  const row = list.locator('.shcrow.ext');
  assert.equal(await row.locator('.tx b').first().innerText(), `${label} External`);
  assert.equal(await list.locator('.shcfoot span').innerText(), '1 of 3 tunnels in use');
  await item.click();
  assert.equal(await page.locator('.shcardlayer').count(), 0, 'the item closes the card it opened');

  const sent = await sentFrom(page);
  await page.evaluate(() => shStopExt('t-ext'));
  const dlg = page.locator('.dim .alert.shstopext');
  await dlg.waitFor();
  assert.equal(await dlg.locator('h2').innerText(), `Stop ${label} on ${host}?`);
  assert.equal(await dlg.locator('.body > p').innerText(),
    `This closes that tunnel on ${host}, from here. The link stops working for everyone. The app on ${host} keeps running, and Zarv there shows the share as stopped from another computer.`);
  assert.equal(await dlg.locator('.shextbox small').innerText(), 'Zarv on <i>laptop</i> · port 8080');
  assert.equal(await dlg.locator('b, i').count(), 1, 'only the label box is bold; the names are text');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.keyboard.press('Escape');
  assert.equal(await dlg.count(), 0);
  assert.equal((await sent('sharestop')).length, 0);

  await page.evaluate(() => shStopExt('t-ext'));
  await dlg.getByRole('button', { name: `Stop on ${host}` }).click();
  assert.equal(await dlg.count(), 0);
  assert.deepEqual((await sent('sharestop')).map((m) => m.name), ['t-ext']);
  await eventually(async () => (await item.getAttribute('title')) === 'Share', 10000, 'the stopped tunnel hidden');
  assert.equal(await page.evaluate(() => shStopExt('nothing')), null);

  // Four in use: three globes and "+1"; a command-line share of web's published port marks web's cell
  // Live with its tag, and no second Share.
  const port = w.docker('port', 'web', '80').split('\n')[0].split(':').pop();
  const t = (name, where, host, kind, target) => ({ name, label: name, url: `https://${name}.test`, host, kind, program: '', target, started: 1, mine: false, where });
  await inject(page, {
    type: 'sharetunnels', limit: 5, items: [t('c1', 'here', 'me', 'cli', `localhost:${port}`), t('c2', 'here', 'me', 'cli', 'localhost:1'),
      t('e1', 'elsewhere', 'a', 'app', 'x:1'), t('e2', 'elsewhere', 'b', 'app', 'x:2')],
  });
  assert.equal(await page.locator('#nav-share .cnt .shg').count(), 3);
  assert.equal(await page.locator('#nav-share .cnt .shgmore').innerText(), '+1');
  assert.equal(await item.getAttribute('title'), '4 shared · 2 on this Mac, 1 on a, 1 on b');
  const cell = page.locator('#content tr[data-key^="c:"]').filter({ has: page.locator('a.name:text-is("web")') }).locator('.shcell');
  assert.equal(await cell.count(), 1);
  assert.match(await cell.innerText(), /^\s*Live\s+CLI\s*$/);
  assert.equal(await cell.locator('.shtip').textContent(), `Shared by zarv share on this Macc1.test · port ${port} · up ${await page.evaluate(() => shUp({ started: 1 }))}Press to see it, or disconnect it.`);
  assert.equal(await cell.getAttribute('aria-label'), 'web is shared by zarv share on this Mac');
  assert.deepEqual(page.errors, []);
});

test('signing in from a container\'s Share goes through the stand-in service and then starts that share', async () => {
  // The app again, now against the stand-in sharing service and without a sign-in.
  const old = w.bridge;
  await page.close();
  const gone = new Promise((r) => old.once('exit', r));
  w.closing = true;
  old.kill('SIGTERM');
  await gone;
  w.closing = false;
  const [server, ca] = (await startStandIn(w, 'zarv-test-share-service', [])).words;
  Object.assign(w.env, { ZARV_SHARE_SERVER: server, ZARV_SHARE_CA: ca });
  delete w.env.ZARV_SHARE_TOKEN;
  await w.startBridge();
  page = await w.openPage();
  await page.waitForFunction(() => typeof shEvent === 'function' && sh.account && !sh.account.signedIn && ui.containers.length >= 2, null, { timeout: 30000 });
  const sent = await sentFrom(page);
  const events = await recordEvents(page);

  await openContainer('web');
  await page.locator('#dhead .shbtn').click();
  const dlg = page.locator('.dim.shsign');
  await dlg.waitFor();
  assert.equal(await dlg.locator('h2').innerText(), 'Sign in to share web');
  await dlg.getByRole('button', { name: 'Continue with GitHub' }).click();
  await eventually(async () => (await dlg.locator('h2').innerText()) === 'Enter this code on GitHub', 20000, 'the sign-in code');
  const [got] = await events('sharelogin');
  assert.ok(got.code, 'the service gave a code');
  assert.equal(await dlg.locator('[data-shcode]').innerText(), got.code);
  assert.equal(await dlg.locator('.shwaiting').innerText(), 'Waiting for GitHub…');

  // The service approves at its second poll: the dialog goes on its own and the waiting share starts, once.
  await dlg.waitFor({ state: 'detached', timeout: 30000 });
  await eventually(async () => (await sent('share')).length === 1, 10000, 'the share to start');
  assert.deepEqual((await sent('share')).map((m) => [m.name, m.value]), [['web', '']]);
  assert.equal((await sent('sharelogin')).length, 1);
  assert.equal(await page.evaluate(() => [sh.account.signedIn, sh.pending, sh.login].join()), 'true,,');

  // The service is no relay: the share is refused, which the page says, and the button offers Share again.
  // An empty list is no refusal yet (and would end the wait, being truthy).
  const [ended] = await eventually(async () => { const e = (await events('share')).filter((x) => x.state === 'ended' && x.error); return e.length && e; }, 20000, 'the refusal');
  const why = page.locator('#toasts .toast.error .msg').filter({ hasText: "Couldn't share web" });
  assert.equal(await why.innerText(), `Couldn't share web: ${ended.reason}`);
  await eventually(async () => (await page.locator('#dhead .shbtn').innerText()).trim() === 'Share', 10000, 'Share again');

  // In the list the failed share shows red with its reason for a moment (its failure is made fresh here,
  // so the moment is not raced); pressing it forgets that link and shares again.
  await page.evaluate(() => { closeDetail(); for (const it of Object.values(sh.items)) if (it.source === 'web') it.failedAt = Date.now(); render(); });
  const red = page.locator('#content tr[data-key^="c:"] [data-shretry="web"]');
  assert.equal((await red.innerText()).trim(), "Couldn't share");
  assert.equal(await red.getAttribute('title'), `${ended.reason}. Press to try again`);
  await red.click();
  assert.equal((await sent('share')).length, 2);
  assert.equal(await page.evaluate(() => Object.values(sh.items).filter((it) => it.source === 'web' && it.id === 1).length), 0);
  assert.deepEqual(page.errors, []);
});
