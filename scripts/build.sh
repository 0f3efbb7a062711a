#!/usr/bin/env bash
# Release build into build/; afterwards build/zvdd runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=${ZV_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs" --target zvdd
echo "built: build/zvdd"
