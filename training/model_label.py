"""The bytes of a model file before its label (`quill-model label`): the
label follows the last section, so a speaker section cut from the end of a
labelled model would otherwise carry it. Layout in docs/model-inputs.md."""

MAGIC = b"QUILLTAG"


def without_label(data):
    if len(data) < 20 or data[-8:] != MAGIC:
        return data
    n = int.from_bytes(data[-12:-8], "little")
    if n > 4096 or n + 20 > len(data) or data[-20 - n:-12 - n] != MAGIC:
        return data
    return data[:-20 - n]
