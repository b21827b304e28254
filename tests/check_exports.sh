#!/bin/sh
# The shared library exports the eighteen public functions and, for Node.js,
# its module registration entry; nothing else.
set -eu
expected="napi_register_module_v1
nb_free
nb_free_error_stack
nb_get_error_stack
nb_get_sdk
nb_log_disable
nb_log_enable
nb_quill_delete
nb_quill_free_hardware_devices
nb_quill_init
nb_quill_list_hardware_devices
nb_quill_process
nb_quill_process_file
nb_quill_transcript_delete
nb_quill_version
nb_quill_words_delete
nb_sample_rate
nb_set_sdk
nb_status_to_string"
actual=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TtWDdBbVv]$/ {print $3}' | sed 's/@.*//' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "unexpected export list:"; printf '%s\n' "$actual"; exit 1
fi
