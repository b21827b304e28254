// Type declarations for the Quill Node.js package.

import { Writable } from "node:stream";

/** Options for creating an engine. */
export interface QuillOptions {
  /** "best" (default), "cpu", "cpu:N" (N threads), "gpu" or "gpu:N" (device index). */
  device?: string;
  /** Insert punctuation and capitalise sentences. Default true. */
  enableAutomaticPunctuation?: boolean;
  /** Tag every word with a speaker; the model must support it. Default false. */
  enableDiarization?: boolean;
}

/** One recognised word. */
export interface QuillWord {
  word: string;
  /** Start time from the beginning of the input, in seconds. */
  startSec: number;
  /** End time, in seconds. */
  endSec: number;
  /** Between 0 and 1. */
  confidence: number;
  /** Speaker label (0, 1, ...) when diarization is on, otherwise -1. */
  speakerTag: number;
}

export interface QuillTranscription {
  transcript: string;
  words: QuillWord[];
  /**
   * processFile only: the engine's warnings about the result, empty when the
   * file was complete. A file cut short is transcribed as far as it goes and
   * says so here ("... ends early (cut short): the transcript covers its first S seconds.").
   */
  warnings?: string[];
}

export type QuillStatusName =
  | 'SUCCESS'
  | 'OUT_OF_MEMORY'
  | 'IO_ERROR'
  | 'INVALID_ARGUMENT'
  | 'STOP_ITERATION'
  | 'KEY_ERROR'
  | 'INVALID_STATE'
  | 'RUNTIME_ERROR';

/** Names of the statuses, indexed by status number. */
export const STATUS_NAMES: readonly QuillStatusName[];

/** Base class of every error the package throws for an engine failure. */
export class QuillError extends Error {
  constructor(status: number, message: string, messageStack?: string[]);
  /** The engine's status number (1 to 7). */
  readonly status: number;
  readonly statusName: QuillStatusName;
  /** The engine's messages for the failed call, root cause first. */
  readonly messageStack: string[];
}
export class QuillOutOfMemoryError extends QuillError {}
export class QuillIOError extends QuillError {}
export class QuillInvalidArgumentError extends QuillError {}
export class QuillStopIterationError extends QuillError {}
export class QuillKeyError extends QuillError {}
export class QuillInvalidStateError extends QuillError {}
export class QuillRuntimeError extends QuillError {}

/** Builds the subclass that matches a status. */
export function errorForStatus(status: number, message: string, messageStack?: string[]): QuillError;

/** A speech-to-text engine created from a model file. Use it from one thread at a time. */
export class Quill {
  /** @throws QuillError (e.g. QuillIOError when the model file cannot be read). */
  constructor(modelPath: string, options?: QuillOptions);
  /** Transcribes 16 kHz, 16-bit mono PCM, at least 512 samples. */
  process(pcm: Int16Array): QuillTranscription;
  /** Transcribes an audio file: WAV, FLAC, MP3, Ogg Opus/Vorbis, WebM, MP4/M4A/3GP. */
  processFile(audioPath: string): QuillTranscription;
  /** Releases the engine; later calls throw QuillInvalidStateError. Releasing twice does nothing. */
  release(): void;
  /** The library version, "3.0.0". */
  static readonly version: string;
  /** The sample rate every PCM input must have, 16000. */
  static readonly sampleRate: number;
  /** One line per compute device, e.g. "cpu:[0-8] - CPU (8 threads)". */
  static listHardwareDevices(): string[];
}

/** Options of a live stream: the engine's, and where the stream cuts. */
export interface QuillStreamOptions extends QuillOptions {
  /** Rate of the PCM written; only 16000 is accepted. */
  sampleRate?: number;
  /** A silence this long (seconds) closes a stretch of speech. Default 0.35, at least 0.05. */
  minPauseSec?: number;
  /**
   * Speech that goes on this long (seconds) without a pause is cut at its
   * quietest moment. Default 15; at least 1 s more than two pauses.
   */
  maxStretchSec?: number;
  /** Audio (seconds) between two partials while speech goes on. Default 0.25. */
  partialIntervalSec?: number;
}

/** The provisional text of the stretch still being spoken; the next partial or final replaces it. */
export interface QuillPartialEvent {
  text: string;
  /** Where the open stretch began, seconds from the start of the stream. */
  startSec: number;
}

/** A closed stretch: its words are not given again. */
export interface QuillFinalEvent {
  /** With punctuation and capitals when enabled. */
  text: string;
  /** Times in seconds from the start of the stream. */
  words: QuillWord[];
  startSec: number;
  endSec: number;
}

export interface QuillEndEvent {
  /** Length of the audio written, seconds. */
  durationSec: number;
}

/**
 * Live transcription of a stream of 16 kHz, 16-bit mono PCM. Write Buffers of
 * little-endian samples (a sample may be split between two Buffers) or
 * Int16Arrays, of any size; call end() when the audio is over. The engine is
 * created on a worker thread of the stream's own, so transcribing never
 * blocks the event loop; a failure (a model that cannot be loaded, an engine
 * error) is an 'error' event carrying a QuillError.
 *
 * Events: 'ready' (the engine is loaded), 'partial', 'final', 'end' (after
 * the last final), then the usual 'finish' and 'close'.
 */
export class QuillStream extends Writable {
  /** @throws QuillInvalidArgumentError for a bad argument or option (the model itself is checked on the worker). */
  constructor(modelPath: string, options?: QuillStreamOptions);
  on(event: 'ready', listener: () => void): this;
  on(event: 'partial', listener: (event: QuillPartialEvent) => void): this;
  on(event: 'final', listener: (event: QuillFinalEvent) => void): this;
  on(event: 'end', listener: (event: QuillEndEvent) => void): this;
  on(event: 'error', listener: (error: QuillError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'ready', listener: () => void): this;
  once(event: 'partial', listener: (event: QuillPartialEvent) => void): this;
  once(event: 'final', listener: (event: QuillFinalEvent) => void): this;
  once(event: 'end', listener: (event: QuillEndEvent) => void): this;
  once(event: 'error', listener: (error: QuillError) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}
