#!/usr/bin/env bash
# Test build with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-test/ and the release build in build/ (scripts/build.sh), then the
# whole suite through ctest: every test of the test build, and the
# end-to-end suites once more against build/zvdd (cli_release_<suite>).
# The tests run with a temporary folder of this run's own (TMPDIR); what
# they leave there, or in the end-to-end tests' folder build-test/tests/tmp,
# is listed at the end and fails the run.
# Extra arguments go to ctest (e.g. scripts/test.sh -R log2).
# scripts/test.sh --tsan instead builds the threaded tests (digest engine,
# byte counter, thread pool, sector cipher, block batches, random fills,
# copy loop, the digest runs and the cipher copies of the binary) with
# ThreadSanitizer in build-tsan/ and runs them; further arguments go to
# ctest there too.  The test that cancels a busy pool worker
# (ThreadPool.BusyWorkerIsCancelledAfterOneSecond) is left out: its worker
# frees its thread handle while it unwinds from the cancel, and the
# sanitizer, which cannot follow a thread through a cancel, reports that as
# a race with os_thread_kill reading the handle.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=${ZV_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The test executables share a precompiled header; ccache caches the units
# that use it only when told to ignore the header's macros and time macros.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
if [ "${1:-}" = "--tsan" ]; then
  shift
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZV_TSAN=ON -DZV_TESTS=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DZV_GTEST_EXCLUDE='ThreadPool.BusyWorkerIsCancelledAfterOneSecond'
  cmake --build build-tsan -j "$jobs" --target zvdd zvdd_fault test_lib_roreri test_lib_libdd test_lib_libcrypt
  cd build-tsan
  ctest --output-on-failure -j "$((jobs * 2))" --timeout 600 \
    -R '^(KindTeam|FileHash|Paths/CipherPath|CipherBs|FileBcount|FrozenOutputs|ThreadPool|ReadAhead|Mbuf|MbufRing|MemRandom|DdCopy|DdWork|DdDiff|cli_test_digest|cli_test_modes|cli_test_diff_sync|cli_test_cipher)' "$@"
  exit
fi
ZV_JOBS=$jobs scripts/build.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZV_SANITIZE=ON -DZV_WERROR=ON -DZV_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZV_RELEASE_ZVDD="$PWD/build/zvdd"
cmake --build build-test -j "$jobs"
cd build-test
cli_tmp=$PWD/tests/tmp
mkdir -p "$cli_tmp"
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/zv_test_run.XXXXXX")
chmod 1777 "$run_tmp"  # as the system's: tests that drop privileges use it too
cli_before=$(ls -A "$cli_tmp")
status=0
TMPDIR=$run_tmp TEST_TMPDIR=$run_tmp ctest --output-on-failure -j "$((jobs * 2))" --timeout 300 "$@" || status=$?
left=$(cd "$run_tmp" && ls -A)
cli_left=$(comm -13 <(printf '%s\n' "$cli_before" | sort) <(ls -A "$cli_tmp" | sort) | sed '/^$/d')
if [ -n "$left$cli_left" ]; then
  echo "test: the run left files behind:"
  printf '%s\n' "$left" | sed "/^$/d; s|^|  $run_tmp/|"
  printf '%s\n' "$cli_left" | sed "/^$/d; s|^|  $cli_tmp/|"
  [ "$status" -ne 0 ] || status=1
fi
rm -rf "$run_tmp"
exit "$status"
