'use strict';
// The model label read from the end of a model file, as the command reads it.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { it } = require('node:test');

const { parseLabel, modelIdentity } = require('../lib/model-label');
const { repoRoot } = require('./helpers');

function trailer(text, announced = Buffer.byteLength(text), head = 'QUILLTAG', tail = 'QUILLTAG') {
  const length = Buffer.alloc(4);
  length.writeUInt32LE(announced);
  return Buffer.concat([Buffer.from(head, 'latin1'), Buffer.from(text, 'utf8'), length, Buffer.from(tail, 'latin1')]);
}

it('reads the label and refuses trailers that do not check out', () => {
  const text = 'name=en-us\nversion=2.1\n';
  assert.deepEqual(parseLabel(Buffer.concat([Buffer.from('sections'), trailer(text)])), { name: 'en-us', version: '2.1' });
  assert.deepEqual(parseLabel(trailer('')), {});
  const n = Buffer.byteLength(text);
  for (const [what, bytes] of [
    ['empty', Buffer.alloc(0)],
    ['cut at the start', trailer(text).subarray(1)],
    ['length past the start', trailer(text, n + 1)],
    ['length past the limit', Buffer.concat([Buffer.alloc(8192), trailer('a'.repeat(5000))])],
    ['wrong head magic', trailer(text, n, 'QUILLTAX')],
    ['wrong tail magic', trailer(text, n, 'QUILLTAG', 'quilltag')],
    ['line without =', trailer('name\n')],
    ['control character', trailer('name=a\tb\n')],
    ['not UTF-8', Buffer.concat([trailer('name=ab\n').subarray(0, 13), Buffer.from([0xc3, 0x28]), trailer('name=ab\n').subarray(15)])],
  ]) {
    assert.equal(parseLabel(bytes), null, what);
  }
});

it('names a model by its label, else after its file', () => {
  assert.deepEqual(modelIdentity(path.join(repoRoot, 'models', 'test-tones.quill')), { name: 'test-tones', version: '1.0' });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quill-label-'));
  try {
    const bare = path.join(dir, 'bare.quill');
    fs.writeFileSync(bare, Buffer.from('no label here, only sections'));
    assert.deepEqual(modelIdentity(bare), { name: 'bare', version: null });
    assert.deepEqual(modelIdentity(path.join(dir, 'missing.quill')), { name: 'missing', version: null });
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
});
