// The page's layout as a user sees it, measured in Chromium: every row's icon and name share a line, nothing
// lies under the docker-context strip at the window's foot, and a followed log ends above it with its newest
// line in view and no second scrollbar around it.
'use strict';
const { test: plainTest, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { World, BRIDGE, eventually, rowFor, rowLayout, clearOfStrip } = require('./support.js');

let w, page;
const skip = fs.existsSync(BRIDGE) ? false : `the test bridge is not built (${BRIDGE})`;
const test = (name, fn) => plainTest(name, { skip }, fn);

before(async () => {
  if (skip) return;
  w = new World();
  await w.startDaemon();
  w.loadBusybox();
  // Many lines, so that the log is longer than the window.
  w.docker('run', '-d', '--name', 'chatty', 'busybox', 'sh', '-c', 'i=0; while [ $i -lt 400 ]; do echo line $i; i=$((i+1)); done; while true; do echo tick; sleep 1; done');
  w.docker('run', '-d', '--name', 'with-a-rather-long-name-that-is-cut-in-the-list', '-p', '127.0.0.1::80', 'busybox', 'sleep', '1000');
  w.docker('create', '--name', 'made', 'busybox', 'true');
  w.seenIntro();
  await w.startBridge();
  // This test's docker uses its default context, not Zarv's: the page shows its strip about that.
  page = await w.openPage({ width: 1100, height: 700 });
});
after(async () => { if (w) await w.close(); });

test('the containers rows keep icon and name on one line, clear of the strip', async () => {
  await eventually(async () => (await rowFor(page, 'made').count()) === 1, 20000, 'the rows');
  await page.waitForSelector('#impstrip:not([hidden])', { timeout: 20000 });
  const rows = await rowLayout(page);
  assert.equal(rows.length, 3);
  assert.deepEqual(rows.filter((r) => r.fault), []);
  assert.equal(await clearOfStrip(page, '#content'), '');
  const chip = page.locator('#content .chip').first();
  assert.match(await chip.getAttribute('title'), /^Open http:\/\/.+/);
});

test('a followed log ends above the strip with its newest line in view and one scrollbar', async () => {
  await rowFor(page, 'chatty').locator('a.name').click();
  await page.waitForSelector('#content .dhead');
  await page.click('[data-dtab="logs"]');
  await eventually(() => page.evaluate(() => document.querySelectorAll('.logbox .ll').length > 300), 20000, 'the log lines');
  await page.waitForSelector('#impstrip:not([hidden])');
  assert.equal(await clearOfStrip(page, '.logbox'), '');
  const g = await page.evaluate(() => {
    const c = document.getElementById('content'), box = document.querySelector('.logbox');
    const lines = box.querySelectorAll('.ll'), last = lines[lines.length - 1];
    const b = box.getBoundingClientRect(), l = last.getBoundingClientRect();
    return { contentScrolls: c.scrollHeight > c.clientHeight + 1, boxScrolls: box.scrollHeight > box.clientHeight, lastTop: l.top, lastBottom: l.bottom, boxTop: b.top, boxBottom: b.bottom };
  });
  assert.equal(g.contentScrolls, false, 'the page around the log does not scroll as well');
  assert.equal(g.boxScrolls, true);
  assert.ok(g.lastBottom <= g.boxBottom + 1 && g.lastTop >= g.boxTop, `the newest line is inside the log (${JSON.stringify(g)})`);
  assert.deepEqual(page.errors, []);
});

test("the sidebar's Kubernetes heading stays on one line while the cluster starts", async () => {
  const lines = await page.evaluate(() => {
    k8s.op = 'start';
    k8sSide();
    const h = document.getElementById('k8s-label'), side = document.getElementById('k8s-side');
    const n = Math.round(side.getBoundingClientRect().height / parseFloat(getComputedStyle(side).lineHeight));
    const one = h.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(h).lineHeight);
    const text = side.textContent;
    k8s.op = '';
    k8sSide();
    return { n, one, text };
  });
  assert.equal(lines.text, 'Starting');
  assert.equal(lines.n, 1);
  assert.equal(lines.one, true);
});

test("the About pane draws the app's mark and the scanner's mark is a picture of its sizes", async () => {
  await page.click('#strip-settings');
  await page.click('[data-stab="about"]');
  const shapes = await page.locator('.about svg.mark > *').count();
  assert.ok(shapes >= 3, `the mark is a drawing, not one square (${shapes} shapes)`);
  const img = await page.evaluate(() => new Promise((resolve) => {
    const i = new Image();
    i.onload = () => resolve({ w: i.naturalWidth, h: i.naturalHeight });
    i.onerror = () => resolve(null);
    i.src = GRYPE_MARK;
  }));
  // Shown at 15 by 17 and 20 by 22 pixels: a picture of about that shape, sharp at twice the size.
  assert.ok(img && img.w >= 30 && img.h >= 34 && Math.abs(img.w / img.h - 20 / 22) < 0.05, JSON.stringify(img));
});
