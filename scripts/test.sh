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
# Every test runs once: a test that fails is a fault to find, never a rerun.
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)" --timeout 600
