#!/bin/sh
# Runs an i386 program of the 32-bit build under qemu-i386, for kernels that
# cannot run 32-bit code themselves (the i686 toolchain file makes this the
# test emulator there).
#   run-i386.sh PROGRAM [ARGS...]
# The program sees this script as its argv[0], so a program that starts
# itself again through argv[0] (GoogleTest's death tests) comes back here
# with its arguments only, and the program named at the first call runs.
# DRAVEL_EMULATOR tells tests that meet a limit of the emulator itself.
DRAVEL_EMULATOR=${DRAVEL_EMULATOR:-$0}
export DRAVEL_EMULATOR
if [ -z "${DRAVEL_I386_PROGRAM:-}" ]; then
  DRAVEL_I386_PROGRAM=$1
  export DRAVEL_I386_PROGRAM
  shift
fi
exec qemu-i386 -0 "$0" "$DRAVEL_I386_PROGRAM" "$@"
