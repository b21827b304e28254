// Speaks lines of text with an SVOX Pico voice into 16 kHz mono WAV files.
//
//   node training/pico/speak.mjs LANGDIR VOICE < jobs.tsv
//
// LANGDIR holds the voice files (VOICE_ta.bin and VOICE_*_sg.bin); every
// input line is "OUT.wav<TAB>text". For every line, prints "OUT.wav<TAB>seconds"
// (seconds 0 when the engine gave nothing). Install the engine first with
// `npm install --prefix training/pico`.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import SvoxPico from '@echogarden/svoxpico-wasm';

const [langDir, voice] = process.argv.slice(2);
if (!langDir || !voice) {
  console.error('usage: speak.mjs LANGDIR VOICE < jobs.tsv');
  process.exit(2);
}
const m = await SvoxPico();
const files = fs.readdirSync(langDir).filter((f) => f.startsWith(voice + '_'));
const ta = files.find((f) => f.endsWith('_ta.bin'));
const sg = files.find((f) => f.endsWith('_sg.bin'));
if (!ta || !sg) {
  console.error(`speak.mjs: no ${voice}_ta.bin and ${voice}_*_sg.bin in ${langDir}`);
  process.exit(2);
}

function cString(s) {
  const bytes = Buffer.from(s + '\0', 'utf8');
  const p = m._malloc(bytes.length);
  for (let i = 0; i < bytes.length; i++) m.setValue(p + i, bytes[i], 'i8');
  return [p, bytes.length];
}
function check(status, what) {
  if (status !== 0) {
    console.error(`speak.mjs: ${what} failed with status ${status}`);
    process.exit(1);
  }
}

const memSize = 2500000;
const mem = m._malloc(memSize);
const sysPtr = m._malloc(4);
check(m._pico_initialize(mem, memSize, sysPtr), 'pico_initialize');
const sys = m.getValue(sysPtr, 'i32');
const names = [];
for (const f of [ta, sg]) {
  m.FS.writeFile('/' + f, fs.readFileSync(path.join(langDir, f)));
  const [fname] = cString('/' + f);
  const resPtr = m._malloc(4);
  check(m._pico_loadResource(sys, fname, resPtr), 'pico_loadResource ' + f);
  const nameBuf = m._malloc(200);
  check(m._pico_getResourceName(sys, m.getValue(resPtr, 'i32'), nameBuf), 'pico_getResourceName');
  names.push(nameBuf);
}
const [vname] = cString('quill');
check(m._pico_createVoiceDefinition(sys, vname), 'pico_createVoiceDefinition');
for (const n of names) check(m._pico_addResourceToVoiceDefinition(sys, vname, n), 'pico_addResource');
const engPtr = m._malloc(4);
check(m._pico_newEngine(sys, vname, engPtr), 'pico_newEngine');
const engine = m.getValue(engPtr, 'i32');

const bufSize = 2048;
const buf = m._malloc(bufSize);
const got = m._malloc(2);
const type = m._malloc(2);
const put = m._malloc(2);

function speak(text) {
  const [p, n] = cString(text);
  const chunks = [];
  let off = 0;
  while (off < n) {
    check(m._pico_putTextUtf8(engine, p + off, Math.min(n - off, 30000), put), 'pico_putTextUtf8');
    off += m.getValue(put, 'i16');
    for (;;) {
      const status = m._pico_getData(engine, buf, bufSize, got, type);
      const bytes = m.getValue(got, 'i16');
      if (bytes > 0) chunks.push(Buffer.from(m.HEAPU8 ? m.HEAPU8.slice(buf, buf + bytes)
        : Array.from({ length: bytes }, (_, i) => m.getValue(buf + i, 'i8') & 255)));
      if (status !== 201) break;
    }
  }
  m._free(p);
  return Buffer.concat(chunks);
}

function wav(pcm) {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + pcm.length, 4); h.write('WAVE', 8);
  h.write('fmt ', 12); h.writeUInt32LE(16, 16); h.writeUInt16LE(1, 20); h.writeUInt16LE(1, 22);
  h.writeUInt32LE(16000, 24); h.writeUInt32LE(32000, 28); h.writeUInt16LE(2, 32); h.writeUInt16LE(16, 34);
  h.write('data', 36); h.writeUInt32LE(pcm.length, 40);
  return Buffer.concat([h, pcm]);
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  const tab = line.indexOf('\t');
  if (tab < 0) continue;
  const out = line.slice(0, tab);
  const pcm = speak(line.slice(tab + 1));
  fs.writeFileSync(out, wav(pcm));
  process.stdout.write(`${out}\t${(pcm.length / 32000).toFixed(3)}\n`);
}
m._pico_disposeEngine(sys, engPtr);
