'use strict';
// One worker thread of the pool: it owns its engines (one per combination of
// punctuation and diarization, created when first asked for) and runs one job
// at a time, so an engine is only ever used by the thread that made it.

const { parentPort, workerData } = require('node:worker_threads');
const { Quill, QuillError } = require('../../platform/node');

const engines = new Map();

function engineFor(punctuation, diarize) {
  const key = `${punctuation ? 'p' : '-'}${diarize ? 'd' : '-'}`;
  let engine = engines.get(key);
  if (!engine) {
    engine = new Quill(workerData.model, {
      device: workerData.device,
      enableAutomaticPunctuation: punctuation,
      enableDiarization: diarize,
    });
    engines.set(key, engine);
  }
  return engine;
}

function describe(error) {
  if (error instanceof QuillError) {
    return { status: error.status, statusName: error.statusName, messageStack: error.messageStack, message: error.message };
  }
  return { status: 7, statusName: 'RUNTIME_ERROR', messageStack: [], message: String(error?.message ?? error) };
}

parentPort.on('message', (job) => {
  if (job.kind === 'close') {
    for (const engine of engines.values()) engine.release();
    engines.clear();
    parentPort.postMessage({ id: job.id, ok: true });
    return;
  }
  let engine;
  try {
    engine = engineFor(job.punctuation, job.diarize);
  } catch (error) {
    parentPort.postMessage({ id: job.id, ok: false, error: { ...describe(error), during: 'create' } });
    return;
  }
  const started = process.hrtime.bigint();
  try {
    const result = job.kind === 'pcm' ? engine.process(new Int16Array(job.pcm)) : engine.processFile(job.path);
    const engineMs = Number(process.hrtime.bigint() - started) / 1e6;
    parentPort.postMessage({ id: job.id, ok: true, result, engineMs });
  } catch (error) {
    parentPort.postMessage({ id: job.id, ok: false, error: describe(error) });
  }
});

// Warm the default engine so that the first request does not pay for loading
// the model, and so that a bad model or device stops the server at start.
try {
  engineFor(workerData.punctuation, false);
  parentPort.postMessage({ ready: true });
} catch (error) {
  parentPort.postMessage({ ready: false, error: describe(error) });
}
