#!/usr/bin/env bash
# Test build with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-test/, then the whole suite through ctest.
# Extra arguments go to ctest (e.g. scripts/test.sh -R log2).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=${ZV_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZV_SANITIZE=ON -DZV_WERROR=ON -DZV_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build build-test -j "$jobs"
cd build-test
ctest --output-on-failure -j "$((jobs * 2))" --timeout 300 "$@"
