#!/usr/bin/env bash
# Installs what is needed, builds, and runs the client program with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/client/app/vorna_client_cli "$@"
