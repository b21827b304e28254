'use strict';
// The HTTP endpoints through real clients: curl and OpenAI's own package.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const OpenAI = require('openai');
const { toFile } = require('openai');

const { startServer, longWav, curl, repoRoot, tonesWav, TONES_TRANSCRIPT } = require('./helpers');

let fixtures;
function fixture(name, contents) {
  const file = path.join(fixtures, name);
  fs.writeFileSync(file, contents);
  return file;
}
before(() => {
  fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'quill-server-fixtures-'));
});
after(() => fs.rmSync(fixtures, { recursive: true, force: true }));

describe('quill serve on loopback', () => {
  let server;
  before(async () => {
    server = await startServer(['--engines', '2', '--max-upload', '1']);
  });
  after(async () => {
    const { code } = await server.stop();
    assert.equal(code, 0);
    assert.ok(!fs.existsSync(server.tmpdir), 'the temporary folder outlived the server');
  });

  const transcribe = (file, fields = []) => [
    ...fields.flatMap((field) => ['-F', field]),
    '-F',
    `file=@${file}`,
    `${server.url}/v1/audio/transcriptions`,
  ];

  it('answers each response format', async () => {
    const cases = [
      ['json', 'application/json', (body) => assert.deepEqual(JSON.parse(body), { text: TONES_TRANSCRIPT })],
      ['text', 'text/plain', (body) => assert.equal(body, `${TONES_TRANSCRIPT}\n`)],
      ['srt', 'application/x-subrip', (body) => assert.equal(body, `1\n00:00:00,288 --> 00:00:02,304\n${TONES_TRANSCRIPT}\n\n`)],
      ['vtt', 'text/vtt', (body) => assert.equal(body, `WEBVTT\n\n00:00:00.288 --> 00:00:02.304\n${TONES_TRANSCRIPT}\n\n`)],
      [
        'verbose_json',
        'application/json',
        (body) => {
          const parsed = JSON.parse(body);
          assert.equal(parsed.text, TONES_TRANSCRIPT);
          assert.equal(parsed.model, 'whisper-1');
          assert.equal(parsed.segments.length, 1);
          assert.equal(parsed.segments[0].text, TONES_TRANSCRIPT);
          assert.equal(parsed.words, undefined, 'words only when asked for');
        },
      ],
    ];
    for (const [format, type, check] of cases) {
      const response = await curl(transcribe(tonesWav, [`response_format=${format}`, 'model=whisper-1']));
      assert.equal(response.status, 200, `${format}: ${response.body}`);
      assert.ok(response.headers['content-type'].startsWith(type), `${format}: ${response.headers['content-type']}`);
      check(response.body);
    }
  });

  it('gives words with times and confidences, and takes the punctuation field', async () => {
    const response = await curl(
      transcribe(tonesWav, ['response_format=verbose_json', 'timestamp_granularities[]=word', 'quill_punctuation=false']),
    );
    assert.equal(response.status, 200, response.body);
    const { text, words, segments, duration } = JSON.parse(response.body);
    assert.equal(duration, 2.56, 'the length of the recording, not of its speech');
    assert.equal(text, 'Hello world quill tone', 'no full stop without punctuation');
    assert.equal(segments, undefined);
    assert.deepEqual(words.map((w) => w.word), ['hello', 'world', 'quill', 'tone']);
    assert.deepEqual(words[0], { word: 'hello', start: 0.288, end: 0.576, confidence: words[0].confidence, speaker: null });
    for (const w of words) assert.ok(w.confidence > 0 && w.confidence <= 1 && w.end > w.start);
  });

  it('turns bad requests into clear errors', async () => {
    const junk = fixture('junk.bin', Buffer.from('this is not audio at all, just some words in a file'));
    const truncated = fixture('truncated.wav', fs.readFileSync(tonesWav).subarray(0, 30));
    const big = fixture('big.wav', longWav(14)); // over the 1 MiB limit
    const cases = [
      ['unreadable audio', transcribe(junk), 415, 'INVALID_ARGUMENT'],
      ['truncated audio', transcribe(truncated), 400, 'IO_ERROR'],
      ['another language', transcribe(tonesWav, ['language=fr']), 400, 'unsupported_language'],
      ['unknown format', transcribe(tonesWav, ['response_format=mp3']), 400, null],
      ['unknown granularity', transcribe(tonesWav, ['timestamp_granularities[]=char']), 400, null],
      ['bad flag', transcribe(tonesWav, ['quill_diarize=perhaps']), 400, null],
      ['model without diarization', transcribe(tonesWav, ['quill_diarize=true']), 400, 'INVALID_ARGUMENT'],
      ['no file', ['-F', 'model=whisper-1', `${server.url}/v1/audio/transcriptions`], 400, null],
      ['too large', transcribe(big), 413, null],
      ['two files', ['-F', `file=@${tonesWav}`, ...transcribe(tonesWav)], 413, null],
      ['not multipart', ['-H', 'content-type: application/json', '-d', '{"file":"x"}', `${server.url}/v1/audio/transcriptions`], 415, null],
      ['unknown route', [`${server.url}/v1/nothing`], 404, null],
    ];
    for (const [name, args, status, code] of cases) {
      const response = await curl(args);
      assert.equal(response.status, status, `${name}: ${response.status} ${response.body}`);
      const { error } = JSON.parse(response.body);
      assert.ok(error.message.length > 0, name);
      if (code) assert.equal(error.code, code, name);
      if (error.status) assert.ok(error.messages.length > 0, `${name}: the engine's messages`);
    }
    // The server is still serving after all that, and has kept nothing on disk.
    const good = await curl(transcribe(tonesWav));
    assert.equal(good.status, 200);
    assert.deepEqual(fs.readdirSync(server.tmpdir).flatMap((dir) => fs.readdirSync(path.join(server.tmpdir, dir))), []);
  });

  it('lists its model and reports its health', async () => {
    const models = JSON.parse((await curl([`${server.url}/v1/models`])).body);
    assert.equal(models.object, 'list');
    assert.deepEqual(models.data.map((m) => m.id), ['test-tones']);
    const health = JSON.parse((await curl([`${server.url}/health`])).body);
    assert.equal(health.status, 'ok');
    assert.equal(health.engines, 2);
    assert.equal(health.model_version, '1.0'); // from the model's label
  });

  it('serves the official openai client', async () => {
    const client = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: 'unused', maxRetries: 0 });
    const plain = await client.audio.transcriptions.create({ file: fs.createReadStream(tonesWav), model: 'whisper-1' });
    assert.equal(plain.text, TONES_TRANSCRIPT);
    const verbose = await client.audio.transcriptions.create({
      file: await toFile(fs.readFileSync(tonesWav), 'tones.wav'),
      model: 'whisper-1',
      response_format: 'verbose_json',
      timestamp_granularities: ['word', 'segment'],
      language: 'en',
    });
    assert.deepEqual(verbose.words.map((w) => w.word), ['hello', 'world', 'quill', 'tone']);
    assert.equal(verbose.segments[0].end, 2.304);
    assert.equal(verbose.model, 'whisper-1'); // what the client asked for; what answered:
    assert.deepEqual(verbose.quill_model, { name: 'test-tones', version: '1.0' });
    const srt = await client.audio.transcriptions.create({ file: fs.createReadStream(tonesWav), model: 'whisper-1', response_format: 'srt' });
    assert.match(srt, /^1\n00:00:00,288 --> /);
    await assert.rejects(
      client.audio.transcriptions.create({ file: await toFile(Buffer.from('this is not audio at all, just some words in a file'), 'x.wav'), model: 'whisper-1' }),
      (error) => error instanceof OpenAI.APIError && error.status === 415 && error.code === 'INVALID_ARGUMENT',
    );
  });
});

