"""Transcript normalisation shared by the training recipe and its tools.

A transcript becomes a list of words (lower case, apostrophes kept) and the
punctuation words "," "." "?" ("," also for ";" and ":", "." also for "!").
Text with digits is refused (None): numbers would need the language-model
normaliser's spelling, and training data can do without them.
"""
import re

PUNCT = {",": ",", ";": ",", ":": ",", ".": ".", "!": ".", "?": "?"}
_TOKEN = re.compile(r"[a-z]+(?:'[a-z]+)*'?|'[a-z]+|[,;:.!?]")


def words_of(text, keep_punctuation=True):
    text = text.lower().replace("\u2019", "'")
    if re.search(r"[0-9]", text):
        return None
    # Dashes and hyphens between words separate them.
    text = re.sub(r"[-\u2014\u2013]+", " ", text)
    out = []
    for tok in _TOKEN.findall(text):
        if tok in PUNCT:
            if keep_punctuation and out and out[-1] not in PUNCT.values():
                out.append(PUNCT[tok])
            continue
        out.append(tok.strip("'") if tok.endswith("'") and not tok.startswith("'") else tok)
    return out


def load_lexicon(path="/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"):
    """First pronunciation of every word."""
    lex = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split("#")[0].split()
            if len(parts) < 2:
                continue
            word = parts[0]
            if "(" in word:
                continue
            lex.setdefault(word, parts[1:])
    return lex


def load_tokens(path):
    with open(path, encoding="utf-8") as f:
        return [l.strip() for l in f if l.strip()]


PUNCT_TOKEN = {",": "<comma>", ".": "<period>", "?": "<question>"}


def token_ids(words, lex, token_index):
    """Network targets of a word list, or None when a word has no pronunciation."""
    ids = []
    for w in words:
        if w in PUNCT_TOKEN:
            ids.append(token_index[PUNCT_TOKEN[w]])
            continue
        pron = lex.get(w)
        if pron is None:
            return None
        ids.extend(token_index[p] for p in pron)
    return ids
