'use strict';
// Converts mono 16-bit PCM at another rate to 16 kHz, a block at a time:
// windowed-sinc interpolation, widened into a low-pass at 8 kHz when the
// input rate is higher. The quill command converts standard input the same way.

const OUTPUT_RATE = 16000;

class Resampler {
  /** Rates taken: 8000, and 16000 up to 384000. */
  static accepts(rate) {
    return Number.isInteger(rate) && (rate === 8000 || (rate >= OUTPUT_RATE && rate <= 384000));
  }

  constructor(inputRate) {
    this.step = inputRate / OUTPUT_RATE; // input samples per output sample
    this.cutoff = Math.min(1, OUTPUT_RATE / inputRate);
    this.halfWidth = Math.ceil(16 / this.cutoff);
    // Silence before the first sample, so that the filter has a past.
    this.history = new Float64Array(this.halfWidth);
    this.length = this.halfWidth;
    this.position = this.halfWidth;
    this.inputs = 0;
    this.outputs = 0;
  }

  /** Returns the 16 kHz samples that `samples` completes. */
  push(samples) {
    this.#append(samples);
    this.inputs += samples.length;
    return this.#filter();
  }

  /** The last samples, at the end of the input. */
  flush() {
    const wanted = Math.ceil(this.inputs / this.step);
    this.#append(new Float64Array(this.halfWidth + 1));
    const out = this.#filter();
    const keep = Math.max(0, out.length - Math.max(0, this.outputs - wanted));
    this.outputs = Math.min(this.outputs, wanted);
    return out.subarray(0, keep);
  }

  #append(samples) {
    if (this.length + samples.length > this.history.length) {
      const grown = new Float64Array(Math.max(2 * this.history.length, this.length + samples.length));
      grown.set(this.history.subarray(0, this.length));
      this.history = grown;
    }
    this.history.set(samples, this.length);
    this.length += samples.length;
  }

  #filter() {
    const out = [];
    const { cutoff, halfWidth } = this;
    while (this.position + halfWidth < this.length) {
      const first = Math.max(0, Math.ceil(this.position - halfWidth));
      const last = Math.floor(this.position + halfWidth);
      let sum = 0;
      for (let k = first; k <= last; k++) {
        const t = this.position - k;
        const x = cutoff * t;
        const sinc = x === 0 ? 1 : Math.sin(Math.PI * x) / (Math.PI * x);
        const window = 0.5 + 0.5 * Math.cos((Math.PI * t) / halfWidth);
        sum += this.history[k] * cutoff * sinc * window;
      }
      out.push(Math.max(-32768, Math.min(32767, Math.round(sum))));
      this.outputs++;
      this.position += this.step;
    }
    const used = Math.floor(this.position) - halfWidth;
    if (used > 0) {
      this.history.copyWithin(0, used, this.length);
      this.length -= used;
      this.position -= used;
    }
    return Int16Array.from(out);
  }
}

module.exports = { Resampler };
