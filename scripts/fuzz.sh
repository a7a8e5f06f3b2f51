#!/usr/bin/env bash
# Builds the configuration decoder's libFuzzer target with clang and runs it
# for a bounded number of inputs (default 20000; pass another count as $1).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20000}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
  -DDRAVEL_SANITIZE=address,undefined,fuzzer-no-link -DDRAVEL_BENCH=OFF >/dev/null
cmake --build build-fuzz --target dravel_config dravel_logging dravel_metrics -j "$(nproc)"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
  src/config/fuzz/decode_fuzzer.cc build-fuzz/libdravel_config.a \
  build-fuzz/libdravel_logging.a build-fuzz/libdravel_metrics.a build-fuzz/libdravel_platform.a \
  build-fuzz/libdravel_base.a -lyaml -lutf8proc -lfmt -lpthread \
  -o build-fuzz/decode_fuzzer

corpus=build-fuzz/corpus
mkdir -p "$corpus"
cp examples/fm.yaml "$corpus/"
build-fuzz/decode_fuzzer -runs="$runs" -max_len=4096 "$corpus"
