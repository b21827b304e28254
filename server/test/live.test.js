'use strict';
// The live endpoint with the ws package as the client.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const WebSocket = require('ws');

const { startServer, tonesPcm } = require('./helpers');

// Sends PCM in chunks, then the end message; resolves with every message and the close code.
function liveSession(url, pcm, { chunkSamples = 1600, headers = {}, end = true } = {}) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { headers });
    const messages = [];
    socket.on('open', () => {
      const bytes = Buffer.from(pcm.buffer, pcm.byteOffset, pcm.byteLength);
      for (let at = 0; at < bytes.length; at += chunkSamples * 2) socket.send(bytes.subarray(at, at + chunkSamples * 2));
      if (end) socket.send(JSON.stringify({ type: 'end' }));
    });
    socket.on('message', (data) => messages.push(JSON.parse(String(data))));
    socket.on('close', (code) => resolve({ messages, code }));
    socket.on('unexpected-response', (request, response) => resolve({ messages, status: response.statusCode }));
    socket.on('error', reject);
  });
}

// The same, waiting while the server is still letting go of an earlier
// session's engine (its slot frees once that engine is gone).
async function liveSessionWhenFree(url, pcm, options) {
  for (let attempt = 0; ; attempt++) {
    const session = await liveSession(url, pcm, options);
    if (session.code !== 1013 || attempt >= 600) return session;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

describe('the live endpoint', () => {
  let server;
  let liveUrl;
  before(async () => {
    server = await startServer(['--engines', '1', '--live', '1']);
    liveUrl = `${server.url.replace(/^http/, 'ws')}/v1/audio/live`;
  });
  after(() => server.stop());

  it('streams finals with words and ends the session', async () => {
    const pcm = tonesPcm();
    const { messages, code } = await liveSession(liveUrl, pcm);
    assert.equal(code, 1000);
    const finals = messages.filter((m) => m.type === 'final');
    const words = finals.flatMap((m) => m.words.map((w) => w.word));
    assert.deepEqual(words, ['hello', 'world', 'quill', 'tone']);
    assert.match(finals.map((m) => m.text).join(' '), /^Hello world quill tone\.?$/i);
    for (const final of finals) assert.ok(final.endSec > final.startSec);
    const last = messages.at(-1);
    assert.equal(last.type, 'end');
    assert.ok(Math.abs(last.durationSec - pcm.length / 16000) < 0.01, `duration ${last.durationSec}`);
    // The same audio in other chunk sizes gives the same finals.
    const odd = await liveSessionWhenFree(liveUrl, pcm, { chunkSamples: 777 });
    assert.deepEqual(odd.messages.filter((m) => m.type === 'final'), finals);
  });

  it('turns away a session beyond the limit, and a bad option', async () => {
    // A session that holds the only slot: admitted once it says it is ready.
    let first;
    for (let attempt = 0; !first; attempt++) {
      const socket = new WebSocket(liveUrl);
      const admitted = await new Promise((resolve) => {
        socket.on('message', (data) => {
          const message = JSON.parse(String(data));
          if (message.type === 'ready') resolve(true);
          if (message.status === 'BUSY') resolve(false);
        });
      });
      if (admitted) first = socket;
      else {
        assert.ok(attempt < 600, 'the slot never freed');
        socket.close();
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    const second = await liveSession(liveUrl, new Int16Array(0), { end: false });
    assert.equal(second.code, 1013);
    assert.equal(second.messages[0].status, 'BUSY');
    first.close();
    await new Promise((resolve) => first.once('close', resolve));
    // The slot frees as soon as the first session's engine is gone.
    const bad = await liveSessionWhenFree(`${liveUrl}?diarize=maybe`, new Int16Array(0), { end: false });
    assert.equal(bad.code, 1008);
    assert.equal(bad.messages[0].status, 'INVALID_ARGUMENT');
  });
});

it('asks the live endpoint for the token too', async () => {
  const server = await startServer([], { QUILL_SERVER_TOKEN: 'live-token' });
  try {
    const url = `${server.url.replace(/^http/, 'ws')}/v1/audio/live`;
    const refused = await liveSession(url, new Int16Array(0), { end: false });
    assert.equal(refused.status, 401);
    const { messages, code } = await liveSession(url, tonesPcm(), { headers: { Authorization: 'Bearer live-token' } });
    assert.equal(code, 1000);
    assert.ok(messages.some((m) => m.type === 'final'));
  } finally {
    await server.stop();
  }
});
