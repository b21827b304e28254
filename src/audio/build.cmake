# Third-party decoders of the audio readers, all from Debian packages. The
# fuzz build may name a folder of the same decoders built from Debian's
# sources with its instrumentation (scripts/fuzz-codecs): they are then found
# there first and linked statically.
set(QUILL_FUZZ_CODECS "" CACHE PATH "Instrumented static decoders to build against (fuzz builds)")
if(QUILL_FUZZ_CODECS)
  set(ENV{PKG_CONFIG_PATH} "${QUILL_FUZZ_CODECS}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
  list(PREPEND CMAKE_PREFIX_PATH ${QUILL_FUZZ_CODECS})
  target_include_directories(quill_core BEFORE PUBLIC ${QUILL_FUZZ_CODECS}/include)
endif()
pkg_check_modules(QUILL_AUDIO REQUIRED IMPORTED_TARGET sndfile libmpg123)
target_link_libraries(quill_core PUBLIC PkgConfig::QUILL_AUDIO)
# The container readers add their own pkg_check_modules lines below.
# The converters' output is defined by single-precision sums in a fixed
# order; fused multiply-adds would change the rounding.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/audio/lowpass.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
# MP4/3GP (AAC, AMR-NB), Ogg Opus, Ogg Vorbis and WebM.
pkg_check_modules(QUILL_AUDIO_CODECS REQUIRED IMPORTED_TARGET ogg opus vorbis faad2 opencore-amrnb)
target_link_libraries(quill_core PUBLIC PkgConfig::QUILL_AUDIO_CODECS)
# The WebM parser is C++ that reports allocation failure by throwing; only
# its adapter is built with exceptions, and catches them all at its boundary.
find_library(QUILL_WEBM_LIBRARY NAMES webm REQUIRED)
target_link_libraries(quill_core PUBLIC ${QUILL_WEBM_LIBRARY})
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/audio/webm_demux.cpp PROPERTIES COMPILE_OPTIONS -fexceptions)
if(QUILL_FUZZ_CODECS)
  # Static libraries bring their own dependencies only through pkg-config's
  # static flags (libsndfile needs FLAC, Ogg, Vorbis and Opus; all need libm).
  target_link_libraries(quill_core PUBLIC ${QUILL_AUDIO_STATIC_LDFLAGS} ${QUILL_AUDIO_CODECS_STATIC_LDFLAGS})
endif()
