// dockerode against the engine at DOCKER_HOST: image load, run with attached output, exec with
// and without input. The engine starts with an empty image store; BUSYBOX_TAR is the image to load.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { PassThrough } = require('node:stream');
const Docker = require('dockerode');
const { bounded } = require('./bounded');

const docker = new Docker({ socketPath: process.env.DOCKER_HOST.replace(/^unix:\/\//, '') });

function collect() {
  const s = new PassThrough();
  s.text = '';
  s.on('data', (d) => { s.text += d.toString(); });
  return s;
}

// Runs an exec to its end: the demultiplexed output and the exit code exec inspect reports.
async function execute(container, cmd, input) {
  const exec = await container.exec({ Cmd: cmd, AttachStdout: true, AttachStderr: true, AttachStdin: input !== undefined });
  const stream = await exec.start({ hijack: true, stdin: input !== undefined });
  const out = collect();
  const err = collect();
  docker.modem.demuxStream(stream, out, err);
  const ended = new Promise((resolve, reject) => {
    stream.on('end', resolve);
    stream.on('close', resolve);
    stream.on('error', reject);
  });
  if (input !== undefined) stream.end(input);
  await ended;
  return { out: out.text, err: err.text, code: (await exec.inspect()).ExitCode };
}

test('image load', async () => {
  const answer = await bounded(docker.loadImage(fs.createReadStream(process.env.BUSYBOX_TAR)), 'load');
  let body = '';
  for await (const chunk of answer) body += chunk.toString();
  assert.match(body, /Loaded image: busybox:latest/);
  const image = await docker.getImage('busybox').inspect();
  assert.ok(image.RepoTags.includes('busybox:latest'), JSON.stringify(image.RepoTags));
});

// run() ends at the wait's answer, which its event loop may take before the output that came
// first on the other connection: several runs give a loaded machine the chance to show it.
test('run with attached output', async () => {
  for (let i = 0; i < 10; i++) {
    const out = collect();
    const err = collect();
    const [result, container] = await bounded(
      docker.run('busybox', ['sh', '-c', 'echo to-out; echo to-err >&2; exit 4'], [out, err], { Tty: false }), 'run');
    try {
      assert.equal(result.StatusCode, 4);
      assert.equal(out.text, 'to-out\n');
      assert.equal(err.text, 'to-err\n');
    } finally {
      await container.remove();
    }
  }
});

test('exec', async (t) => {
  const container = await docker.createContainer({ Image: 'busybox', Cmd: ['sleep', '1000'], StopTimeout: 1 });
  try {
    await container.start();
    await t.test('output and exit code', async () => {
      const r = await bounded(execute(container, ['sh', '-c', 'echo exec-out; echo exec-err >&2; exit 3']), 'exec');
      assert.deepEqual(r, { out: 'exec-out\n', err: 'exec-err\n', code: 3 });
    });
    await t.test('reads its input to the end', async () => {
      const r = await bounded(execute(container, ['cat'], 'line one\nline two\n'), 'exec with input');
      assert.deepEqual(r, { out: 'line one\nline two\n', err: '', code: 0 });
    });
    await t.test('of a missing program', async () => {
      const r = await bounded(execute(container, ['/no/such/program']), 'exec of a missing program');
      assert.equal(r.code, 126);
      assert.notEqual(r.out + r.err, '');
    });
  } finally {
    await container.remove({ force: true });
  }
});
