// Settings → Diagnostics in Chromium through the test bridge: the log view filtered by the engine, the
// window and errors (a log line holding markup shows as text), a report saved to the Desktop, and the
// crash card for a crash since the app last opened.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { World, eventually } = require('./support.js');
const { setPrefs, windowCalls, HOSTILE } = require('./screens.js');

let w, page, calls;
const logLine = (part, level, msg) => JSON.stringify({ time: new Date().toISOString(), level, part, msg }) + '\n';

before(async () => {
  w = new World();
  const logs = path.join(w.home, '.zarv', 'logs');
  fs.mkdirSync(logs, { recursive: true });
  fs.writeFileSync(path.join(logs, 'ui.log'), logLine('ui', 'info', 'window fixture info') + logLine('ui', 'error', HOSTILE + ' window fixture error'));
  fs.writeFileSync(path.join(logs, 'daemon.log'), logLine('daemon', 'warn', 'engine fixture warn'));
  await w.startDaemon();
  setPrefs(w, { tab: 'diagnostics' });
  await w.startBridge();
  calls = windowCalls(w);
  page = await w.openPage();
});
after(async () => { if (w) await w.close(); });

const rows = () => page.$$eval('.dglog .dgrow', (rs) => rs.map((r) => ({ part: r.querySelector('.pt').textContent, cls: r.className, text: r.querySelector('.m').textContent })));

test('the log view filters by the engine, the window and errors', async () => {
  await page.click('.nav [data-view="settings"]');
  await eventually(async () => (await rows()).some((r) => r.text === 'engine fixture warn'), 20000, 'the engine line');
  await page.click('.dgpane [data-dgpart="daemon"]');
  await eventually(async () => { const r = await rows(); return r.length && r.every((x) => x.part === 'Engine') && r.some((x) => x.text === 'engine fixture warn'); }, 10000, 'engine lines only');
  await page.click('.dgpane [data-dgpart="ui"]');
  await eventually(async () => { const r = await rows(); return r.length && r.every((x) => x.part === 'Window') && r.some((x) => x.text === HOSTILE + ' window fixture error'); }, 10000, 'window lines only');
  await page.selectOption('.dgpane [data-dglevel]', 'error');
  await eventually(async () => { const r = await rows(); return r.length && r.every((x) => /\berror\b/.test(x.cls)) && !r.some((x) => x.text === 'window fixture info'); }, 10000, 'errors only');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('.dglog img').count(), 0);
});

test('a report lands on the Desktop and is shown', async () => {
  const desktop = path.join(w.home, 'Desktop');
  fs.mkdirSync(desktop, { recursive: true });
  await page.click('.dgpane button:text-is("Create report…")');
  await page.click('.dgdlg button:text-is("Save to Desktop")');
  await page.waitForSelector('#toasts .toast.ok .msg:text-matches("^Saved the report to ~/Desktop/zarv-report-.*\\\\.txt$")', { timeout: 60000 });
  const files = fs.readdirSync(desktop).filter((f) => /^zarv-report-.*\.txt$/.test(f));
  assert.equal(files.length, 1);
  assert.ok(!fs.readFileSync(path.join(desktop, files[0]), 'utf8').includes(w.home), 'the home folder is blanked');
  await eventually(() => calls.some(([what, p]) => what === 'reveal' && p === path.join(desktop, files[0])), 5000, 'the report shown');
  assert.equal(await page.locator('.dgdlg').count(), 0);
});

test('a crash since the last opening shows the crash card', async () => {
  const crashes = path.join(w.home, '.zarv', 'crashes');
  await eventually(() => fs.existsSync(path.join(crashes, '.window-opened')), 10000, 'the opening marker');
  assert.equal(await page.locator('#updcard .crashcard').count(), 0);
  const t = Math.floor(Date.now() / 1000);
  fs.writeFileSync(path.join(crashes, `${t}-daemon.txt`), `Zarv crashed\nMessage: <b>boom</b>\nLocation: src/x.cpp:1\n`);
  await page.reload();
  await page.waitForSelector('#updcard .crashcard b.t:text-is("Zarv quit unexpectedly last time")', { timeout: 20000 });
  assert.match(await page.textContent('#updcard .crashcard'), /The engine stopped today at \d\d:\d\d\. A report helps us fix it/);
  assert.equal(await page.locator('#updcard .crashcard button:text-is("Send report")').count(), 1);
  assert.deepEqual(page.errors, []);
});
