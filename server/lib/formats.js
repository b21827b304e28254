'use strict';
// The response bodies of the transcription endpoint: the formats OpenAI's
// clients ask for, built from the engine's transcript and words.

// Cues end at a sentence end, a pause, a change of speaker, or before they
// grow past two subtitle lines or six seconds, as the quill command does.
const CUE_PAUSE_SEC = 0.8;
const CUE_MAX_CHARACTERS = 84;
const CUE_MAX_SEC = 6;

function characters(text) {
  return [...text].length;
}

// Each word as the transcript shows it (capitals, punctuation), found by
// walking the transcript; falls back to the plain words if the two disagree.
function displayWords(transcript, words) {
  const lower = transcript.toLowerCase();
  const starts = [];
  let position = 0;
  for (const { word } of words) {
    const shown = word.split('#')[0];
    let found = lower.indexOf(word.toLowerCase(), position);
    let length = word.length;
    if (found < 0 && shown !== word) {
      found = lower.indexOf(shown.toLowerCase(), position);
      length = shown.length;
    }
    if (found < 0) return words.map(({ word: w }) => w);
    starts.push(found);
    position = found + length;
  }
  return starts.map((start, i) => transcript.slice(start, i + 1 < starts.length ? starts[i + 1] : transcript.length).trim());
}

function endsSentence(text) {
  return /[.?!\u2026\u3002\uff1f\uff01]["')\]\u201d\u2019\u300d]*$/.test(text);
}

/** Groups words into segments: {start, end, text, speaker, words}. */
function segments(transcript, words) {
  const shown = displayWords(transcript, words);
  const out = [];
  let current = null;
  words.forEach((word, i) => {
    const text = shown[i];
    if (current) {
      const previous = words[i - 1];
      const joined = `${current.text} ${text}`;
      const split =
        endsSentence(current.text) ||
        word.startSec - previous.endSec > CUE_PAUSE_SEC ||
        word.speakerTag !== current.speaker ||
        characters(joined) > CUE_MAX_CHARACTERS ||
        word.endSec - current.start > CUE_MAX_SEC;
      if (split) {
        out.push(current);
        current = null;
      } else {
        current.text = joined;
        current.end = word.endSec;
        current.words.push(word);
        return;
      }
    }
    current = { start: word.startSec, end: word.endSec, text, speaker: word.speakerTag, words: [word] };
  });
  if (current) out.push(current);
  return out;
}

function round(value, digits) {
  const scale = 10 ** digits;
  return Number.isFinite(value) ? Math.round(value * scale) / scale : 0;
}

function timestamp(seconds, separator) {
  const ms = Math.max(0, Math.round(seconds * 1000));
  const pad = (n, width = 2) => String(n).padStart(width, '0');
  return `${pad(Math.floor(ms / 3600000))}:${pad(Math.floor(ms / 60000) % 60)}:${pad(Math.floor(ms / 1000) % 60)}${separator}${pad(ms % 1000, 3)}`;
}

function speakerName(tag) {
  return `Speaker ${tag + 1}`;
}

function subtitles(transcript, words, vtt) {
  let out = vtt ? 'WEBVTT\n\n' : '';
  segments(transcript, words).forEach((cue, i) => {
    if (!vtt) out += `${i + 1}\n`;
    const separator = vtt ? '.' : ',';
    out += `${timestamp(cue.start, separator)} --> ${timestamp(cue.end, separator)}\n`;
    if (cue.speaker >= 0) out += vtt ? `<v ${speakerName(cue.speaker)}>` : `[${speakerName(cue.speaker)}] `;
    out += `${cue.text}\n\n`;
  });
  return out;
}

function wordEntry(word) {
  return {
    word: word.word,
    start: round(word.startSec, 3),
    end: round(word.endSec, 3),
    confidence: round(word.confidence, 4),
    speaker: word.speakerTag >= 0 ? word.speakerTag : null,
  };
}

/**
 * The body and content type of one response.
 * @param {{transcript: string, words: object[]}} result
 * @param {{format: string, granularities: Set<string>, model: string,
 *   quillModel?: {name: string, version: string|null}, duration: number}} request
 */
function render(result, { format, granularities, model, quillModel, duration }) {
  const { transcript, words } = result;
  switch (format) {
    case 'text':
      return { type: 'text/plain; charset=utf-8', body: `${transcript}\n` };
    case 'srt':
      return { type: 'application/x-subrip; charset=utf-8', body: subtitles(transcript, words, false) };
    case 'vtt':
      return { type: 'text/vtt; charset=utf-8', body: subtitles(transcript, words, true) };
    case 'verbose_json': {
      const body = { task: 'transcribe', language: 'english', duration: round(duration, 3), model, text: transcript };
      // The model that did the work, whatever name the client asked for.
      if (quillModel) body.quill_model = { name: quillModel.name, version: quillModel.version };
      // As OpenAI's endpoint does: segments unless only words were asked for.
      if (granularities.size === 0 || granularities.has('segment')) {
        body.segments = segments(transcript, words).map((segment, id) => ({
          id,
          start: round(segment.start, 3),
          end: round(segment.end, 3),
          text: segment.text,
          speaker: segment.speaker >= 0 ? segment.speaker : null,
          confidence: round(segment.words.reduce((sum, w) => sum + w.confidence, 0) / segment.words.length, 4),
        }));
      }
      if (granularities.has('word')) body.words = words.map(wordEntry);
      return { type: 'application/json; charset=utf-8', body: JSON.stringify(body) };
    }
    default:
      return { type: 'application/json; charset=utf-8', body: JSON.stringify({ text: transcript }) };
  }
}

const FORMATS = new Set(['json', 'text', 'srt', 'vtt', 'verbose_json']);

module.exports = { render, segments, subtitles, timestamp, wordEntry, FORMATS };
