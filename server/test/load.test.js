'use strict';
// A bounded load test on loopback: 200 requests, 8 at a time, a mix of good
// and broken files. Every good request must succeed with the right transcript,
// every broken one must get its 4xx, the server must survive, and its memory
// must not keep growing once warm. Latency percentiles are printed, not judged.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { it } = require('node:test');

const OpenAI = require('openai');
const { toFile } = require('openai');

const { startServer, longWav, tonesWav, TONES_TRANSCRIPT } = require('./helpers');

const REQUESTS = 200;
const CONCURRENCY = 8;

function residentBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

it('keeps serving good requests under a mixed load', async () => {
  const server = await startServer(['--engines', '2', '--queue', '64']);
  const tones = fs.readFileSync(tonesWav);
  const kinds = [
    { name: 'tones', body: tones, expect: 200 },
    { name: 'tones x4', body: longWav(4), expect: 200 },
    { name: 'junk', body: Buffer.alloc(4096, 0x5a), expect: 415 },
    { name: 'truncated', body: tones.subarray(0, 20), expect: 400 },
    { name: 'corrupt header', body: Buffer.concat([Buffer.from('RIFF\xff\xff\xff\xffWAVEfmt '), Buffer.alloc(2000, 0xff)]), expect: 415 },
  ];
  const client = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 120_000 });
  const latencies = [];
  const failures = [];
  const counts = {};

  async function one(i) {
    // Three good requests in five.
    const kind = kinds[[0, 1, 2, 0, 3, 1, 4, 0][i % 8]];
    const started = process.hrtime.bigint();
    try {
      const { text } = await client.audio.transcriptions.create({ file: await toFile(kind.body, `${kind.name}.wav`), model: 'whisper-1' });
      if (kind.expect !== 200) failures.push(`${kind.name}: succeeded`);
      else if (!text.startsWith(TONES_TRANSCRIPT.slice(0, -1))) failures.push(`${kind.name}: '${text}'`);
    } catch (error) {
      const status = error instanceof OpenAI.APIError ? error.status : `${error}`;
      if (status !== kind.expect) failures.push(`${kind.name}: ${status} ${error.message}`);
    }
    latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
    counts[kind.name] = (counts[kind.name] ?? 0) + 1;
  }

  async function run(from, to) {
    let next = from;
    await Promise.all(
      Array.from({ length: CONCURRENCY }, async () => {
        while (next < to) await one(next++);
      }),
    );
  }

  try {
    await run(0, REQUESTS / 2);
    const warm = residentBytes(server.child.pid);
    await run(REQUESTS / 2, REQUESTS);
    const after = residentBytes(server.child.pid);

    latencies.sort((a, b) => a - b);
    const [p50, p90, p99] = [50, 90, 99].map((p) => percentile(latencies, p).toFixed(0));
    console.log(
      `load: ${REQUESTS} requests, ${CONCURRENCY} concurrent, ${JSON.stringify(counts)}; ` +
        `latency ms p50 ${p50} p90 ${p90} p99 ${p99} max ${latencies.at(-1).toFixed(0)}; ` +
        `server RSS ${(warm / 1048576).toFixed(1)} MiB after ${REQUESTS / 2}, ${(after / 1048576).toFixed(1)} MiB after ${REQUESTS}`,
    );
    assert.deepEqual(failures, []);
    assert.equal(server.child.exitCode, null, 'the server died');
    // Once warm (engines, buffers and allocator arenas in place), another hundred
    // requests may not add more than a little.
    assert.ok(after - warm < 16 * 1048576, `memory grew from ${warm} to ${after} bytes`);
  } finally {
    const { code } = await server.stop();
    assert.equal(code, 0);
  }
});
