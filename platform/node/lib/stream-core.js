'use strict';
// Live transcription by stretches: incoming 16 kHz PCM is cut at pauses (or,
// in speech that does not stop, at the quietest moment once a stretch grows
// too long) and each closed stretch is transcribed once, as a final; the open
// stretch is re-transcribed now and then as a partial. The recogniser looks at
// a whole stretch at a time, which is why live results come by stretches; a
// final also hears the seconds before its stretch, so that its words are
// recognised as they would be in the whole recording.
//
// The same decisions are made by the quill command (cli/src/stream.cpp), step
// for step, so both give the same finals on the same audio: keep them in step.
// Energies are sums of squares (exact integers) and the noise floor uses only
// + - * /, so both languages compute bit-identical values.

const SAMPLE_RATE = 16000;
const FRAME = 160; // 10 ms analysis frames, counted from the start of the stream
const MIN_SPEECH_FRAMES = 3; // a run this long is speech; shorter bursts are clicks
const SPEECH_RATIO = 8; // ~9 dB above the noise floor
const MIN_SPEECH_ENERGY = 1600; // mean square of a 40-unit RMS (about -58 dBFS)
const MIN_FLOOR = 100;
const FLOOR_FALL = 0.2; // the floor follows quieter frames quickly...
const FLOOR_RISE = 1.0046; // ...and louder ones by about 2 dB a second
const QUIET_WINDOW = 5; // frames averaged when looking for the quietest cut
const TAIL_MARGIN = 0.1; // a forced cut keeps this much audio after it for context
const ENGINE_MIN_SAMPLES = 512;

const LEAD_SEC = 0.3; // silence kept before speech starts
const HOLD_SEC = 1; // audio held while nothing is said, in case the noise floor was set by speech
// Audio before a stretch that its final hears, for context only: the
// recogniser's result for a word depends on the seconds around it.
const CONTEXT_SEC = 8;
// The engine reads its input in blocks of 512 samples. A transcription that
// begins on the stream's block grid sees the blocks the whole recording would.
const BLOCK = 512;

const DEFAULTS = Object.freeze({
  minPauseSec: 0.35,
  maxStretchSec: 15,
  partialIntervalSec: 0.25,
});

function asciiLower(code) {
  return code >= 65 && code <= 90 ? code + 32 : code;
}

function findIgnoringCase(haystack, needle, from) {
  if (needle.length === 0 || needle.length > haystack.length) return -1;
  for (let i = from; i + needle.length <= haystack.length; i++) {
    let k = 0;
    while (k < needle.length && asciiLower(haystack.charCodeAt(i + k)) === asciiLower(needle.charCodeAt(k))) k++;
    if (k === needle.length) return i;
  }
  return -1;
}

// Each word as the transcript shows it (its capitals, the punctuation after
// it and the space before the next word); the bare words when the transcript
// does not contain them in order.
function displayWords(transcript, words) {
  const starts = [];
  let position = 0;
  for (const { word } of words) {
    const shown = word.split('#')[0];
    let found = findIgnoringCase(transcript, word, position);
    let length = word.length;
    if (found < 0 && shown !== word) {
      found = findIgnoringCase(transcript, shown, position);
      length = shown.length;
    }
    if (found < 0) return words.map((w) => `${w.word} `);
    starts.push(found);
    position = found + length;
  }
  return starts.map((start, i) => transcript.slice(start, i + 1 < starts.length ? starts[i + 1] : transcript.length));
}

const CLOSERS = ['"', "'", ')', ']', '\u201d', '\u2019', '\u300d'];
const ENDERS = ['.', '?', '!', '\u2026', '\u3002', '\uff1f', '\uff01'];

// Whether the text ends a sentence (a closing quote or bracket after the mark allowed).
function endsSentence(text) {
  let rest = text.trim();
  for (let stripped = true; stripped; ) {
    stripped = false;
    for (const closer of CLOSERS) {
      if (rest.length > closer.length && rest.endsWith(closer)) {
        rest = rest.slice(0, -closer.length);
        stripped = true;
      }
    }
  }
  return ENDERS.some((ender) => rest.endsWith(ender));
}