describe('the length of an upload from its headers', () => {
  it('reads WAV, FLAC and Ogg, and gives up on anything else', () => {
    const { audioDuration } = require('../lib/probe');
    const { execFileSync } = require('node:child_process');
    const wav = fs.readFileSync(tonesWav);
    const streamed = Buffer.from(wav);
    streamed.writeUInt32LE(0xffffffff, 4);
    streamed.writeUInt32LE(0xffffffff, wav.indexOf('data') + 4);
    const encoded = (name, options) => {
      const file = path.join(fixtures, name);
      execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', tonesWav, ...options, file]);
      return file;
    };
    const cases = [
      ['WAV', tonesWav, 2.56],
      ['WAV written as a stream', fixture('streamed.wav', streamed), 2.56],
      ['FLAC at 44.1 kHz', encoded('tones.flac', ['-ar', '44100']), 2.56],
      ['Ogg Opus', encoded('tones.opus', ['-c:a', 'libopus']), 2.56],
      ['Ogg Vorbis', encoded('tones.ogg', ['-c:a', 'libvorbis']), 2.56],
      ['MP3 (no length in its headers)', encoded('tones.mp3', []), null],
      ['cut inside its header', fixture('cut.wav', wav.subarray(0, 30)), null],
      ['not audio', fixture('words.txt', Buffer.from('RIFF but not WAVE at all')), null],
      ['missing', path.join(fixtures, 'nothing-here.wav'), null],
    ];
    for (const [name, file, seconds] of cases) {
      const found = audioDuration(file);
      if (seconds === null) assert.equal(found, null, name);
      else assert.ok(Math.abs(found - seconds) < 0.001, `${name}: ${found}`);
    }
  });
});

