#!/usr/bin/env bash
# The checks that run after the test suite: sanitizers, fuzzing and formatting, in build
# folders of their own (ccache keeps the rebuilds warm).
#
#   bash scripts/check.sh                  all four, in this order
#   bash scripts/check.sh asan|tsan|fuzz|format ...
#
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer over the whole test suite
#   tsan    ThreadSanitizer over the threaded modules' test programs (build-tsan/)
#   fuzz    every *_fuzz.cpp program run over its seed corpus in testdata/fuzz/<program>/,
#           the programs sharing VORNA_FUZZ_MINUTES (default 10) of wall time over the cores,
#           10 to 30 s each (14 s on 2 cores with 82 programs); VORNA_FUZZ_SECONDS sets the
#           time of each outright
#   format  every C and C++ file against .clang-format
#
# asan and fuzz share one clang build (build-asan/): the whole tree is instrumented for
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage, so the test programs
# and the fuzz programs come from one compile of the code.
#
# VORNA_CHECK_TESTS (a ctest -R expression over the test programs' names, e.g.
# core_runtime_test) narrows the asan and tsan runs, GTEST_FILTER the tests within a program,
# and VORNA_CHECK_FUZZ (a grep -E expression on the fuzz programs' source paths, such as
# core/transport/scp_fuzz.cpp) the fuzz run, while a fault is chased.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
# Lets ccache cache the compiles that use precompiled headers.
export CCACHE_SLOPPINESS=pch_defines,time_macros
jobs=$(nproc)

# The modules whose tests run threads under ThreadSanitizer: threads of their own, or those of
# our programs they start (client_app and tools_config run the client and the configuration
# tool, which run the core library's). Then the shipped core library as an application loads
# it (label core_library), and the whole sessions through it (label e2e), where every thread
# of a session runs at once. The broker's walk through its shipped library is a test of the
# broker_api module. client_args, launcher and broker_runtime run no threads of ours (the
# launcher's one threaded child is the client, which client_app covers). Nor does
# client_app_qml: its only other thread is the QML engine's loader, whose hand-offs Qt makes
# in its own libraries, built without ThreadSanitizer, so the check reports races inside Qt
# that it cannot judge (on one core, at every run).
tsan_modules=(core_runtime core_transport core_api core_imaging core_imaging_tile core_managers
  platform broker_transport broker_protocol broker_api client_app tools_config
  testing_support testing_fakes testing_host testing_broker)
# Every program of the core_library and e2e labels, and the broker's walk programs, by name:
# one left out is reported as not run.
tsan_targets=(vorna_core_exports_test vorna_core_session_test vorna_core_unload_test
  vorna_core_contract_test vorna_session_e2e_test vorna_gateway_e2e_test broker_link_walk
  broker_link_unload_test)

configure() {  # configure <folder> <cmake options...>
  # Sanitizer builds need line tables, not full debug information, and -O1 keeps their
  # stacks readable: both halve the compile time against the release flags. Each test
  # program runs as one test: an instrumented process takes longer to start than most tests.
  local folder=$1
  shift
  cmake -S . -B "$folder" -G Ninja -DVORNA_BUILD_BENCH=OFF -DVORNA_TEST_WHOLE_PROGRAMS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" "$@" >/dev/null
}

run_suite() {  # run_suite <folder> <ctest options...>
  local folder=$1
  shift
  (
    source scripts/services.sh
    services_start
    trap services_stop EXIT
    export VORNA_SOURCE_DIR="$PWD" VORNA_BINARY_DIR="$PWD/$folder"
    ctest --test-dir "$folder" --output-on-failure --no-tests=error -j"$jobs" --timeout 600 \
      ${VORNA_CHECK_TESTS:+-R "$VORNA_CHECK_TESTS"} "$@"
  )
}

configure_asan() {
  # The test programs' own code at -O0: instrumented, it compiles in little more than half the
  # time it takes at -O1, and the tests take only a little longer, as the code under test stays
  # at -O1.
  configure build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVORNA_FUZZ=ON \
    -DVORNA_TEST_OPTIMIZE=-O0
}

check_asan() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: whole test suite"
  configure_asan
  cmake --build build-asan -j"$jobs"
  # strict_init_order: a global's initializer that reads a global of another file, which
  # only the link order made work, is reported.
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite build-asan
}

check_tsan() {
  echo "== ThreadSanitizer: ${tsan_modules[*]} core_library e2e"
  configure build-tsan -DVORNA_SANITIZE=thread
  local targets=() labels
  for module in "${tsan_modules[@]}"; do targets+=(--target "${module}_test"); done
  for target in "${tsan_targets[@]}"; do targets+=(--target "$target"); done
  cmake --build build-tsan -j"$jobs" "${targets[@]}"
  labels="^($(IFS='|'; echo "${tsan_modules[*]}")|core_library|e2e)\$"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite build-tsan -L "$labels"
}

fuzz_seconds() {  # fuzz_seconds <programs>: each program's share of the fuzz budget
  if [ -n "${VORNA_FUZZ_SECONDS:-}" ]; then
    echo "$VORNA_FUZZ_SECONDS"
    return
  fi
  # The run keeps to its budget however many readers there are, each program's share kept
  # between a floor that still explores past the seeds and a ceiling past which more cores
  # would add little.
  local share=$((${VORNA_FUZZ_MINUTES:-10} * 60 * jobs / $1))
  ((share < 10)) && share=10
  ((share > 30)) && share=30
  echo "$share"
}

check_fuzz() {
  configure_asan
  cmake --build build-asan -j"$jobs" --target fuzz_targets
  local programs=() source name seconds
  while IFS= read -r source; do
    name=$(basename "$source" .cpp)
    if [ ! -d "testdata/fuzz/$name" ]; then
      echo "$source has no seed corpus in testdata/fuzz/$name/" >&2
      return 1
    fi
    programs+=("$(find build-asan -type f -name "$name" -perm -u+x | head -n1)")
  done < <(git ls-files '*_fuzz.cpp' | grep -E -- "${VORNA_CHECK_FUZZ:-.}")
  if [ ${#programs[@]} -eq 0 ]; then
    echo "no fuzz program's source path matches ${VORNA_CHECK_FUZZ}" >&2
    return 1
  fi
  seconds=$(fuzz_seconds ${#programs[@]})
  echo "== libFuzzer: ${#programs[@]} fuzz programs, ${seconds} s each, ${jobs} at a time"
  printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash scripts/fuzz_one.sh {} "$seconds"
}

check_format() {
  echo "== clang-format"
  git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
}

checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(asan tsan fuzz format)
for check in "${checks[@]}"; do
  case $check in
    asan | tsan | fuzz | format) "check_$check" ;;
    *) echo "unknown check: $check (asan, tsan, fuzz or format)" >&2; exit 2 ;;
  esac
done
echo "All checks passed: ${checks[*]}"
