'use strict';
// Quill's transcription server: OpenAI's audio transcription endpoint, the
// model list and a health check, over a pool of engines in worker threads.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');

const Fastify = require('fastify');
const multipart = require('@fastify/multipart');
const websocket = require('@fastify/websocket');

const { EnginePool, QueueFullError, EngineFailure } = require('./pool');
const { render, FORMATS } = require('./formats');
const { modelIdentity } = require('./model-label');
const { addLiveRoute } = require('./live');
const { audioDuration } = require('./probe');

const ENGLISH = new Set(['en', 'en-us', 'en-gb', 'english']);

const DEFAULTS = {
  host: '127.0.0.1',
  port: 8080,
  device: 'best',
  engines: 1,
  queueLimit: 16,
  maxUploadBytes: 100 * 1024 * 1024,
  requestTimeoutMs: 300_000, // 0: no time for transcriptions, each answers 504 (HTTP itself then has no limit)
  punctuation: true,
  liveSessions: undefined, // as many as engines
  liveIdleMs: 60_000,
  token: undefined,
  logger: false,
};

class HttpError extends Error {
  constructor(statusCode, message, extra = {}) {
    super(message);
    this.statusCode = statusCode;
    this.extra = extra;
  }
}

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127\./.test(host);
}

function errorBody(statusCode, message, extra = {}) {
  const type = statusCode >= 500 ? 'server_error' : statusCode === 401 ? 'authentication_error' : 'invalid_request_error';
  return { error: { message, type, param: extra.param ?? null, code: extra.code ?? null, ...extra.details } };
}

// The engine's failure as an HTTP error: a format it cannot read is 415, a
// file it cannot decode 400, anything else a server fault.
function engineHttpError(failure) {
  if (failure.during === 'create') {
    // The options asked of the engine, not the audio, are at fault (a model
    // without diarization, say): the engine's messages tell which.
    return new HttpError(400, 'The engine cannot be created with the options of this request', {
      code: failure.statusName,
      details: { status: failure.status, messages: failure.messageStack },
    });
  }
  const statusCode = failure.status === 3 ? 415 : failure.status === 2 ? 400 : 500;
  const message =
    statusCode === 415
      ? 'The audio file is not in a format the engine can read'
      : statusCode === 400
        ? 'The audio file could not be decoded'
        : 'The engine failed to transcribe the audio';
  return new HttpError(statusCode, message, {
    code: failure.statusName,
    details: { status: failure.status, messages: failure.messageStack },
  });
}

function flag(value, name) {
  if (value === undefined) return undefined;
  const text = String(value).trim().toLowerCase();
  if (['true', '1', 'yes', 'on'].includes(text)) return true;
  if (['false', '0', 'no', 'off'].includes(text)) return false;
  throw new HttpError(400, `The field '${name}' must be true or false, got '${value}'`, { param: name });
}

function sameToken(given, expected) {
  const a = crypto.createHash('sha256').update(given).digest();
  const b = crypto.createHash('sha256').update(expected).digest();
  return crypto.timingSafeEqual(a, b);
}

/**
 * Builds the server without listening. `options.model` is required; see
 * DEFAULTS for the rest. Call listen() to start and close() to stop.
 */
