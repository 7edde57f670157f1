#!/usr/bin/env bash
# Builds the broker protocol's libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) in build-fuzz/ and runs the response-parser target, seeded with the fixture
# answers, for a while. Usage: scripts/fuzz_broker_responses.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
command -v clang++ >/dev/null || { echo "clang++ is needed for libFuzzer" >&2; exit 1; }

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVORNA_FUZZ=ON -DVORNA_SANITIZE=address,undefined,fuzzer-no-link \
  -DVORNA_BUILD_TESTS=OFF -DVORNA_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j4 --target response_parser_fuzz

corpus=build-fuzz/corpus/response_parser
mkdir -p "$corpus"
for fixture in broker/protocol/testdata/*.xml; do
  for version in 2.1 2.2; do
    sed "s/@VERSION@/$version/" "$fixture" >"$corpus/$(basename "$fixture" .xml)-$version.xml"
  done
done
build-fuzz/broker/protocol/response_parser_fuzz -max_total_time="$seconds" -max_len=65536 \
  -rss_limit_mb=1024 "$corpus"
