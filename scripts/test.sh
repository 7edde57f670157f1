#!/usr/bin/env bash
# Installs what is needed, builds, starts the services the tests use and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
source scripts/services.sh
services_start
trap services_stop EXIT
# Tests find the sources and the built libraries through these.
export VORNA_SOURCE_DIR="$PWD" VORNA_BINARY_DIR="$PWD/build"
# A few tests measure real time on a shared machine; one that fails is run up to twice more,
# so only a failure that repeats fails the run.
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:3
