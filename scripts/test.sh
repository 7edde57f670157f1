#!/usr/bin/env bash
# Installs what is needed, builds, starts the services the tests use and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
source scripts/services.sh
services_start
trap services_stop EXIT
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
