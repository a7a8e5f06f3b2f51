# Cross-builds dravel for 64-bit Windows with Debian's mingw-w64 toolchain in
# its posix thread model (std::thread and std::mutex need it). The libraries
# Debian does not package for mingw are built by scripts/build-windows.sh into
# a prefix inside the build tree, named by DRAVEL_WINDOWS_PREFIX; the
# header-only ones (fmt, nlohmann-json, CLI11) are linked there from Debian's
# own packages. The results run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

# Only the mingw sysroot and the prefix are searched for libraries, headers
# and CMake packages, never the machine's own /usr; programs (Python for the
# tests, pkg-config) stay the machine's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${DRAVEL_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVEL_WINDOWS_PREFIX)

if(DRAVEL_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${DRAVEL_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# One self-contained .exe: the compiler's runtime (libgcc, libstdc++,
# winpthreads) linked in, so neither Windows nor wine needs its DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs of the build (unit tests, GoogleTest's discovery) run under wine.
find_program(DRAVEL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(DRAVEL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DRAVEL_WINE64})
endif()
