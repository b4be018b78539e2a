#!/usr/bin/env node
// A stand-in for the docker CLI's buildx plug-in, for the page's tests only (the machine has no buildx).
// It keeps builders and a build history the way buildx shows them: `create`, `rm`, `inspect`, `ls`,
// `use`, `version`; `build` runs the build through the docker CLI's classic builder against the same
// engine (so it goes through Zarv's build endpoint and builder container) and records it, with each step
// read from BuildKit's plain progress; `history ls|inspect|logs|rm` answer from that record in buildx's
// JSON shapes. Its files live in the docker CLI's config folder, under buildx/.
'use strict';
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const argv = process.argv.slice(2);
if (argv[0] === 'docker-cli-plugin-metadata') {
  process.stdout.write(JSON.stringify({ SchemaVersion: '0.1.0', Vendor: 'Zarv tests', Version: 'v0.0.0-standin', ShortDescription: 'buildx stand-in' }) + '\n');
  process.exit(0);
}
const cfg = process.env.DOCKER_CONFIG || path.join(process.env.HOME || '/', '.docker');
const dir = path.join(cfg, 'buildx');
const inst = path.join(dir, 'instances');
const hist = path.join(dir, 'standin-history');

// The global flags the docker CLI passes before "buildx".
let context = process.env.DOCKER_CONTEXT || 'default';
let i = 0;
const global = [];
for (; i < argv.length && argv[i] !== 'buildx'; i++) {
  if (argv[i] === '--context' || argv[i] === '-c') { context = argv[i + 1]; global.push(argv[i], argv[i + 1]); i++; }
  else if (argv[i].startsWith('--context=')) { context = argv[i].slice(10); global.push(argv[i]); }
}
const args = argv.slice(i + 1);
const die = (msg) => { process.stderr.write('ERROR: ' + msg + '\n'); process.exit(1); };
const flag = (name) => { const k = args.indexOf(name); if (k < 0) return null; const v = args[k + 1]; args.splice(k, 2); return v; };
const readJson = (p) => { try { return JSON.parse(fs.readFileSync(p, 'utf8')); } catch (_) { return null; } };
const builders = () => { try { return fs.readdirSync(inst).map((n) => readJson(path.join(inst, n))).filter(Boolean); } catch (_) { return []; } };
const current = () => { const c = readJson(path.join(dir, 'current')); return (c && c.Name) || process.env.BUILDX_BUILDER || 'default'; };
const records = (b) => { try { return fs.readdirSync(path.join(hist, b)).map((n) => readJson(path.join(hist, b, n))).filter(Boolean); } catch (_) { return []; } };
const record = (b, ref) => readJson(path.join(hist, b, ref + '.json')) || die(`no record found for ref ${ref}`);

