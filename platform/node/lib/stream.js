'use strict';
// QuillStream: live transcription of a stream of PCM. Write 16 kHz, 16-bit
// mono PCM in chunks of any size; listen for 'partial', 'final' and 'end'.
// The engine lives on a worker thread of its own.

const path = require('node:path');
const { Writable } = require('node:stream');
const { Worker } = require('node:worker_threads');
const { errorForStatus, QuillInvalidArgumentError, QuillRuntimeError } = require('./errors');
const { checkStreamOptions, SAMPLE_RATE } = require('./stream-core');

// Audio handed to the worker and not yet taken; past this, write() waits
// (the usual Writable back-pressure) instead of queueing without bound.
const MAX_QUEUED_SAMPLES = 10 * SAMPLE_RATE;

function invalid(message) {
  return new QuillInvalidArgumentError(3, message);
}

class QuillStream extends Writable {
  #worker;
  #queued = 0;
  #waitingWrite = null;
  #finalCallback = null;
  #carry = null; // the odd byte of a Buffer chunk that split a sample
  #exited = false;
  #exitWaiters = [];

  /**
   * @param {string} modelPath path of a .quill model file
   * @param {object} [options] engine options (device, enableAutomaticPunctuation,
   *   enableDiarization) and stream options (minPauseSec, maxStretchSec, partialIntervalSec)
   */
  constructor(modelPath, options = {}) {
    super({ objectMode: true, highWaterMark: 16 });
    if (typeof modelPath !== 'string') throw invalid(`The model path must be a string, got ${typeof modelPath}`);
    if (options === null || typeof options !== 'object') throw invalid('The options must be an object');
    const {
      device = 'best',
      enableAutomaticPunctuation = true,
      enableDiarization = false,
      sampleRate = SAMPLE_RATE,
      ...rest
    } = options;
    if (sampleRate !== SAMPLE_RATE) throw invalid(`The sample rate must be ${SAMPLE_RATE}, got ${sampleRate}`);
    const streamOptions = {};
    for (const [name, value] of Object.entries(rest)) {
      if (!['minPauseSec', 'maxStretchSec', 'partialIntervalSec'].includes(name)) {
        throw invalid(`Unknown option ${name}`);
      }
      streamOptions[name] = value;
    }
    try {
      checkStreamOptions(streamOptions);
    } catch (error) {
      throw invalid(error.message);
    }
    const engineOptions = { device, enableAutomaticPunctuation, enableDiarization };

    this.#worker = new Worker(path.join(__dirname, 'stream-worker.js'), {
      workerData: { modelPath, engineOptions, streamOptions },
    });
    this.#worker.on('message', (message) => this.#onMessage(message));
    this.#worker.on('error', (error) => this.destroy(error));
    this.#worker.on('exit', () => {
      this.#exited = true;
      for (const resolve of this.#exitWaiters.splice(0)) resolve();
      if (this.#finalCallback) {
        const callback = this.#finalCallback;
        this.#finalCallback = null;
        callback(new QuillRuntimeError(7, 'The transcription thread stopped before the end of the stream'));
      }
    });
  }

  #onMessage(message) {
    switch (message.type) {
      case 'ready':
        this.emit('ready');
        break;
      case 'partial':
        this.emit('partial', message.event);
        break;
      case 'final':
        this.emit('final', message.event);
        break;
      case 'ack':
        this.#queued -= message.samples;
        if (this.#waitingWrite && this.#queued <= MAX_QUEUED_SAMPLES) {
          const callback = this.#waitingWrite;
          this.#waitingWrite = null;
          callback();
        }
        break;
      case 'end': {
        this.emit('end', message.event);
        const callback = this.#finalCallback;
        this.#finalCallback = null;
        if (callback) callback();
        break;
      }
      case 'error':
        this.destroy(errorForStatus(message.status, message.message, message.messageStack));
        break;
      default:
        break;
    }
  }

  #samplesOf(chunk) {
    if (chunk instanceof Int16Array) return chunk.slice();
    if (!(chunk instanceof Uint8Array)) return null;
    let bytes = chunk;
    if (this.#carry !== null) {
      bytes = new Uint8Array(chunk.length + 1);
      bytes[0] = this.#carry;
      bytes.set(chunk, 1);
      this.#carry = null;
    }
    const count = bytes.length >> 1;
    if (bytes.length & 1) this.#carry = bytes[bytes.length - 1];
    // A copy on its own buffer: aligned, and safe to hand to the worker.
    const samples = new Int16Array(count);
    new Uint8Array(samples.buffer).set(bytes.subarray(0, count * 2));
    return samples;
  }

  _write(chunk, _encoding, callback) {
    const samples = this.#samplesOf(chunk);
    if (samples === null) {
      callback(invalid('Write Buffers of 16-bit little-endian PCM or Int16Arrays'));
      return;
    }
    if (samples.length === 0) {
      callback();
      return;
    }
    this.#queued += samples.length;
    this.#worker.postMessage({ type: 'audio', samples }, [samples.buffer]);
    if (this.#queued > MAX_QUEUED_SAMPLES) this.#waitingWrite = callback;
    else callback();
  }

  _final(callback) {
    this.#carry = null;
    this.#finalCallback = callback;
    this.#worker.postMessage({ type: 'end' });
  }

  _destroy(error, callback) {
    // The worker releases its engine and leaves by itself; it answers once it
    // is done with the call it may be in.
    if (this.#exited) {
      callback(error);
      return;
    }
    this.#exitWaiters.push(() => callback(error));
    this.#worker.postMessage({ type: 'close' });
  }
}

module.exports = { QuillStream };
