// The Share view in Chromium through the test bridge, the real daemon and the stand-in relay and sharing
// service: a port shared from the view goes live, its visitors' requests (a hostile path among them) show
// as text in its pane, where search and the status choice narrow them; Pause and Resume keep the link's
// place; Disconnect ends it. Signing in from the view's footer goes through the stand-in service, and the
// plan and the account's other tunnels (with markup in their texts) show as text.
'use strict';
const { test, before, after, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { World, eventually } = require('./support.js');
const { recordEvents, watchTexts, startStandIn, startRelay, visit, HOSTILE } = require('./screens.js');

// The app on a port of its own: a well-known one (3000) may be another test's, on this address or
// another of "localhost", and the share would reach that instead.
function listenWeb(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

describe('a shared port', () => {
  let w, page, web, relay, port, events;
  before(async () => {
    w = new World();
    w.seenIntro();
    await w.startDaemon();
    web = http.createServer((req, res) => {
      res.statusCode = req.url === '/missing' ? 404 : req.url.startsWith('/boom') ? 500 : 200;
      res.end('hello visitor');
    });
    port = await listenWeb(web);
    const { server, ca, url } = await startRelay(w, path.join(w.home, 'relay'));
    relay = { server, ca, url };
    Object.assign(w.env, { ZARV_SHARE_SERVER: relay.server, ZARV_SHARE_CA: relay.ca, ZARV_SHARE_TOKEN: 'test-token' });
    await w.startBridge();
    page = await w.openPage();
    await page.waitForFunction(() => typeof shEvent === 'function' && typeof show === 'function');
    events = await recordEvents(page);
  });
  after(async () => {
    if (web) web.close();
    if (w) await w.close();
  });

  test('goes live, shows its requests as text, filters them, pauses, resumes in place and ends', async () => {
    await page.evaluate(() => show('share'));
    await page.fill('#sh-target', `  ${port}  `);
    await page.press('#sh-target', 'Enter');
    const row = page.locator('#content .shrow[data-shrow]');
    await eventually(async () => (await row.getAttribute('data-state')) === 'live', 30000, 'the link to go live');
    assert.equal(await row.count(), 1);
    const firstId = await row.getAttribute('data-shrow');
    assert.equal(await row.locator('.shurl').innerText(), relay.url);
    assert.match(await row.locator('.shsub').innerText(), new RegExp(`→ localhost:${port}`));
    assert.match(await row.locator('.shline').innerText(), /^Live · waiting for the first visitor/);
    // A share asked for here shows its card once live; Done puts it away.
    const card = page.locator('.shcardlayer.one');
    await card.waitFor();
    await card.locator('button:text-is("Done")').click();
    assert.equal(await card.count(), 0);

    // A request line has no blanks, so the markup uses slashes instead.
    const hostile = '/<b>bold</b><img/src=x/onerror=window.__pwned=1>';
    for (const [m, p] of [['GET', '/missing'], ['GET', '/boom/a'], ['POST', '/boom/b'], ['GET', hostile]]) {
      assert.match(await visit(relay.url, p, m), /hello visitor$/);
    }
    await eventually(async () => (await row.locator('.shtraf').innerText()).includes('4 requests'), 20000, 'four requests on the row');
    // The newest request is the row's state line, its path as text.
    assert.equal(await row.locator('.shline .shpathc').innerText(), hostile);
    assert.match(await row.locator('.shline').innerText(), /^200 GET /);

    await row.locator('.shname').click();
    const pane = page.locator('#content .shpane');
    await pane.waitFor();
    const paths = () => pane.locator('tbody .shpath').allInnerTexts();
    assert.deepEqual(await paths(), [hostile, '/boom/b', '/boom/a', '/missing']);
    assert.equal(await page.locator('#content b:text-is("bold"), #content img').count(), 0, 'visitor paths are text, never markup');
    assert.equal(await pane.locator('.shcount').innerText(), '4 requests');
    assert.match(await pane.locator('.shbar').innerText(), /3 errors/);

    const cases = [
      // [search, status, paths shown, count]
      ['POST', '5', ['/boom/b'], '1 of 4'],
      ['', '5', ['/boom/b', '/boom/a'], '2 of 4'],
      ['missing', '', ['/missing'], '1 of 4'],
      [' 404 ', '4', ['/missing'], '1 of 4'],
      ['zzz', '', [], '0 of 4'],
      ['', '', [hostile, '/boom/b', '/boom/a', '/missing'], '4 requests'],
    ];
    for (const [q, st, shown, count] of cases) {
      await page.fill('#sh-q', q);
      await page.selectOption('#sh-st', st);
      await eventually(async () => JSON.stringify(await paths()) === JSON.stringify(shown), 5000, `the rows for ${JSON.stringify([q, st])}`);
      assert.equal(await pane.locator('.shcount').innerText(), count);
      if (!shown.length) assert.equal(await pane.locator('.shempty').innerText(), 'No requests match.');
    }

    // Pause stops the link but keeps it, paused; Resume opens a new link that takes its place and pane.
    await pane.locator('[data-sh="pause"]').click();
    await eventually(async () => (await pane.locator('.shhealth').innerText()).startsWith('Paused'), 20000, 'the link to show paused');
    assert.equal(await pane.locator('[data-sh="resume"]').count(), 1);
    await pane.locator('[data-sh="resume"]').click();
    await eventually(async () => {
      const key = await page.locator('#content .shpane').getAttribute('data-key');
      return key !== `shpane-${firstId}` && (await page.locator('#content .shhealth').innerText()).startsWith('● Live');
    }, 30000, 'the resumed link to go live in the same pane');
    assert.equal(await page.locator('#content .shempty').innerText(), 'Waiting for the first visitor…');
    assert.equal(await page.evaluate(() => Object.keys(sh.items).length), 1, 'the resumed link replaced the paused one');
    assert.match(await visit(relay.url, '/again'), /hello visitor$/);
    await eventually(async () => (await paths()).join() === '/again', 20000, 'the resumed link\'s request');

    // Disconnect: "Disconnecting…" until it has ended, then the link is gone.
    await page.locator('#content [data-sh="back"]').click();
    const again = page.locator('#content .shrow[data-shrow]');
    await again.locator('[data-sh="stop"]').click();
    await eventually(async () => (await page.locator('#content .shnone h2').count()) === 1, 20000, 'the list to be empty');
    const ended = (await events('share')).filter((e) => e.state === 'ended');
    assert.deepEqual(ended.map((e) => e.error), [false, false], 'the pause and the disconnect ended their links cleanly');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.errors, []);
  });
  test('a share refused for the plan\'s limit keeps its reason and names what holds the slots, as text', async () => {
    await page.evaluate(() => show('share'));
    await page.evaluate(([hostile]) => {
      zarv.on({ type: 'sharetunnels', limit: 2, items: [{ name: 'far-9', label: 'far ' + hostile, url: 'https://far-9.share.invalid', host: 'box ' + hostile, kind: 'cli', program: 'zarv share', target: 'localhost:80', started: Math.floor(Date.now() / 1000), mine: false, where: 'external' }] });
      sh.reveal.add('web');
      zarv.on({ type: 'share', id: 9000, source: 'web', target: 'localhost:1', name: null, state: 'connecting' });
      zarv.on({ type: 'share', id: 9000, state: 'ended', reason: 'Your plan allows 2 tunnels at once', error: true });
    }, [HOSTILE]);
    const t = page.locator('#toasts .toast.shcap');
    await eventually(async () => (await t.count()) === 1, 10000, 'the plan-limit toast');
    assert.equal(await t.locator('.t').innerText(), "Couldn't share web");
    assert.equal(await t.locator('.msg').textContent(), `Your plan allows 2 tunnels at once. In use: far ${HOSTILE} on box ${HOSTILE}.`);
    assert.equal(await t.locator('.msg b.ext').count(), 1);
    const row = page.locator('#content .shrow[data-shrow="9000"]');
    assert.equal(await row.getAttribute('data-state'), 'ended');
    assert.equal(await row.locator('.shline').innerText(), 'Your plan allows 2 tunnels at once');
    assert.equal(await row.locator('[data-sh="resume"]').innerText(), 'Share again');
    assert.equal(await page.locator('#content img, #toasts img').count(), 0);
    await row.locator('[data-sh="forget"]').click();
    assert.equal(await row.count(), 0);
    // A request that arrives after its link has gone counts as served but brings no link back.
    const [was, now] = await page.evaluate(() => {
      const n = sh.served.requests;
      zarv.on({ type: 'share', id: 9000, request: { method: 'GET', path: '/late', status: 200, ms: 1, in: 10, out: 20, at: Date.now() } });
      return [n, sh.served.requests];
    });
    assert.equal(await row.count(), 0);
    assert.equal(now, was + 1);
    await t.click();
    assert.equal(await t.count(), 0, 'a click on the toast dismisses it');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.errors, []);
  });
});

