#!/usr/bin/env node
'use strict';
// quill serve: starts the transcription server. Options are described by
// --help; the token may also come from QUILL_SERVER_TOKEN, which keeps it out
// of the process list.

const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

let server;
try {
  server = require('../lib/server');
} catch (error) {
  if (error.code !== 'MODULE_NOT_FOUND' || !/fastify/.test(error.message)) throw error;
  process.stderr.write(
    `quill serve: the server's packages are not installed; run scripts/install-deps, or npm ci in ${path.resolve(__dirname, '..')}\n`,
  );
  process.exit(1);
}
const { createServer, DEFAULTS } = server;

const repoRoot = path.resolve(__dirname, '..', '..');

const USAGE = `Usage: quill serve [options]

Serves POST /v1/audio/transcriptions (OpenAI-compatible), GET /v1/models,
GET /health and the live endpoint GET /v1/audio/live (WebSocket).

Options:
  -m, --model FILE        model file (default: models/en-us.quill)
  -d, --device DEV        best (default), cpu, cpu:THREADS, gpu, gpu:INDEX
  -H, --host HOST         address to listen on (default ${DEFAULTS.host})
  -p, --port PORT         port (default ${DEFAULTS.port}; 0 picks a free one)
  -e, --engines N         engines working in parallel (default ${DEFAULTS.engines})
      --queue N           requests that may wait for an engine (default ${DEFAULTS.queueLimit}); beyond, 503
      --max-upload MB     largest upload in MiB (default ${DEFAULTS.maxUploadBytes / 1048576}); beyond, 413
      --timeout SEC       longest a request may take (default ${DEFAULTS.requestTimeoutMs / 1000}); beyond, 504
      --live N            live sessions at once, each with its own engine (default: as many as --engines)
      --no-punctuation    plain lower-case transcripts unless a request asks otherwise
      --token TOKEN       require "Authorization: Bearer TOKEN" (default: $QUILL_SERVER_TOKEN);
                          required when HOST is not a loopback address
      --log               log requests to standard output
  -h, --help              this text
`;

function fail(message) {
  process.stderr.write(`quill serve: ${message}\n\n${USAGE}`);
  process.exit(2);
}

function positiveInteger(value, name, { allowZero = false } = {}) {
  const number = Number(value);
  if (!Number.isInteger(number) || number < (allowZero ? 0 : 1)) fail(`${name} must be a ${allowZero ? 'non-negative' : 'positive'} integer, got '${value}'`);
  return number;
}

async function main() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        model: { type: 'string', short: 'm' },
        device: { type: 'string', short: 'd' },
        host: { type: 'string', short: 'H' },
        port: { type: 'string', short: 'p' },
        engines: { type: 'string', short: 'e' },
        queue: { type: 'string' },
        'max-upload': { type: 'string' },
        timeout: { type: 'string' },
        live: { type: 'string' },
        'no-punctuation': { type: 'boolean' },
        token: { type: 'string' },
        log: { type: 'boolean' },
        help: { type: 'boolean', short: 'h' },
      },
    }));
  } catch (error) {
    fail(error.message);
  }
  if (values.help) {
    process.stdout.write(USAGE);
    return;
  }
  const options = {
    model: path.resolve(values.model ?? path.join(repoRoot, 'models', 'en-us.quill')),
    device: values.device ?? DEFAULTS.device,
    host: values.host ?? DEFAULTS.host,
    port: values.port === undefined ? DEFAULTS.port : positiveInteger(values.port, '--port', { allowZero: true }),
    engines: values.engines === undefined ? DEFAULTS.engines : positiveInteger(values.engines, '--engines'),
    queueLimit: values.queue === undefined ? DEFAULTS.queueLimit : positiveInteger(values.queue, '--queue', { allowZero: true }),
    maxUploadBytes:
      values['max-upload'] === undefined ? DEFAULTS.maxUploadBytes : positiveInteger(values['max-upload'], '--max-upload') * 1048576,
    requestTimeoutMs:
      values.timeout === undefined ? DEFAULTS.requestTimeoutMs : positiveInteger(values.timeout, '--timeout') * 1000,
    liveSessions: values.live === undefined ? undefined : positiveInteger(values.live, '--live', { allowZero: true }),
    punctuation: !values['no-punctuation'],
    token: values.token ?? process.env.QUILL_SERVER_TOKEN ?? undefined,
    logger: values.log ? { level: 'info', redact: ['req.headers.authorization'] } : false,
  };
  if (options.token === '') options.token = undefined;
  const cores = os.availableParallelism?.() ?? os.cpus().length;
  if (options.engines > cores) {
    process.stderr.write(`quill serve: note: ${options.engines} engines on ${cores} cores share them\n`);
  }

  let running;
  try {
    running = await createServer(options);
  } catch (error) {
    const details = error.messageStack?.length ? `\n  ${error.messageStack.join('\n  ')}` : '';
    process.stderr.write(`quill serve: ${error.message}${details}\n`);
    process.exit(1);
  }
  const stop = async () => {
    await running.close();
    process.exit(0);
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  const address = await running.listen().catch((error) => {
    process.stderr.write(`quill serve: cannot listen on ${options.host}:${options.port}: ${error.message}\n`);
    return running.close().then(() => process.exit(1));
  });
  const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  process.stdout.write(
    `quill serve: listening on http://${host}:${address.port} (model ${path.basename(options.model)}, ` +
      `${options.engines} engine${options.engines > 1 ? 's' : ''}${options.token ? ', bearer token required' : ''})\n`,
  );
}

main();
