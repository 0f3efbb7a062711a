#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang and libFuzzer (ASan and
# UBSan) in build-fuzz/ and runs each for the given seconds (default 60).
# New inputs go to build-fuzz/corpus/<target>; the seeds in the tree are
# read, never written.  A crash input found here belongs in
# tests/fuzz/corpus/<target> once its fault is mended.
# Usage: scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
if ! command -v clang++ >/dev/null 2>&1; then
  apt-get install -y clang
fi
jobs=${ZV_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZV_SANITIZE=ON -DZV_FUZZ=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"
# A small quarantine: with the default 256 MiB every allocation of an input
# comes from memory no input touched yet, and faulting it in cost the
# file-opening targets more than half their time.  A use after free within
# one input is still caught.
export ASAN_OPTIONS=detect_leaks=1:allow_user_segv_handler=1:handle_abort=1:quarantine_size_mb=16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== $t: ${secs}s"
  if ! "build-fuzz/$t" -max_total_time="$secs" -timeout=20 -rss_limit_mb=4096 \
      -artifact_prefix="build-fuzz/$t-" "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t"; then
    echo "== $t: FAILED (artifacts: build-fuzz/$t-*)"
    status=1
  fi
done
exit $status
