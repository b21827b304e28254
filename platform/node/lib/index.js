'use strict';
// Quill for Node.js: a class around the native add-on that turns statuses into
// exceptions and releases engines it can no longer reach.

const { loadAddon } = require('./addon');
const errors = require('./errors');
const { QuillStream } = require('./stream');

const { errorForStatus, fromAddonError, QuillInvalidArgumentError, QuillInvalidStateError } = errors;

const addon = loadAddon();

function callAddon(fn) {
  try {
    return fn();
  } catch (error) {
    throw fromAddonError(error);
  }
}

// The engine's messages for the call that just failed on this thread.
function engineError(status, message) {
  const fetched = callAddon(() => addon.get_error_stack());
  const stack = fetched.status === 0 ? fetched.message_stack : [];
  return errorForStatus(status, message, stack);
}

function checkResult(result, message) {
  if (result.status !== 0) throw engineError(result.status, message);
  return { transcript: result.transcript, words: result.words };
}

// An engine that the script drops without release() is deleted when it is
// collected, so forgetting release() costs memory only for a while.
const finalizer = new FinalizationRegistry((handle) => addon.delete(handle));

class Quill {
  #handle = 0n;

  /**
   * @param {string} modelPath path of a .quill model file
   * @param {{device?: string, enableAutomaticPunctuation?: boolean, enableDiarization?: boolean}} [options]
   */
  constructor(modelPath, options = {}) {
    if (typeof modelPath !== 'string') {
      throw new QuillInvalidArgumentError(3, `The model path must be a string, got ${typeof modelPath}`);
    }
    if (options === null || typeof options !== 'object') {
      throw new QuillInvalidArgumentError(3, 'The options must be an object');
    }
    const { device = 'best', enableAutomaticPunctuation = true, enableDiarization = false } = options;
    if (typeof device !== 'string') {
      throw new QuillInvalidArgumentError(3, `The device must be a string, got ${typeof device}`);
    }
    for (const [name, value] of [
      ['enableAutomaticPunctuation', enableAutomaticPunctuation],
      ['enableDiarization', enableDiarization],
    ]) {
      if (typeof value !== 'boolean') {
        throw new QuillInvalidArgumentError(3, `The option ${name} must be a boolean, got ${typeof value}`);
      }
    }
    const { handle, status } = callAddon(() =>
      addon.init(modelPath, device, enableAutomaticPunctuation, enableDiarization),
    );
    if (status !== 0) throw engineError(status, `Failed to create a Quill engine from '${modelPath}'`);
    this.#handle = handle;
    finalizer.register(this, handle, this);
  }

  #liveHandle() {
    if (this.#handle === 0n) {
      throw new QuillInvalidStateError(6, 'This Quill engine has been released');
    }
    return this.#handle;
  }

  /**
   * Transcribes 16 kHz, 16-bit mono PCM (at least 512 samples).
   * @param {Int16Array} pcm
   */
  process(pcm) {
    const handle = this.#liveHandle();
    // The add-on reads whole buffers only; a view into a larger one is copied.
    if (pcm instanceof Int16Array && pcm.byteOffset !== 0) pcm = pcm.slice();
    const length = ArrayBuffer.isView(pcm) ? pcm.length : 0;
    const result = callAddon(() => addon.process(handle, pcm, length));
    return checkResult(result, 'Failed to transcribe the PCM samples');
  }

  /**
   * Transcribes an audio file (WAV, FLAC, MP3, Ogg Opus/Vorbis, WebM, MP4/M4A/3GP).
   * A file cut short is transcribed as far as it goes: `warnings` then holds
   * the engine's message saying so (it is empty for a complete result).
   * @param {string} audioPath
   */
  processFile(audioPath) {
    const handle = this.#liveHandle();
    if (typeof audioPath !== 'string') {
      throw new QuillInvalidArgumentError(3, `The audio path must be a string, got ${typeof audioPath}`);
    }
    const result = callAddon(() => addon.process_file(handle, audioPath));
    const transcription = checkResult(result, `Failed to transcribe '${audioPath}'`);
    const fetched = callAddon(() => addon.get_error_stack());
    transcription.warnings = fetched.status === 0 ? fetched.message_stack : [];
    return transcription;
  }

  /** Releases the engine. Further calls on this object throw; releasing again does nothing. */
  release() {
    if (this.#handle === 0n) return;
    finalizer.unregister(this);
    const handle = this.#handle;
    this.#handle = 0n;
    addon.delete(handle);
  }

  /** The library version, "3.0.0". */
  static get version() {
    return addon.version();
  }

  /** The sample rate every PCM input must have, 16000. */
  static get sampleRate() {
    return addon.sample_rate();
  }

  /** One line per compute device; the first word of each is a device string. */
  static listHardwareDevices() {
    const result = callAddon(() => addon.list_hardware_devices());
    if (result.status !== 0) throw engineError(result.status, 'Failed to list the hardware devices');
    return result.hardware_devices;
  }
}

if (typeof Symbol.dispose === 'symbol') {
  Quill.prototype[Symbol.dispose] = Quill.prototype.release;
}

module.exports = { Quill, QuillStream, ...errors };