describe('quill serve timeouts', () => {
  it('answers 504 when the transcription has no time, and the engine serves on', async () => {
    // The server's own module with no time for transcriptions: every one is
    // given up at once, which shows the 504 path without waiting for a clock.
    const { createServer } = require('../lib/server');
    const server = await createServer({ model: path.join(repoRoot, 'models', 'test-tones.quill'), port: 0, requestTimeoutMs: 0 });
    try {
      const { port } = await server.listen();
      const form = new FormData();
      form.append('file', new Blob([fs.readFileSync(tonesWav)]), 'tones.wav');
      const response = await fetch(`http://127.0.0.1:${port}/v1/audio/transcriptions`, { method: 'POST', body: form });
      assert.equal(response.status, 504);
      const body = await response.json();
      assert.equal(body.error.type, 'server_error');
      assert.match(body.error.message, /did not finish within 0 s/);
      // The engine is not left busy with the abandoned request.
      const health = await (await fetch(`http://127.0.0.1:${port}/health`)).json();
      assert.equal(health.queued, 0);
    } finally {
      await server.close();
    }
  });
});

describe('quill serve limits', () => {
  it('runs as many jobs at once as it has engines, queues the next and refuses beyond the queue', async () => {
    const { EnginePool, QueueFullError } = require('../lib/pool');
    const pool = new EnginePool({ model: path.join(repoRoot, 'models', 'test-tones.quill'), size: 2, queueLimit: 1 });
    await pool.start();
    try {
      const job = { kind: 'file', path: tonesWav, punctuation: true, diarize: false };
      const running = [pool.run(job), pool.run(job), pool.run(job)];
      // Jobs are handed out as they arrive: no engine can have answered yet.
      assert.deepEqual(pool.stats, { engines: 2, busy: 2, queued: 1, queueLimit: 1 });
      await assert.rejects(pool.run(job), QueueFullError);
      for (const { result } of await Promise.all(running)) assert.equal(result.transcript, TONES_TRANSCRIPT);
      assert.deepEqual(pool.stats, { engines: 2, busy: 0, queued: 0, queueLimit: 1 });
    } finally {
      await pool.close();
    }
  });

  it('answers 503 with Retry-After when the queue is full, serves the rest, and labels speakers', async () => {
    // The English model takes a good fraction of a second on 8 s of speech,
    // far longer than eight small uploads take to arrive together.
    const speech = path.join(repoRoot, 'samples', 'speech.opus');
    const server = await startServer(['--engines', '1', '--queue', '1', '-m', path.join(repoRoot, 'models', 'en-us.quill')]);
    try {
      const responses = await Promise.all(
        Array.from({ length: 8 }, () => curl(['-F', `file=@${speech}`, `${server.url}/v1/audio/transcriptions`])),
      );
      const statuses = responses.map((r) => r.status).sort();
      assert.ok(statuses.includes(503), `statuses ${statuses}`);
      assert.ok(statuses.filter((s) => s === 200).length >= 2, `statuses ${statuses}`);
      assert.deepEqual([...new Set(statuses)], [200, 503]);
      for (const r of responses.filter((r) => r.status === 503)) assert.match(r.headers['retry-after'], /^\d+$/);

      // The same server labels speakers on request, with an engine made for it.
      const diarized = await curl([
        '-F', `file=@${speech}`, '-F', 'quill_diarize=true', '-F', 'response_format=verbose_json',
        '-F', 'timestamp_granularities[]=word', '-F', 'timestamp_granularities[]=segment',
        `${server.url}/v1/audio/transcriptions`,
      ]);
      assert.equal(diarized.status, 200, diarized.body);
      const { words, segments } = JSON.parse(diarized.body);
      assert.ok(words.length > 5);
      for (const item of [...words, ...segments]) assert.ok(Number.isInteger(item.speaker) && item.speaker >= 0, JSON.stringify(item));
    } finally {
      await server.stop();
    }
  });

  it('requires its token, keeps it out of the log, and needs one to listen beyond loopback', async () => {
    const token = 'test-token-8d1c0f';
    const server = await startServer(['--log'], { QUILL_SERVER_TOKEN: token });
    try {
      const url = `${server.url}/v1/models`;
      assert.equal((await curl([url])).status, 401);
      assert.equal((await curl(['-H', 'Authorization: Bearer wrong', url])).status, 401);
      assert.equal((await curl(['-H', `Authorization: Bearer ${token}`, url])).status, 200);
      assert.equal((await curl([`${server.url}/health`])).status, 200);
      const client = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: token, maxRetries: 0 });
      const { text } = await client.audio.transcriptions.create({ file: fs.createReadStream(tonesWav), model: 'whisper-1' });
      assert.equal(text, TONES_TRANSCRIPT);
    } finally {
      await server.stop();
    }
    assert.ok(server.output().includes('"statusCode":401'), 'requests are logged');
    assert.ok(!server.output().includes(token), 'the token appears in the log');

    await assert.rejects(startServer(['--host', '0.0.0.0']), (error) => error.code === 1 && /token/.test(error.stderr));
  });
});