function checkOptions(options) {
  const merged = { ...DEFAULTS };
  for (const name of Object.keys(DEFAULTS)) {
    const value = options[name];
    if (value === undefined) continue;
    if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) {
      throw new RangeError(`The option ${name} must be a finite number >= 0, got ${value}`);
    }
    merged[name] = value;
  }
  if (merged.minPauseSec < 0.05) throw new RangeError('The option minPauseSec must be at least 0.05');
  if (merged.maxStretchSec > 600) throw new RangeError('The option maxStretchSec must be at most 600');
  if (merged.maxStretchSec < 2 * merged.minPauseSec + 1) {
    throw new RangeError('The option maxStretchSec must be at least 1 s longer than two pauses');
  }
  return merged;
}

class StreamTranscriber {
  /**
   * @param {(pcm: Int16Array) => {transcript: string, words: object[]}} transcribe
   *   transcribes 16 kHz PCM of at least 512 samples; may throw.
   * @param {{minPauseSec?: number, maxStretchSec?: number, partialIntervalSec?: number}} options
   * @param {{partial?: Function, final?: Function, end?: Function}} handlers
   */
  constructor(transcribe, options, handlers) {
    const o = checkOptions(options || {});
    this.transcribe = transcribe;
    this.handlers = handlers;
    this.pauseFrames = Math.max(1, Math.round((o.minPauseSec * SAMPLE_RATE) / FRAME));
    this.maxStretch = Math.round((o.maxStretchSec * SAMPLE_RATE) / FRAME) * FRAME;
    this.partialInterval = Math.round(o.partialIntervalSec * SAMPLE_RATE);
    this.leadFrames = Math.round((LEAD_SEC * SAMPLE_RATE) / FRAME);
    this.holdFrames = Math.round((HOLD_SEC * SAMPLE_RATE) / FRAME);

    this.context = Math.round((CONTEXT_SEC * SAMPLE_RATE) / FRAME) * FRAME;
    this.buffer = new Int16Array(this.maxStretch + this.context + BLOCK + 2 * FRAME); // samples from `kept` to `total`
    this.kept = 0; // stream sample of buffer[0]: the context before the stretch
    this.start = 0; // stream sample where the open stretch begins
    this.total = 0; // samples fed so far
    this.analysed = 0; // samples already cut into frames
    this.frameEnergy = []; // per frame of the open stretch, from `start`
    this.floor = -1;
    this.speechRun = 0;
    this.lastSpeechEnd = -1; // stream sample where the last speech frame ends; -1: none in this stretch
    this.finalEnd = 0; // end of the last word given as final
    this.sentenceEnded = false; // the last final ended with a full stop, question or exclamation mark
    this.lastPartialAt = 0;
    this.speculate = false; // set while a write allows partials
    this.ready = null; // a pause's final transcribed ahead: {start, cut, result}
    this.ended = false;
  }

  /** Feeds samples; emits finals as stretches close, and a partial when one is due and `partials` allows. */
  write(samples, partials = true) {
    if (this.ended) throw new Error('write() after end()');
    let offset = 0;
    while (offset < samples.length) {
      const room = this.buffer.length - (this.total - this.kept);
      const take = Math.min(room, samples.length - offset);
      this.buffer.set(samples.subarray(offset, offset + take), this.total - this.kept);
      this.total += take;
      offset += take;
      this.speculate = partials;
      this.#analyse();
    }
    if (partials) this.partial();
  }

  /** Emits a partial of the open stretch when speech goes on and the last one is old enough. */
  partial() {
    if (this.ended || this.lastSpeechEnd < 0) return;
    if (this.total - this.lastPartialAt < this.partialInterval) return;
    this.lastPartialAt = this.total;
    const { text } = this.#recognise(this.start, this.total, this.total, false);
    this.handlers.partial?.({ text, startSec: this.start / SAMPLE_RATE });
  }

