// In-app updates in Chromium through the test bridge run from inside an app bundle: a loopback feed offers
// a newer release signed with a test key; the update card shows it, What's new shows its notes (markup in
// them as text), and Download stages it until the card says it is ready to install.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { World } = require('./support.js');
const { setPrefs, startHttps, HOSTILE } = require('./screens.js');

const BIN = process.env.ZARV_TEST_BIN;
const NOTES = `## New\n- **Faster** pulls with \`zarv pull\`\n- ${HOSTILE} shows as text\n## Fixes ${HOSTILE}\n- A crash at start\n## Empty\n`;
let w, page, apps;

function must(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}
const plist = (v) => `<plist><dict><key>CFBundleShortVersionString</key><string>${v}</string></dict></plist>\n`;
function put(file, text, mode) { fs.mkdirSync(path.dirname(file), { recursive: true }); fs.writeFileSync(file, text, { mode: mode || 0o644 }); }

before(async () => {
  w = new World();
  await w.startDaemon();
  const work = path.join(w.home, 'work');
  const key = path.join(work, 'key.pem');
  fs.mkdirSync(work, { recursive: true });
  must('openssl', ['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', key]);
  const pub = must('openssl', ['ec', '-in', key, '-pubout']);

  // The running app: the bridge inside a bundle that carries the public key.
  apps = path.join(w.home, 'Applications');
  const running = path.join(apps, 'Zarv.app');
  put(path.join(running, 'Contents/Info.plist'), plist('0.1.17'));
  put(path.join(running, 'Contents/Resources/update-signing-key.pem'), pub);
  fs.mkdirSync(path.join(running, 'Contents/MacOS'), { recursive: true });
  fs.linkSync(path.join(BIN, 'zarv-ui-bridge'), path.join(running, 'Contents/MacOS/zarv-ui-bridge'));

  // The release: a newer bundle signed with the private key, packed as the feed names it.
  const next = path.join(work, 'build', 'Zarv.app');
  put(path.join(next, 'Contents/Info.plist'), plist('0.2.0'));
  put(path.join(next, 'Contents/MacOS/zarv'), Buffer.concat([Buffer.from('7f454c46020101', 'hex'), Buffer.alloc(11), Buffer.from([0x3e]), Buffer.alloc(13), Buffer.from('new')]), 0o755);
  must(path.join(BIN, 'zarv-test-https'), ['--sign', next, key]);
  const archive = path.join(work, 'Zarv.tar.gz');
  must('tar', ['-czf', archive, '-C', path.join(work, 'build'), 'Zarv.app']);
  const sha = crypto.createHash('sha256').update(fs.readFileSync(archive)).digest('hex');
  const files = await startHttps(w, path.join(work, 'files'), { '/Zarv.tar.gz': archive });
  const feed = path.join(work, 'feed.json');
  fs.writeFileSync(feed, JSON.stringify({ version: '0.2.0', url: files.base + '/Zarv.tar.gz', sha256: sha, notes: NOTES, notes_url: 'https://zarv.dev/notes/0.2.0' }));
  const feeds = await startHttps(w, path.join(work, 'feeds'), { '/feed.json': feed });
  const cas = path.join(work, 'cas.pem');
  fs.writeFileSync(cas, fs.readFileSync(files.ca, 'utf8') + fs.readFileSync(feeds.ca, 'utf8'));
  Object.assign(w.env, { ZARV_UPDATE_URL: feeds.base + '/feed.json', ZARV_UPDATE_CA: cas });
  for (const k of ['HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy']) delete w.env[k];
  setPrefs(w);
  await w.startBridge(path.join(running, 'Contents/MacOS/zarv-ui-bridge'));
  page = await w.openPage();
});
after(async () => { if (w) await w.close(); });

test('the feed offers a newer signed release: the card shows it and What\'s new its notes', async () => {
  await page.waitForSelector('#updcard .ucard b.t:text-is("Zarv 0.2.0 is available")', { timeout: 30000 });
  assert.match(await page.textContent('#updcard .ucard'), /You have 0\.1\.17/);
  await page.click('#updcard button:text-is("What\'s new")');
  await page.waitForSelector('.whatsnew h2:text-is("What\'s new in Zarv 0.2.0")');
  const groups = await page.$$eval('.whatsnew .ngroup', (gs) => gs.map((g) => [g.querySelector('h4').textContent, [...g.querySelectorAll('li')].map((l) => l.textContent)]));
  assert.deepEqual(groups, [['New', ['Faster pulls with zarv pull', `${HOSTILE} shows as text`]], [`Fixes ${HOSTILE}`, ['A crash at start']]]);
  assert.equal(await page.locator('.whatsnew li b:text-is("Faster")').count(), 1);
  assert.equal(await page.locator('.whatsnew li code:text-is("zarv pull")').count(), 1);
  assert.equal(await page.locator('.whatsnew img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('.whatsnew button:text-is("Read more on zarv.dev ↗")').count(), 1);
  await page.click('.whatsnew .wnmain button:text-is("Download")');
  await page.waitForSelector('#updcard .ucard b.t:text-is("Zarv 0.2.0 is ready to install")', { timeout: 60000 });
  assert.ok(fs.readdirSync(path.join(apps, '.zarv-update')).length > 0, 'the release is staged beside the app');
  assert.deepEqual(page.errors, []);
});
