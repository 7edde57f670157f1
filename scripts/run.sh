#!/usr/bin/env bash
# Installs what is needed, builds, and runs the most complete program of the system.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/testing/smoke/vorna_core_smoke "$@"
