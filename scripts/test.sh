#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, integration and real-client tests).
# Usage: scripts/test.sh                      release build with GCC in build/
#        scripts/test.sh --sanitize address   clang, ASan + UBSan, in build-asan/
#        scripts/test.sh --sanitize thread    GCC, TSan, in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [[ "${1:-}" == "--sanitize" ]]; then
  sanitize="${2:?--sanitize takes address or thread}"
fi

bash scripts/setup.sh

jobs=$(nproc)
case "$sanitize" in
  "")
    build=build
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCORV_BUILD_BENCH=ON -DCORV_CRASH_TESTS=ON
    ;;
  address)
    build=build-asan
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCORV_SANITIZE=address -DCORV_BUILD_BENCH=OFF -DCORV_BUILD_FUZZ=ON
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  thread)
    build=build-tsan
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
      -DCORV_SANITIZE=thread -DCORV_BUILD_BENCH=OFF
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    ;;
  *)
    echo "test.sh: --sanitize takes address or thread" >&2
    exit 2
    ;;
esac

cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600
