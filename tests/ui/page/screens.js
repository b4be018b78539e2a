// What the screens' browser tests add to support.js: the loopback HTTPS server with its test CA, the
// bridge's recorded window calls, and a watch on texts that appear in the page even for a moment.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const BIN = process.env.ZARV_TEST_BIN;

// Serves files on loopback HTTPS: files maps URL paths to file names. Resolves to { base, ca }.
function startHttps(w, dir, files) {
  fs.mkdirSync(dir, { recursive: true });
  const args = [dir].concat(Object.entries(files).map(([p, f]) => `${p}=${f}`));
  const s = spawn(path.join(BIN, 'zarv-test-https'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  w.children.push(s);
  let err = '';
  s.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    let out = '';
    s.stdout.on('data', (d) => {
      out += d;
      const m = /^listening (\S+) (\S+)/m.exec(out);
      if (m) resolve({ base: m[1], ca: m[2] });
    });
    s.on('exit', (code) => reject(new Error(`the HTTPS server ended (${code}): ${err}`)));
  });
}

// The bridge's "window …" lines from now on, as [what, argument].
function windowCalls(w) {
  const calls = [];
  let buf = '';
  w.bridge.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      const m = /^window (\S+) (.*)$/.exec(line);
      if (m) calls.push([m[1], JSON.parse(m[2])]);
    }
  });
  return calls;
}

// Records every text that the selector's elements show, even briefly, into window.__seen[key].
async function watchTexts(page, key, selector) {
  await page.evaluate(([k, sel]) => {
    window.__seen = window.__seen || {};
    const seen = window.__seen[k] = [];
    const look = () => document.querySelectorAll(sel).forEach((el) => { const t = el.textContent; if (!seen.includes(t)) seen.push(t); });
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  }, [key, selector]);
  return () => page.evaluate((k) => window.__seen[k], key);
}

// Every event the page receives from now on, by type.
async function recordEvents(page) {
  await page.evaluate(() => {
    window.__events = [];
    const on = window.zarv.on.bind(window.zarv);
    window.zarv.on = (e) => { window.__events.push(e); on(e); };
  });
  return (type) => page.evaluate((t) => window.__events.filter((e) => !t || e.type === t), type);
}

// Preferences in place before the app starts: the first-run welcome already answered, and `extra`.
function setPrefs(w, extra) {
  fs.mkdirSync(path.join(w.home, '.zarv'), { recursive: true });
  fs.writeFileSync(path.join(w.home, '.zarv', 'ui.json'), JSON.stringify(Object.assign({ domainsAsked: true }, extra || {})));
}

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

module.exports = { setPrefs, startHttps, windowCalls, watchTexts, recordEvents, HOSTILE };
