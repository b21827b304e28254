#!/bin/sh
# Assembles the English model file from a trained network record and the
# language-model folder of build_lm.py.
#   training/build_model.sh NETWORK LM_DIR OUT.quill [WEIGHT_SCALE BLANK_PENALTY [C0 C1 C2 C3]]
# DIARIZATION=FILE adds the speaker section that training/speaker_export.py writes.
# MAX_NGRAMS=N keeps N n-grams of the language model (default 1000000).
# QUESTION_BOOST=B (default 1.1, tuned on a held-out punctuated set; 0: none)
# adds B to the log10 probability of every n-gram ending in "?" after pruning:
# the trigram rarely tells a question's last words from a statement's.
set -eu
here=$(dirname "$0")
tool=${QUILL_MODEL:-$here/../build/tools/quill-model}
network=$1 lm=$2 out=$3
ws=${4:-0.5} bp=${5:-0.5}
shift 3; [ $# -ge 2 ] && shift 2
confidence=""
[ $# -eq 4 ] && confidence="--confidence $1 $2 $3 $4"
[ -n "${DIARIZATION:-}" ] && confidence="$confidence --diarization $DIARIZATION"
# shellcheck disable=SC2086
"$tool" build --tokens "$here/tokens.txt" --dictionary "$lm/dictionary.txt" --arpa "$lm/lm.arpa" \
  --max-ngrams "${MAX_NGRAMS:-1000000}" --network "$network" --punctuation ", . ?" --sentence-end ". ?" \
  --weight-scale "$ws" --blank-penalty "$bp" --boost "?=${QUESTION_BOOST:-1.1}" $confidence \
  --text "English (US), trained on speechocean762, LJ Speech, spoken digits, telephone prompts, LibriSpeech and synthetic speech; see docs/model-card.md" \
  -o "$out"
# The usual capitals of names, "I" and the like, counted in the cased text the
# language model was estimated from.
"$tool" casing "$out" ${TEXT_DIR:-/work/shared/data/text}/*.txt.xz -o "$out"