  /** Closes the stream: the open stretch becomes a final, then `end`. */
  end() {
    if (this.ended) return;
    if (this.lastSpeechEnd >= 0) this.#final(this.total, this.total);
    this.ended = true;
    this.handlers.end?.({ durationSec: this.total / SAMPLE_RATE });
  }

  #analyse() {
    while (this.analysed + FRAME <= this.total) {
      const base = this.analysed - this.kept;
      let sum = 0;
      for (let i = 0; i < FRAME; i++) {
        const s = this.buffer[base + i];
        sum += s * s;
      }
      this.analysed += FRAME;
      this.frameEnergy.push(sum);
      this.#classify(sum / FRAME);
      this.#cut();
    }
  }

  #classify(energy) {
    if (this.floor < 0) {
      this.floor = Math.max(energy, MIN_FLOOR);
    } else if (energy < this.floor) {
      this.floor = Math.max(this.floor + (energy - this.floor) * FLOOR_FALL, MIN_FLOOR);
    } else {
      this.floor = Math.min(this.floor * FLOOR_RISE, energy);
    }
    this.speechRun = this.#isSpeech(energy) ? this.speechRun + 1 : 0;
    if (this.speechRun >= MIN_SPEECH_FRAMES && this.lastSpeechEnd >= 0) this.lastSpeechEnd = this.analysed;
  }

  #isSpeech(energy) {
    return energy > MIN_SPEECH_ENERGY && energy > this.floor * SPEECH_RATIO;
  }

  // Nothing said yet in this stretch: looks for speech in the audio held,
  // against today's floor. A stream that starts talking sets the first floor
  // with speech; that speech is found here once the floor has fallen.
  #findSpeech() {
    const frames = this.frameEnergy.length;
    let run = 0;
    let firstRun = -1;
    let lastRunEnd = -1;
    for (let f = 0; f < frames; f++) {
      run = this.#isSpeech(this.frameEnergy[f] / FRAME) ? run + 1 : 0;
      if (run >= MIN_SPEECH_FRAMES) {
        if (firstRun < 0) firstRun = f + 1 - run;
        lastRunEnd = f + 1;
      }
    }
    if (firstRun < 0) {
      if (frames > this.holdFrames) this.#dropFrames(frames - this.holdFrames);
      return false;
    }
    this.lastSpeechEnd = this.start + lastRunEnd * FRAME;
    // Keep only a little lead-in before the speech.
    this.#dropFrames(firstRun - this.leadFrames);
    return true;
  }

  #cut() {
    if (this.lastSpeechEnd < 0 && !this.#findSpeech()) return;
    const pause = (this.analysed - this.lastSpeechEnd) / FRAME;
    if (pause >= this.pauseFrames) {
      // Cut in the middle of the pause: half closes this stretch, half leads the next.
      const cut = this.lastSpeechEnd + Math.floor(pause / 2) * FRAME;
      this.#final(cut, cut);
    } else if (this.analysed - this.start >= this.maxStretch) {
      this.#final(this.#quietestCut(), this.analysed);
    } else if (this.speculate && pause === Math.floor(this.pauseFrames / 2)) {
      // The audio has reached where this pause would cut: transcribe up to
      // there now, while the rest of the pause goes by, so that the final is
      // ready the moment the pause is long enough. Until then it is a partial.
      const cut = this.analysed;
      this.ready = { start: this.start, cut, result: this.#recognise(this.start, cut, cut, true) };
      this.lastPartialAt = this.total;
      this.handlers.partial?.({ text: this.ready.result.text, startSec: this.start / SAMPLE_RATE });
    }
  }

  // The middle of the quietest stretch of QUIET_WINDOW frames in the second
  // half of the open stretch, short of the last TAIL_MARGIN; the latest wins a tie.
  #quietestCut() {
    const frames = this.frameEnergy.length;
    const first = Math.floor(frames / 2);
    const last = frames - Math.round((TAIL_MARGIN * SAMPLE_RATE) / FRAME) - QUIET_WINDOW;
    let best = first;
    let bestSum = Infinity;
    for (let f = first; f <= last; f++) {
      let sum = 0;
      for (let k = 0; k < QUIET_WINDOW; k++) sum += this.frameEnergy[f + k];
      if (sum <= bestSum) {
        bestSum = sum;
        best = f;
      }
    }
    return this.start + (best + Math.floor(QUIET_WINDOW / 2)) * FRAME;
  }

  // Transcribes [from, to) and keeps the words whose middle lies from `from`
  // to `commit` and after the end of the last final word, so that a word cut
  // in two is given once, by the stretch that holds most of it. With
  // `context`, the audio before `from` is transcribed too (a partial, shown
  // for a moment, does without): the words there only give the recogniser its
  // context.
  #recognise(from, to, commit, context) {
    const heard = Math.max(this.kept, Math.floor((context ? from - this.context : from) / BLOCK) * BLOCK);
    let pcm = this.buffer.subarray(heard - this.kept, to - this.kept);
    if (pcm.length < ENGINE_MIN_SAMPLES) {
      const padded = new Int16Array(ENGINE_MIN_SAMPLES);
      padded.set(pcm);
      pcm = padded;
    }
    const { transcript, words } = this.transcribe(pcm);
    const offset = heard / SAMPLE_RATE;
    const shown = displayWords(transcript, words);
    const kept = [];
    let text = '';
    let held = null; // the first word left for the next stretch
    for (let i = 0; i < words.length; i++) {
      const w = words[i];
      const startSec = offset + w.startSec;
      const endSec = offset + w.endSec;
      const middle = (startSec + endSec) / 2;
      if (middle * SAMPLE_RATE < Math.max(from, this.finalEnd)) continue;
      if (middle * SAMPLE_RATE >= commit) {
        if (held === null) held = startSec;
        continue;
      }
      kept.push({ word: w.word, startSec, endSec, confidence: w.confidence, speakerTag: w.speakerTag });
      text += shown[i];
    }
    text = text.trim();
    // The transcription heard the words before the stretch and may have run
    // the sentence on; the last final ended it, so this one starts a new one.
    if (this.sentenceEnded && /^[a-z]/.test(text)) text = text[0].toUpperCase() + text.slice(1);
    return { text, words: kept, held };
  }

  #final(cut, to) {
    const ready = this.ready;
    this.ready = null;
    const { text, words, held } =
      ready && ready.start === this.start && ready.cut === cut && to === cut
        ? ready.result
        : this.#recognise(this.start, to, cut, true);
    const startSec = this.start / SAMPLE_RATE;
    for (const w of words) this.finalEnd = Math.max(this.finalEnd, Math.round(w.endSec * SAMPLE_RATE));
    // A word that began before the cut but belongs to the next stretch starts it.
    let next = cut;
    if (held !== null) {
      const heldStart = Math.floor((held * SAMPLE_RATE - TAIL_MARGIN * SAMPLE_RATE) / FRAME) * FRAME;
      next = Math.max(this.start + FRAME, Math.min(cut, heldStart));
    }
    if (words.length > 0) {
      this.sentenceEnded = endsSentence(text);
      this.handlers.final?.({ text, words, startSec, endSec: cut / SAMPLE_RATE });
    }
    this.#dropFrames((next - this.start) / FRAME);
    // Speech heard after the cut still counts for the next stretch.
    if (this.lastSpeechEnd <= next) this.lastSpeechEnd = -1;
    this.speechRun = Math.min(this.speechRun, (this.analysed - next) / FRAME);
    this.lastPartialAt = next;
  }

  #dropFrames(count) {
    if (count <= 0) return;
    this.start += count * FRAME;
    const kept = Math.floor(Math.max(0, this.start - this.context) / BLOCK) * BLOCK;
    this.buffer.copyWithin(0, kept - this.kept, this.total - this.kept);
    this.kept = kept;
    this.frameEnergy.splice(0, count);
  }
}

module.exports = { StreamTranscriber, displayWords, checkStreamOptions: checkOptions, STREAM_DEFAULTS: DEFAULTS, SAMPLE_RATE };