async function createServer(options) {
  const settings = { ...DEFAULTS, ...options };
  if (!settings.model) throw new Error('A model file is required');
  if (!isLoopback(settings.host) && !settings.token) {
    throw new Error(
      `Refusing to listen on ${settings.host} without a token: set QUILL_SERVER_TOKEN (or --token) so that clients must authenticate`,
    );
  }
  // Named by its label (quill-model label), else after its file.
  const identity = modelIdentity(settings.model);
  const modelId = identity.name;
  const created = Math.floor(Date.now() / 1000);

  const pool = new EnginePool({
    model: settings.model,
    device: settings.device,
    punctuation: settings.punctuation,
    size: settings.engines,
    queueLimit: settings.queueLimit,
  });
  await pool.start();

  // Uploads are written here only while their request runs.
  const uploads = fs.mkdtempSync(path.join(os.tmpdir(), 'quill-serve-'));

  const app = Fastify({
    logger: settings.logger,
    bodyLimit: 1024 * 1024,
    requestTimeout: settings.requestTimeoutMs,
    connectionTimeout: settings.requestTimeoutMs,
    // The token never appears in the log, whatever the log level.
    disableRequestLogging: !settings.logger,
  });

  await app.register(multipart, {
    limits: { fileSize: settings.maxUploadBytes, files: 1, fields: 32, fieldSize: 64 * 1024, parts: 40 },
  });

  await app.register(websocket, { options: { maxPayload: 1024 * 1024 } });

  app.setErrorHandler((error, request, reply) => {
    let statusCode = error.statusCode ?? 500;
    let message = error.message;
    if (error.code === 'FST_REQ_FILE_TOO_LARGE') {
      statusCode = 413;
      message = `The upload is larger than the limit of ${settings.maxUploadBytes} bytes`;
    } else if (error.code === 'FST_FILES_LIMIT' || error.code === 'FST_PARTS_LIMIT' || error.code === 'FST_FIELDS_LIMIT') {
      statusCode = 413;
      message = 'Send one audio file and at most 32 fields per request';
    } else if (error.code === 'FST_INVALID_MULTIPART_CONTENT_TYPE' || error.code === 'FST_ERR_CTP_INVALID_MEDIA_TYPE') {
      statusCode = 415;
      message = 'Send the audio as multipart/form-data with a `file` field';
    } else if (statusCode >= 500 && !(error instanceof HttpError)) {
      request.log.error(error);
      message = 'Internal server error';
    }
    if (statusCode === 503) reply.header('Retry-After', String(error.extra?.retryAfter ?? 1));
    reply.code(statusCode).send(errorBody(statusCode, message, error.extra));
  });

  app.setNotFoundHandler((request, reply) => {
    reply.code(404).send(errorBody(404, `No route for ${request.method} ${request.url.split('?')[0]}`));
  });

  app.addHook('onRequest', async (request) => {
    if (!settings.token || request.url === '/health') return;
    const header = request.headers.authorization ?? '';
    const match = /^Bearer\s+(.+)$/i.exec(header);
    if (!match || !sameToken(match[1].trim(), settings.token)) {
      throw new HttpError(401, 'A valid bearer token is required (Authorization: Bearer TOKEN)');
    }
  });

  addLiveRoute(app, {
    model: settings.model,
    device: settings.device,
    punctuation: settings.punctuation,
    maxSessions: settings.liveSessions ?? settings.engines,
    idleMs: settings.liveIdleMs,
    flag,
  });

  app.get('/health', async () => ({ status: 'ok', model: modelId, model_version: identity.version, ...pool.stats }));

  app.get('/v1/models', async () => ({
    object: 'list',
    data: [{ id: modelId, object: 'model', created, owned_by: 'quill' }],
  }));

  app.post('/v1/audio/transcriptions', async (request, reply) => {
    if (!request.isMultipart()) {
      throw new HttpError(415, 'Send the audio as multipart/form-data with a `file` field');
    }
    const upload = path.join(uploads, crypto.randomUUID());
    let received = false;
    let sink = null;
    try {
      const fields = {};
      const granularities = new Set();
      for await (const part of request.parts()) {
        if (part.type === 'file') {
          if (part.fieldname !== 'file') {
            part.file.resume();
            continue;
          }
          sink = fs.createWriteStream(upload, { flags: 'wx', mode: 0o600 });
          await pipeline(part.file, sink);
          if (part.file.truncated) {
            throw new HttpError(413, `The upload is larger than the limit of ${settings.maxUploadBytes} bytes`);
          }
          received = true;
        } else if (part.fieldname === 'timestamp_granularities[]' || part.fieldname === 'timestamp_granularities') {
          for (const value of String(part.value).split(',')) granularities.add(value.trim());
        } else {
          fields[part.fieldname] = part.value;
        }
      }
      if (!received) throw new HttpError(400, "The request has no 'file' field with the audio", { param: 'file' });

      const format = fields.response_format ?? 'json';
      if (!FORMATS.has(format)) {
        throw new HttpError(400, `Unknown response_format '${format}': use json, text, srt, vtt or verbose_json`, {
          param: 'response_format',
        });
      }
      for (const value of granularities) {
        if (value !== 'word' && value !== 'segment') {
          throw new HttpError(400, `Unknown timestamp granularity '${value}': use word or segment`, {
            param: 'timestamp_granularities[]',
          });
        }
      }
      if (fields.language !== undefined && !ENGLISH.has(String(fields.language).trim().toLowerCase())) {
        throw new HttpError(400, `Language '${fields.language}' is not supported: the model '${modelId}' transcribes English only`, {
          param: 'language',
          code: 'unsupported_language',
        });
      }
      const punctuation = flag(fields.quill_punctuation, 'quill_punctuation') ?? settings.punctuation;
      const diarize = flag(fields.quill_diarize, 'quill_diarize') ?? false;

      const job = pool.run({ kind: 'file', path: upload, punctuation, diarize });
      const outcome = await withTimeout(job, settings.requestTimeoutMs, reply);
      const { result } = outcome;
      const words = result.words;
      // The recording's own length where its headers give it, else the end of its speech.
      const duration = audioDuration(upload) ?? (words.length ? words[words.length - 1].endSec : 0);
      const { type, body } = render(result, {
        format,
        granularities,
        model: fields.model ?? modelId,
        quillModel: identity,
        duration,
      });
      reply.header('X-Quill-Engine-Ms', outcome.engineMs.toFixed(1));
      reply.type(type).send(body);
      return reply;
    } catch (error) {
      if (error instanceof QueueFullError) {
        throw new HttpError(503, 'The server is busy: every engine is working and the queue is full; retry later', {
          retryAfter: pool.retryAfterSec,
        });
      }
      if (error instanceof EngineFailure) throw engineHttpError(error);
      throw error;
    } finally {
      // A write stream opens its file asynchronously: an upload that failed
      // early could create the file after it was removed, so wait for it.
      if (sink && !sink.closed) {
        await new Promise((resolve) => {
          sink.once('close', resolve);
          sink.destroy();
        });
      }
      fs.rmSync(upload, { force: true });
    }
  });

  let closed = false;
  async function close() {
    if (closed) return;
    closed = true;
    // Idle keep-alive connections close at once; one that a client is still
    // holding open would keep the server up for the whole keep-alive timeout
    // (72 s), so after a short grace for answers in flight every connection goes.
    const closing = app.close();
    const grace = setTimeout(() => app.server.closeAllConnections?.(), 2000);
    try {
      await closing;
    } finally {
      clearTimeout(grace);
    }
    await pool.close();
    fs.rmSync(uploads, { recursive: true, force: true });
  }

  return {
    app,
    pool,
    settings,
    close,
    async listen() {
      await app.listen({ host: settings.host, port: settings.port });
      return app.server.address();
    },
  };
}

// Waits for a pool job, giving up after `ms` (504) or when the client goes
// away; either way the job is dropped from the queue or its result discarded.
function withTimeout(job, ms, reply) {
  let timer;
  let onClose;
  const timeout = new Promise((resolve, reject) => {
    const expire = () => {
      job.cancel();
      reject(new HttpError(504, `The transcription did not finish within ${Math.round(ms / 1000)} s`));
    };
    if (ms <= 0) {
      expire(); // no time at all: answered at once, without a race against the engine
      return;
    }
    timer = setTimeout(expire, ms);
    onClose = () => {
      job.cancel();
      reject(new HttpError(499, 'The client closed the connection'));
    };
    reply.raw.once('close', onClose);
  });
  return Promise.race([job, timeout]).finally(() => {
    clearTimeout(timer);
    if (onClose) reply.raw.off('close', onClose);
  });
}

module.exports = { createServer, DEFAULTS };
