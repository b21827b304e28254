'use strict';
// Finds and loads the native add-on: the library built in the repository
// (build/nb_quill.node), or the file named by QUILL_NODE_ADDON.

const fs = require('node:fs');
const path = require('node:path');

const repoRoot = path.resolve(__dirname, '..', '..', '..');

function addonCandidates() {
  if (process.env.QUILL_NODE_ADDON) return [path.resolve(process.env.QUILL_NODE_ADDON)];
  return [
    path.join(__dirname, '..', 'nb_quill.node'),
    path.join(repoRoot, 'build', 'nb_quill.node'),
  ];
}

function loadAddon() {
  const candidates = addonCandidates();
  const found = candidates.find((candidate) => fs.existsSync(candidate));
  if (!found) {
    throw new Error(
      `The Quill native add-on was not found (looked for ${candidates.join(', ')}). ` +
        'Build the repository (cmake -S . -B build && cmake --build build) or set QUILL_NODE_ADDON ' +
        'to the path of nb_quill.node.',
    );
  }
  return require(found);
}

module.exports = { loadAddon, repoRoot };
