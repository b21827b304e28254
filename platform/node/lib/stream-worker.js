'use strict';
// The thread behind a QuillStream: it owns the stream's engine, so that the
// engine's synchronous calls never block the event loop of the main thread.
// Messages in: {type: 'audio', samples} | {type: 'end'} | {type: 'close'}.
// Messages out: ready, partial, final, end, ack (samples taken), error.

const { parentPort, workerData, receiveMessageOnPort } = require('node:worker_threads');
const { Quill } = require('./index');
const { StreamTranscriber } = require('./stream-core');

let quill = null;
let transcriber = null;

function post(message) {
  parentPort.postMessage(message);
}

function fail(error) {
  post({
    type: 'error',
    status: typeof error.status === 'number' ? error.status : 7,
    message: String(error.message),
    messageStack: Array.isArray(error.messageStack) ? error.messageStack : [],
  });
  shutDown();
}

function shutDown() {
  transcriber = null;
  if (quill) quill.release();
  quill = null;
  parentPort.close();
}

// Everything already queued is fed before one partial is made, so a reader
// that sends faster than real time does not pay for partials nobody sees.
function handle(message) {
  if (message.type === 'close') {
    shutDown();
    return false;
  }
  if (!transcriber) return false;
  if (message.type === 'audio') {
    transcriber.write(message.samples, false);
    post({ type: 'ack', samples: message.samples.length });
    return true;
  }
  if (message.type === 'end') {
    transcriber.end();
    shutDown();
    return false;
  }
  return true;
}

parentPort.on('message', (first) => {
  try {
    let going = handle(first);
    while (going) {
      const next = receiveMessageOnPort(parentPort);
      if (!next) break;
      going = handle(next.message);
    }
    if (going && transcriber) transcriber.partial();
  } catch (error) {
    fail(error);
  }
});

try {
  const { modelPath, engineOptions, streamOptions } = workerData;
  quill = new Quill(modelPath, engineOptions);
  transcriber = new StreamTranscriber((pcm) => quill.process(pcm), streamOptions, {
    partial: (event) => post({ type: 'partial', event }),
    final: (event) => post({ type: 'final', event }),
    end: (event) => post({ type: 'end', event }),
  });
  post({ type: 'ready' });
} catch (error) {
  fail(error);
}