describe('the account', () => {
  let w, page;
  before(async () => {
    w = new World();
    w.seenIntro();
    await w.startDaemon();
    const [server, ca] = (await startStandIn(w, 'zarv-test-share-account', [])).words;
    Object.assign(w.env, { ZARV_SHARE_SERVER: server, ZARV_SHARE_CA: ca });
    await w.startBridge();
    page = await w.openPage();
    await page.waitForFunction(() => typeof shEvent === 'function' && typeof show === 'function');
  });
  after(async () => { if (w) await w.close(); });

  test('signs in through the service, shows the plan and the account\'s tunnels as text, and signs out', async () => {
    await page.evaluate(() => show('share'));
    const foot = page.locator('#content .shfoot');
    await eventually(async () => (await foot.innerText()).startsWith('Not signed in'), 15000, 'the signed-out footer');
    assert.equal(await page.locator('#content [data-key="sh-month"] .line').innerText(), 'Sign in to see your plan');

    const codes = await watchTexts(page, 'code', '[data-shcode]');
    await foot.locator('[data-sh="login"]').click();
    await eventually(async () => (await foot.innerText()).startsWith('Signed in to Zarv Cloud'), 30000, 'the sign-in to finish');
    assert.equal(await foot.locator('b').innerText(), 'octo' + HOSTILE);
    assert.match(await foot.locator('.shsession').innerText(), /^zs_[0-9a-f]{12}$/);
    assert.deepEqual(await codes(), ['WXYZ-1234'], 'the sign-in code showed while the service waited');
    assert.equal(await page.locator('.shsign').count(), 0, 'the sign-in dialog went away once signed in');

    // The plan: 9 of 10 GB used (the amount left in amber), a speed limit, 3 tunnels at once.
    const month = page.locator('#content [data-key="sh-month"]');
    await eventually(async () => (await month.locator('.fig').innerText()).startsWith('9.0 GB'), 15000, 'the month card');
    assert.equal(await month.locator('.fig .of').innerText(), 'of 10.0 GB · 1.0 GB left');
    assert.equal(await month.locator('.shmeter.high').count(), 1);
    assert.match(await month.locator('.speed').innerText(), /1\.0 MB\/s limit/);

    // The account's tunnels: one of the command line here, one on another computer.
    const far = page.locator('#content .shrow.ext[data-shname="far-1"]');
    const here = page.locator('#content .shrow.cli[data-shname="here-1"]');
    await eventually(async () => (await far.count()) === 1 && (await here.count()) === 1, 30000, 'both listed tunnels');
    assert.equal(await far.locator('.shname').innerText(), 'far ' + HOSTILE);
    assert.equal(await far.locator('.shsub .ext').innerText(), 'zarv share on box ' + HOSTILE);
    assert.equal(await far.locator('.shtraf').innerText(), '1 h 5 min');
    assert.equal(await here.locator('.shtag').innerText(), 'CLI');
    assert.equal(await here.locator('.shsub').innerText(), 'zarv share on this Mac · localhost:5173');
    const now = page.locator('#content [data-key="sh-now"]');
    assert.equal(await now.locator('.fig').innerText(), '2 of 3');
    assert.deepEqual(await now.locator('.shslots i').evaluateAll((is) => is.map((i) => i.className)), ['here', 'ext', '']);
    assert.equal(await page.locator('#content img').count(), 0, 'service texts are text, never markup');

    // The command-line share's traffic file: its figures on its row and in what this computer served;
    // a second reading that grew by 1000 bytes draws a bar on its wave.
    const shares = w.traffic;
    const traffic = (requests, out) => fs.writeFileSync(path.join(shares, 'here-1.json'), JSON.stringify({ url: 'https://here-1.share.invalid', requests, in: 100, out }));
    fs.mkdirSync(shares, { recursive: true });
    traffic(2, 5000);
    await eventually(async () => (await here.locator('.shtraf').innerText()).includes('5.0 KB 2 requests'), 20000, 'the traffic of the share here');
    assert.equal(await here.locator('.shwave.flat').count(), 1, 'a first reading draws no bar');
    assert.equal(await page.locator('#content [data-key="sh-traffic"] .fig').innerText(), '5.0 KB');
    traffic(3, 5900);
    await eventually(async () => (await here.locator('.shtraf').innerText()).includes('5.9 KB 3 requests'), 20000, 'the grown traffic');
    assert.equal(await here.locator('.shwave:not(.flat)').count(), 1, 'the growth draws a bar');
    assert.equal(await page.locator('#content [data-key="sh-traffic"] .line').innerText(), '3 requests · 100 B received');

    // Disconnecting the share here hides it at once and for good.
    await here.locator('[data-sh="kill"]').click();
    assert.equal(await here.count(), 0);
    await eventually(async () => !(await page.evaluate(() => sh.stopping.size)), 20000, 'the listing without the stopped tunnel');
    assert.equal(await here.count(), 0);
    assert.equal(await now.locator('.fig').innerText(), '1 of 3');

    await foot.locator('[data-sh="logout"]').click();
    await eventually(async () => (await foot.innerText()).startsWith('Not signed in'), 20000, 'the sign-out');
    assert.equal(await far.count(), 0, 'signed out, the account\'s tunnels are not listed');
    assert.equal(await page.locator('#content [data-key="sh-month"] .line').innerText(), 'Sign in to see your plan');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.errors, []);
  });
});
