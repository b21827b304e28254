#!/bin/sh
# Language-model estimation and decoding-graph figures on real data: the
# pocketsphinx-en-us US English dictionary (scripts/install-deps) and the
# English text of /work/shared/data/text. Usage: bench/graph_bench.sh [BUILD_DIR]
# (the build must contain tools/quill-model). Set REUSE_LM=1 to keep an
# existing lm3.arpa. Prints one line per figure.
set -eu
BUILD=${1:-build}
TOOL=$BUILD/tools/quill-model
OUT=$BUILD/bench-graph
DICT=${DICT:-/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict}
TEXT=${TEXT:-/work/shared/data/text}
mkdir -p "$OUT"

measure() { # label, command...: wall time and peak RSS of the command
  label=$1; shift
  /usr/bin/time -f "%e %M" -o "$OUT/time.txt" "$@" > "$OUT/out.txt"
  read -r seconds kib < "$OUT/time.txt"
  echo "$label: $(cat "$OUT/out.txt" | tail -1)"
  echo "$label: wall ${seconds} s, peak RSS $((kib / 1024)) MiB"
}

# Tokens: the blank, then the dictionary's phones.
{ echo "<blank>"; awk '{ sub(/#.*/, ""); for (i = 2; i <= NF; i++) print $i }' "$DICT" | sort -u; } > "$OUT/tokens.txt"
outputs=$(wc -l < "$OUT/tokens.txt")
# A small recognition network with one output per token (the graph does not read its weights).
/usr/bin/python3 - "$OUT/network.bin" "$outputs" <<'PY'
import struct, sys
def linear(i, o): return struct.pack('<ii', i, o) + bytes(o) + bytes(o * i)
h = 4
net = struct.pack('<Ii', 0, 1) + b'\0' + (linear(80, 3 * h) + linear(h, 3 * h)) * 2 + linear(2 * h, int(sys.argv[2])) + b'en\0'
open(sys.argv[1], 'wb').write(net)
PY

if [ "${REUSE_LM:-0}" != 1 ] || [ ! -s "$OUT/lm3.arpa" ]; then
  measure "lm estimation (3-gram, modified Kneser-Ney, dictionary words, 3-grams seen twice)" \
    "$TOOL" lm "$TEXT"/*.txt.xz --order 3 --vocab "$DICT" --cutoff 2 -o "$OUT/lm3.arpa"
fi

for config in "20000 200000" "60000 1000000"; do
  set -- $config
  model="$OUT/model-$1-$2.quill"
  measure "model build ($1 words, $2 n-grams)" "$TOOL" build --tokens "$OUT/tokens.txt" --dictionary "$DICT" \
    --arpa "$OUT/lm3.arpa" --network "$OUT/network.bin" --max-words "$1" --max-ngrams "$2" -o "$model"
  measure "graph build ($1 words, $2 n-grams)" "$TOOL" graph "$model" --repeat 3
done
