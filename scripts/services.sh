# Services the tests talk to; sourced by test.sh. Each start is idempotent and each
# service started here is stopped again by services_stop.
_started_pids=()

services_start() {
  export VORNA_TEST_SERVICES=1
  # The tests' oracles are the Debian tools the set-up script installs: a python3 or openssl
  # found earlier on PATH (pyenv, /usr/local) may lack the modules and options they use.
  export PATH="/usr/bin:/bin:$PATH"
  _start_pcscd
}

# pcscd with the vpcd virtual reader (its reader.conf.d entry comes with vsmartcard-vpcd). The
# smart-card tests run private daemons of their own; this one serves tests that use the system's.
_start_pcscd() {
  command -v pcscd >/dev/null 2>&1 || return 0
  pgrep -x pcscd >/dev/null 2>&1 && return 0
  [ -w /run ] || return 0
  mkdir -p /run/pcscd
  pcscd --foreground >/dev/null 2>&1 &
  _started_pids+=($!)
}

services_stop() {
  for pid in "${_started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
