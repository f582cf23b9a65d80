# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), the
# tests run through Wine's 64-bit loader:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QL_MINGW_PREFIX}-windres)

# Only the cross toolchain's own libraries and headers are found; the host's
# header-only libraries come through a folder of links the build makes.
set(CMAKE_FIND_ROOT_PATH /usr/${QL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's Windows zlib (libz-mingw-w64-dev, for the tests' gzip bodies) as
# its static library, like everything else here.
set(ZLIB_USE_STATIC_LIBS ON)

# GCC keeps 32-byte vectors on a Windows stack that is only 16-byte aligned
# and spills them with aligned moves; the assembler's unaligned encoding
# makes the run-time-chosen AVX2 kernels safe there.
add_compile_options(-Wa,-muse-unaligned-vector-move)

# Windows 10 and later; one self-contained executable per program.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
add_link_options(-static)

# ctest runs the test programs (and lists their tests) through Wine.
find_program(QL_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine NO_CMAKE_FIND_ROOT_PATH)
if(QL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QL_WINE64})
endif()
