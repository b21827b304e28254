'use strict';
// Starts `quill serve` as users do and gives tests its address, plus audio
// fixtures made from the bundled tones sample.

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repoRoot = path.resolve(__dirname, '..', '..');
const quillCommand = process.env.QUILL_CLI ?? path.join(repoRoot, 'build', 'cli', 'quill');
const tonesModel = path.join(repoRoot, 'models', 'test-tones.quill');
const tonesWav = path.join(repoRoot, 'samples', 'tones.wav');
const TONES_TRANSCRIPT = 'Hello world quill tone.';

/**
 * Runs `quill serve --port 0 ARGS` with its own temporary folder and resolves
 * once it listens: {url, child, tmpdir, output(), stop()}.
 */
function startServer(args = [], env = {}) {
  const tmpdir = fs.mkdtempSync(path.join(os.tmpdir(), 'quill-serve-test-'));
  const child = spawn(quillCommand, ['serve', '--port', '0', '-m', tonesModel, ...args], {
    env: { ...process.env, TMPDIR: tmpdir, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = /listening on (http:\/\/\S+)/.exec(stdout);
      if (match && !child.listening) {
        child.listening = true;
        resolve({
          url: match[1].replace(/\/?$/, ''),
          child,
          tmpdir,
          exited,
          output: () => stdout + stderr,
          async stop() {
            if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
            const result = await exited;
            fs.rmSync(tmpdir, { recursive: true, force: true });
            return result;
          },
        });
      }
    });
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    exited.then(({ code }) => {
      if (!child.listening) {
        fs.rmSync(tmpdir, { recursive: true, force: true });
        reject(Object.assign(new Error(`quill serve exited with ${code}: ${stderr}`), { code, stderr }));
      }
    });
  });
}

/** The tones sample repeated `times` times, as a 16 kHz mono WAV buffer. */
function longWav(times) {
  const wav = fs.readFileSync(tonesWav);
  const dataAt = wav.indexOf('data') + 8;
  const pcm = wav.subarray(dataAt, dataAt + wav.readUInt32LE(dataAt - 4));
  const body = Buffer.concat(Array(times).fill(pcm));
  const header = Buffer.from(wav.subarray(0, dataAt));
  header.writeUInt32LE(dataAt - 8 + body.length, 4);
  header.writeUInt32LE(body.length, dataAt - 4);
  return Buffer.concat([header, body]);
}

/** The PCM samples of the tones sample. */
function tonesPcm() {
  const wav = fs.readFileSync(tonesWav);
  const dataAt = wav.indexOf('data') + 8;
  const bytes = wav.subarray(dataAt, dataAt + wav.readUInt32LE(dataAt - 4));
  return new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
}

/** Runs curl with ARGS; resolves with {status, headers, body} (curl -i style). */
function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-s', '-S', '-i', ...args], { maxBuffer: 16 << 20 }, (error, stdout, stderr) => {
      if (error) return reject(new Error(`curl failed: ${stderr || error.message}`));
      // Skip interim "100 Continue" responses.
      const responses = stdout.split(/\r\n\r\n/);
      while (/^HTTP\/\S+ 100/.test(responses[0])) responses.shift();
      const [head, ...rest] = responses;
      const lines = head.split('\r\n');
      const headers = {};
      for (const line of lines.slice(1)) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
      }
      resolve({ status: Number(lines[0].split(' ')[1]), headers, body: rest.join('\r\n\r\n') });
    });
  });
}

function tempFile(name, contents) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quill-fixture-'));
  const file = path.join(dir, name);
  fs.writeFileSync(file, contents);
  return file;
}

module.exports = { repoRoot, tonesModel, tonesWav, TONES_TRANSCRIPT, startServer, longWav, tonesPcm, curl, tempFile };
