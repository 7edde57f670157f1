#!/usr/bin/env bash
# Runs one libFuzzer program over its checked-in seed corpus for a while; a crash, a leak or a
# time-out fails. New inputs go to a scratch folder, so the checked-in corpus stays as it is.
# Extra libFuzzer flags for one program (a larger -max_len, say) go in testdata/fuzz/<name>.args.
#   bash scripts/fuzz_one.sh <program> [seconds, default 20]
set -euo pipefail
program=$1
seconds=${2:-20}
name=$(basename "$program")
cd "$(dirname "$0")/.."
seeds="testdata/fuzz/$name"
args=()
[ -f "testdata/fuzz/$name.args" ] && read -r -a args <"testdata/fuzz/$name.args"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$(dirname "$program")/fuzz-artifacts/$name/"
mkdir -p "$artifacts"
if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
     -artifact_prefix="$artifacts" "${args[@]}" "$work" "$seeds" >"$work.log" 2>&1; then
  echo "fuzz $name: ok ($(grep -c . "$seeds"/* 2>/dev/null | wc -l) seeds, ${seconds} s)"
  rm -f "$work.log"
else
  echo "fuzz $name: FAILED; the input that failed is in $artifacts" >&2
  tail -n 60 "$work.log" >&2
  rm -f "$work.log"
  exit 1
fi
