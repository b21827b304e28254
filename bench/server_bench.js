#!/usr/bin/env node
'use strict';
// The transcription server, end to end on loopback (run after building, with
// the server's packages installed):
//   node bench/server_bench.js [--requests 30] [--device cpu:1] [--pairs 5] [--rounds 15]
// 1. Throughput: REQUESTS uploads of 10 s of speech, all sent at once, to a
//    server with 1 engine and to one with 2 engines, PAIRS times in turn (the
//    order swapped every other pair); the median ratio of their rates.
// 2. Added latency: one request at a time against the same transcription done
//    in-process by the add-on (what the quill command's call costs), medians.
// Both servers and the in-process engine run on the same machine in one run,
// so the ratios are comparable even on a busy machine; the absolute times are not.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const repoRoot = path.resolve(__dirname, '..');
const { values } = parseArgs({
  options: {
    requests: { type: 'string', default: '30' },
    rounds: { type: 'string', default: '15' },
    pairs: { type: 'string', default: '5' },
    device: { type: 'string', default: 'cpu:1' },
    model: { type: 'string', default: path.join(repoRoot, 'models', 'en-us.quill') },
    quill: { type: 'string', default: path.join(repoRoot, 'build', 'cli', 'quill') },
  },
});
const REQUESTS = Number(values.requests);
const ROUNDS = Number(values.rounds);
const PAIRS = Number(values.pairs);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quill-server-bench-'));
const speech = path.join(work, 'speech10.wav');

// Ten seconds of speech: the bundled sample, continued by its own beginning.
function makeSpeech() {
  const once = path.join(work, 'once.wav');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-i', path.join(repoRoot, 'samples', 'speech.opus'), '-ar', '16000', '-ac', '1', once]);
  execFileSync('sox', [once, once, speech, 'trim', '0', '10']);
}

function startServer(engines) {
  return new Promise((resolve, reject) => {
    const child = spawn(values.quill, ['serve', '--port', '0', '-m', values.model, '-d', values.device, '-e', String(engines), '--queue', String(REQUESTS)], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /listening on (http:\/\/\S+)/.exec(out);
      if (match) resolve({ url: match[1], child });
    });
    child.once('exit', (code) => reject(new Error(`quill serve exited with ${code}`)));
  });
}

async function stopServer(server) {
  const exited = new Promise((resolve) => server.child.once('exit', resolve));
  server.child.kill('SIGTERM');
  await exited;
}

async function transcribe(url, audio) {
  const form = new FormData();
  form.append('file', new Blob([audio]), 'speech10.wav');
  form.append('model', 'whisper-1');
  const started = process.hrtime.bigint();
  const response = await fetch(`${url}/v1/audio/transcriptions`, { method: 'POST', body: form });
  const body = await response.json();
  if (response.status !== 200) throw new Error(`HTTP ${response.status}: ${JSON.stringify(body)}`);
  return { ms: Number(process.hrtime.bigint() - started) / 1e6, engineMs: Number(response.headers.get('x-quill-engine-ms')) };
}

// CPU seconds a process has used, from /proc: with the busy time over the
// wall time it tells how many cores the machine actually gave the run.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

async function throughput(engines, audio) {
  const server = await startServer(engines);
  try {
    await transcribe(server.url, audio); // warm every path once
    const cpuBefore = cpuSeconds(server.child.pid);
    const started = process.hrtime.bigint();
    await Promise.all(Array.from({ length: REQUESTS }, () => transcribe(server.url, audio)));
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    const cores = (cpuSeconds(server.child.pid) - cpuBefore) / seconds;
    console.log(`  ${engines} engine${engines > 1 ? 's' : ''}: ${seconds.toFixed(1)} s, the server kept ${cores.toFixed(2)} cores busy on average`);
    return REQUESTS / seconds;
  } finally {
    await stopServer(server);
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  makeSpeech();
  const audio = fs.readFileSync(speech);
  console.log(`server bench: ${REQUESTS} requests of 10 s speech, device ${values.device}, ${os.availableParallelism?.() ?? os.cpus().length} cores`);

  const ratios = [];
  for (let pair = 0; pair < PAIRS; pair++) {
    const rates = {};
    for (const engines of pair % 2 ? [2, 1] : [1, 2]) rates[engines] = await throughput(engines, audio);
    ratios.push(rates[2] / rates[1]);
    console.log(`throughput: 1 engine ${rates[1].toFixed(2)} req/s, 2 engines ${rates[2].toFixed(2)} req/s, ratio ${ratios.at(-1).toFixed(2)}`);
  }
  console.log(`throughput ratio, median of ${PAIRS}: ${median(ratios).toFixed(2)} (${ratios.map((r) => r.toFixed(2)).join(', ')}; target >= 1.7)`);

  // In-process transcription, the call the quill command makes, against the
  // server's request round trip, interleaved round by round.
  const { Quill } = require(path.join(repoRoot, 'platform', 'node'));
  const quill = new Quill(values.model, { device: values.device });
  const server = await startServer(1);
  const direct = [];
  const served = [];
  const engineSide = [];
  try {
    quill.processFile(speech);
    await transcribe(server.url, audio);
    for (let round = 0; round < ROUNDS; round++) {
      const started = process.hrtime.bigint();
      quill.processFile(speech);
      direct.push(Number(process.hrtime.bigint() - started) / 1e6);
      const { ms, engineMs } = await transcribe(server.url, audio);
      served.push(ms);
      engineSide.push(ms - engineMs);
    }
  } finally {
    quill.release();
    await stopServer(server);
  }
  console.log(
    `latency (median of ${ROUNDS}): in-process ${median(direct).toFixed(1)} ms, server ${median(served).toFixed(1)} ms, ` +
      `added ${(median(served) - median(direct)).toFixed(1)} ms; request minus its own engine time ${median(engineSide).toFixed(1)} ms (target < 50)`,
  );
  fs.rmSync(work, { recursive: true, force: true });
}

main().catch((error) => {
  fs.rmSync(work, { recursive: true, force: true });
  console.error(error);
  process.exit(1);
});
