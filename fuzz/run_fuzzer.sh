#!/usr/bin/env bash
# Runs one fuzzer for a bounded time on a copy of its corpus (the committed
# corpus is never written to). A crash, a leak or a property that does not
# hold exits non-zero and leaves the input that caused it in ARTIFACTS.
# Usage: run_fuzzer.sh FUZZER CORPUS SECONDS ARTIFACTS [extra libFuzzer flags]
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3 artifacts=$4
shift 4
base=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && base=/dev/shm
work=$(mktemp -d "$base/corv-fuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/tmp"
cp -r "$corpus"/. "$work/corpus"/
mkdir -p "$artifacts"
# The fuzzer's own temporary files go where the trap removes them, even after a crash.
export TMPDIR="$work/tmp"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$(basename "$fuzzer")-" "$@" "$work/corpus"
