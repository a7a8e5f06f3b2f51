# Cross-builds dravel for 32-bit x86 Linux with Debian's i686 cross compiler
# against the :i386 multiarch development packages (scripts/build-i386.sh
# installs both). The result runs natively on an x86-64 kernel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# The :i386 packages install their libraries and CMake package files under
# /usr/lib/i386-linux-gnu; build tools (Python for the end-to-end tests)
# stay the machine's own.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the i386 .pc files (plus the architecture-free
# ones), never the x86-64 ones. DRAVEL_I386_PKG_CONFIG_PATH adds the
# development files scripts/build-i386.sh unpacks into the build tree.
# The try_compile projects read this file again without the cache, in the
# same process, so the variable is passed on to them.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${DRAVEL_I386_PKG_CONFIG_PATH}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVEL_I386_PKG_CONFIG_PATH)

# A kernel without its 32-bit mode (ia32_emulation off, as on some virtual
# machines) cannot run the binaries; the tests then run them under
# qemu-i386 (scripts/build-i386.sh installs it where it is needed).
execute_process(COMMAND /lib/ld-linux.so.2 --version
                RESULT_VARIABLE _dravel_i386_native OUTPUT_QUIET ERROR_QUIET)
if(NOT _dravel_i386_native EQUAL 0)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-i386.sh)
endif()