const cmd = args.shift();
if (cmd === 'version') { console.log('github.com/docker/buildx v0.0.0-standin 0'); process.exit(0); }
if (cmd === 'inspect') {
  const b = builders().find((x) => x.Name === (args[0] || current()));
  if (!b) die(`no builder "${args[0]}" found`);
  console.log(`Name:   ${b.Name}\nDriver: ${b.Driver}\nDriver Options: ${Object.entries(b.Nodes[0].DriverOpts || {}).map(([k, v]) => `${k}="${v}"`).join(' ')}`);
  process.exit(0);
}
if (cmd === 'create') {
  const name = flag('--name'), driver = flag('--driver') || 'docker-container', opt = flag('--driver-opt');
  const ep = args[0] || context;
  const opts = {};
  if (opt) { const [k, v] = opt.split('='); opts[k] = v; }
  fs.mkdirSync(inst, { recursive: true });
  fs.writeFileSync(path.join(inst, name), JSON.stringify({ Name: name, Driver: driver, Nodes: [{ Name: name + '0', Endpoint: ep, Platforms: null, DriverOpts: opts, Flags: null, Files: null }], Dynamic: false }));
  console.log(name);
  process.exit(0);
}
if (cmd === 'rm') { const n = args.filter((a) => !a.startsWith('-'))[0]; fs.rmSync(path.join(inst, n), { force: true }); process.exit(0); }
if (cmd === 'use') {
  const n = args.filter((a) => !a.startsWith('-'))[0];
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'current'), JSON.stringify({ Key: '', Name: n, Global: args.includes('--global') }));
  process.exit(0);
}
if (cmd === 'ls') {
  flag('--format');
  for (const b of builders()) console.log(JSON.stringify(b));
  process.exit(0);
}
if (cmd === 'history') {
  const sub = args.shift();
  const b = flag('--builder') || current();
  const fmt = flag('--format');
  const progress = flag('--progress');
  if (sub === 'ls') {
    for (const r of records(b)) {
      console.log(JSON.stringify({ ref: `${b}/${b}0/${r.Ref}`, name: r.Name, status: r.Status, created_at: r.StartedAt, completed_at: r.CompletedAt,
        total_steps: r.NumTotalSteps, completed_steps: r.NumCompletedSteps, cached_steps: r.NumCachedSteps }));
    }
    process.exit(0);
  }
  if (sub === 'inspect') {
    if (args[0] === 'attachment') die('no attachments are kept here');
    const r = record(b, args[0]);
    if (fmt !== 'json') die('only --format json');
    const out = Object.assign({}, r);
    delete out.Steps;
    console.log(JSON.stringify(out));
    process.exit(0);
  }
  if (sub === 'logs') {
    if (progress !== 'rawjson') die('only --progress rawjson');
    const r = record(b, args[0]);
    for (const s of r.Steps) {
      console.log(JSON.stringify({ vertexes: [{ digest: s.digest, name: s.name, started: s.started, completed: s.completed, cached: s.cached, error: s.error }] }));
      if (s.log) console.log(JSON.stringify({ logs: [{ vertex: s.digest, stream: 1, data: Buffer.from(s.log).toString('base64'), timestamp: s.started }] }));
    }
    process.exit(0);
  }
  if (sub === 'rm') { fs.rmSync(path.join(hist, b, args[0] + '.json'), { force: true }); process.exit(0); }
  die('unknown history command ' + sub);
}
if (cmd === 'build') {
  const b = flag('--builder') || current();
  const ctxDir = args[args.length - 1] || '.';
  const ref = crypto.randomBytes(12).toString('hex');
  const rec = { Ref: ref, Name: path.basename(path.resolve(ctxDir)), Status: 'Running', StartedAt: new Date().toISOString(), CompletedAt: null,
    Context: path.resolve(ctxDir), Dockerfile: 'Dockerfile', NumTotalSteps: 0, NumCompletedSteps: 0, NumCachedSteps: 0, Error: null, Steps: [] };
  const save = () => { fs.mkdirSync(path.join(hist, b), { recursive: true }); fs.writeFileSync(path.join(hist, b, ref + '.json'), JSON.stringify(rec)); };
  save();
  const steps = new Map();
  const line = (l) => {
    const m = /^#(\d+) (.*)$/.exec(l);
    if (!m) return;
    const now = new Date().toISOString();
    let s = steps.get(m[1]);
    if (!s) {
      s = { digest: 'sha256:' + crypto.createHash('sha256').update(ref + m[1]).digest('hex'), name: m[2], started: now, completed: null, cached: false, error: null, log: '' };
      steps.set(m[1], s); rec.Steps.push(s);
      return;
    }
    if (/^DONE /.test(m[2])) { s.completed = now; rec.NumCompletedSteps++; }
    else if (m[2] === 'CACHED') { s.cached = true; s.completed = now; rec.NumCachedSteps++; rec.NumCompletedSteps++; }
    else if (/^ERROR: /.test(m[2])) { s.error = m[2].slice(7); s.completed = now; }
    else s.log += m[2] + '\n';
  };
  // A builder of our own builds on its node's docker context, whatever context the terminal uses.
  const own = builders().find((x) => x.Name === b);
  const env = Object.assign({}, process.env, { DOCKER_BUILDKIT: '0' });
  let where = global;
  if (own && own.Nodes && own.Nodes[0] && own.Nodes[0].Endpoint) { where = ['--context', own.Nodes[0].Endpoint]; delete env.DOCKER_HOST; }
  const child = spawn('docker', where.concat(['build'], args), { env, stdio: ['inherit', 'pipe', 'pipe'] });
  let buf = '', err = '';
  child.stdout.on('data', (d) => { process.stdout.write(d); buf += d; let k; while ((k = buf.indexOf('\n')) >= 0) { line(buf.slice(0, k)); buf = buf.slice(k + 1); } });
  child.stderr.on('data', (d) => { process.stderr.write(d); err += d; });
  child.on('exit', (code) => {
    rec.NumTotalSteps = rec.Steps.length;
    rec.CompletedAt = new Date().toISOString();
    rec.Status = code === 0 ? 'Completed' : 'Error';
    if (code !== 0) {
      // The step that was running when the build stopped is the one that failed.
      const cut = err.trim().split('\n').pop().replace(/^(error|ERROR): /, '');
      const open = rec.Steps.filter((s) => !s.completed).pop();
      if (open && !rec.Steps.some((s) => s.error)) { open.error = cut; open.completed = rec.CompletedAt; }
      const bad = rec.Steps.find((s) => s.error);
      rec.Error = { Message: (bad && bad.error) || err.trim().split('\n').pop() || 'build failed', Name: bad ? bad.name : undefined };
    }
    save();
    process.exit(code == null ? 1 : code);
  });
} else {
  die('unknown command ' + cmd);
}
