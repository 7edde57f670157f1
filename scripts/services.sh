# Services the tests talk to; sourced by test.sh. Each start is idempotent and each
# service started here is stopped again by services_stop.
_started_pids=()

services_start() {
  export VORNA_TEST_SERVICES=1
}

services_stop() {
  for pid in "${_started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
