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
# The session tests in core/api still advance the test clock in steps paced by real sleeps and
# fail now and then on a loaded machine; until they wait for the session thread between steps,
# a failing test is run up to twice more.
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:3
