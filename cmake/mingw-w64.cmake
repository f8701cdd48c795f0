# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread and std::mutex need):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DCMAKE_PREFIX_PATH=<deps prefix or installed quarvel>
# Libraries, headers and packages are looked for under the prefixes in CMAKE_PREFIX_PATH
# and the compiler's own sysroot only, never on the build machine; programs (pkg-config,
# code generators) come from the build machine. With wine64 installed, programs built
# here run through it where CMake runs them (test discovery, ctest).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")

# The prefixes given on the command line are roots to search, as the sysroot is.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the Windows prefixes' .pc files and none of the build machine's.
set(_pc_dirs)
foreach(_p IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND _pc_dirs ${_p}/lib/pkgconfig ${_p}/share/pkgconfig)
endforeach()
list(JOIN _pc_dirs ":" _pc_libdir)
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_libdir}")
set(ENV{PKG_CONFIG_PATH} "")

find_program(QUARVEL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QUARVEL_WINE64)
  find_program(QUARVEL_WINE64 NAMES wine64)
endif()
if(QUARVEL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARVEL_WINE64})
endif()
