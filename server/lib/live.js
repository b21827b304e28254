'use strict';
// The live endpoint: a WebSocket per session. The client sends binary
// messages of 16 kHz, 16-bit little-endian mono PCM and, when the audio is
// over, the text message {"type":"end"}; the server answers with JSON text
// messages: ready, partial {text, startSec}, final {text, words, startSec,
// endSec}, end {durationSec} (then it closes the socket), or error.

const { QuillStream } = require('../../platform/node');

const CLOSE_NORMAL = 1000;
const CLOSE_POLICY = 1008;
const CLOSE_OVERLOADED = 1013;
const CLOSE_ERROR = 1011;

function send(socket, message) {
  if (socket.readyState === socket.OPEN) socket.send(JSON.stringify(message));
}

function errorMessage(error) {
  return {
    type: 'error',
    status: error.statusName ?? 'RUNTIME_ERROR',
    message: error.message.split('\n')[0],
    messages: error.messageStack ?? [],
  };
}

/**
 * Adds GET /v1/audio/live. Each session has its own engine (loaded when it
 * opens), and at most `maxSessions` run at once; beyond, the socket is closed
 * with 1013 (try again later). A session that sends nothing for `idleMs` is closed.
 */
function addLiveRoute(app, { model, device, punctuation, maxSessions, idleMs, flag }) {
  let sessions = 0;

  app.get('/v1/audio/live', { websocket: true }, (socket, request) => {
    if (sessions >= maxSessions) {
      send(socket, { type: 'error', status: 'BUSY', message: `All ${maxSessions} live sessions are in use; retry later`, messages: [] });
      socket.close(CLOSE_OVERLOADED, 'busy');
      return;
    }
    let options;
    try {
      options = {
        device,
        enableAutomaticPunctuation: flag(request.query.punctuation, 'punctuation') ?? punctuation,
        enableDiarization: flag(request.query.diarize, 'diarize') ?? false,
      };
    } catch (error) {
      send(socket, { type: 'error', status: 'INVALID_ARGUMENT', message: error.message, messages: [] });
      socket.close(CLOSE_POLICY, 'bad option');
      return;
    }
    sessions++;
    const stream = new QuillStream(model, options);
    let ended = false;
    let idle;
    const touch = () => {
      clearTimeout(idle);
      idle = setTimeout(() => {
        send(socket, { type: 'error', status: 'TIMEOUT', message: `No audio for ${Math.round(idleMs / 1000)} s`, messages: [] });
        socket.close(CLOSE_POLICY, 'idle');
      }, idleMs);
    };
    touch();

    stream.on('ready', () => send(socket, { type: 'ready' }));
    stream.on('partial', (event) => send(socket, { type: 'partial', ...event }));
    stream.on('final', (event) => send(socket, { type: 'final', ...event }));
    stream.on('end', (event) => {
      send(socket, { type: 'end', ...event });
      socket.close(CLOSE_NORMAL, 'end');
    });
    stream.on('error', (error) => {
      send(socket, errorMessage(error));
      socket.close(CLOSE_ERROR, 'engine error');
    });
    stream.on('close', () => {
      sessions--;
      clearTimeout(idle);
    });
    // Audio comes faster than the engine takes it: stop reading the socket
    // until the stream has caught up.
    stream.on('drain', () => socket.resume());

    socket.on('message', (data, isBinary) => {
      if (stream.destroyed || ended) return;
      touch();
      if (isBinary) {
        if (!stream.write(Buffer.isBuffer(data) ? data : Buffer.concat(data))) socket.pause();
        return;
      }
      let message;
      try {
        message = JSON.parse(String(data));
      } catch {
        message = null;
      }
      if (message?.type === 'end') {
        ended = true;
        clearTimeout(idle);
        stream.end();
      } else {
        send(socket, { type: 'error', status: 'INVALID_ARGUMENT', message: 'Send PCM as binary messages and {"type":"end"} when done', messages: [] });
      }
    });
    socket.on('close', () => {
      clearTimeout(idle);
      if (!stream.writableFinished && !stream.destroyed) stream.destroy();
    });
  });
}

module.exports = { addLiveRoute };
