# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model:
# its libstdc++ has std::thread and std::mutex, which the tests and tools use;
# the library itself uses the Windows kernel objects directly). The codec
# libraries come from scripts/build-codecs, installed under QUILL_CODECS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT QUILL_CODECS_PREFIX)
  set(QUILL_CODECS_PREFIX "$ENV{QUILL_CODECS_PREFIX}")
endif()
if(NOT QUILL_CODECS_PREFIX)
  message(FATAL_ERROR "set QUILL_CODECS_PREFIX to the prefix scripts/build-codecs installed into")
endif()
# Remembered for the try_compile projects, which see only listed variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILL_CODECS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUILL_CODECS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages (CLI11, nlohmann_json) are described under the codecs
# prefix by scripts/build-windows.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the cross-built codecs, with what static linking needs.
set(ENV{PKG_CONFIG_LIBDIR} "${QUILL_CODECS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# Everything is linked statically: the DLL and programs need only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# Wine runs the test programs.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
