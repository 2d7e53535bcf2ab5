#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into its own
# environment (.venv-sanitize, build folder build/sanitize/) and runs the test suite under
# it; extra arguments go to pytest. The sanitizer runtimes are preloaded into the
# interpreter and, through the environment the tests hand on, into the job processes the
# tests start. Every report is written to a log folder; any report fails the run, also
# one from a child process whose exit status a test did not look at.
set -euo pipefail
cd "$(dirname "$0")/.."

flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
bash scripts/setup.sh --venv .venv-sanitize \
    --config-settings=build-dir=build/sanitize/{wheel_tag} \
    --config-settings=cmake.build-type=RelWithDebInfo \
    "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$flags" \
    "--config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
status=0
# The interpreter keeps much of what it allocates until the process ends: leaks are not
# reported. Everything else stops the process that hit it and is logged.
env LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan" \
    .venv-sanitize/bin/python -m pytest -q "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:" >&2
    for report in "$reports"/*; do
        echo "== $report" >&2
        cat "$report" >&2
    done
    exit 1
fi
exit "$status"
