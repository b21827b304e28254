#pragma once

namespace quill_cli {

// `quill serve ARGS...`: hands over to the transcription server (a Node.js
// program beside the repository or the installed command). Returns only when
// it could not be started.
int run_serve(int argc, char **argv);

} // namespace quill_cli
