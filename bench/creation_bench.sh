#!/bin/sh
# Engine creation against language-model size: the bundled model, then the
# same model with its recognition blob rebuilt from a trigram model of the
# English text in /work/shared/data/text pruned to 250k, 1M and 3M n-grams
# (the bundled network, language record and speaker section kept), timed by
# build/bench/creation_bench. Usage: bench/creation_bench.sh [BUILD_DIR]
# (needs tools/quill-model and bench/creation_bench in the build). The language
# model (about a minute) and the models are kept in BUILD_DIR/bench-creation/.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
TOOL=$BUILD/tools/quill-model
OUT=$BUILD/bench-creation
BUNDLED=$here/models/en-us.quill
mkdir -p "$OUT"

if [ ! -s "$OUT/lm/lm.arpa" ] || [ ! -s "$OUT/lm/dictionary.txt" ]; then
  /usr/bin/python3 "$here/training/build_lm.py" "$OUT/lm" --lm-ngrams 4000000 --tool "$TOOL" >&2
fi

# A placeholder network with one output per token: only the blob is kept.
outputs=$(wc -l < "$here/training/tokens.txt")
/usr/bin/python3 - "$OUT/network.bin" "$outputs" <<'PY'
import struct, sys
def linear(i, o): return struct.pack('<ii', i, o) + bytes(o) + bytes(o * i)
h = 4
net = struct.pack('<Ii', 0, 1) + b'\0' + (linear(80, 3 * h) + linear(h, 3 * h)) * 2 + linear(2 * h, int(sys.argv[2])) + b'en\0'
open(sys.argv[1], 'wb').write(net)
PY

models="$BUNDLED"
for n in 250000 1000000 3000000; do
  built=$OUT/blob-$n.quill
  model=$OUT/en-us-$n.quill
  if [ ! -s "$model" ]; then
    "$TOOL" build --tokens "$here/training/tokens.txt" --dictionary "$OUT/lm/dictionary.txt" \
      --arpa "$OUT/lm/lm.arpa" --max-ngrams "$n" --network "$OUT/network.bin" \
      --punctuation ", . ?" --sentence-end ". ?" -o "$built" >&2
    # The bundled file with its blob (an int32 size, then the bytes) replaced by the new one.
    speaker=$("$TOOL" info "$BUNDLED" | sed -n 's/^diarization: .*, \([0-9]*\) bytes$/\1/p')
    /usr/bin/python3 - "$BUNDLED" "$built" "$model" "$speaker" <<'PY'
import struct, sys
def blob_at(data, tail):
    # The blob is followed by `tail` bytes only: the first int32 that counts
    # the bytes up to there is its size field.
    for at in range(len(data) - tail - 4):
        if struct.unpack_from('<i', data, at)[0] == len(data) - tail - at - 4:
            return at
    sys.exit('no blob found')
bundled, built = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
speaker = int(sys.argv[4])  # the bundled model's speaker section follows its blob
a, b = blob_at(bundled, speaker), blob_at(built, 0)
open(sys.argv[3], 'wb').write(bundled[:a] + built[b:] + bundled[len(bundled) - speaker:])
PY
  fi
  "$TOOL" info "$model" | grep -E "language model:|decoding graph:" >&2
  models="$models $model"
done
# shellcheck disable=SC2086
"$BUILD/bench/creation_bench" $models
