#!/usr/bin/env bash
# Builds the suite and runs every test. OSTRELLA_PRESET picks the CMake preset
# (default, or asan for AddressSanitizer and UndefinedBehaviorSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${OSTRELLA_PRESET:-default}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# Tests make their own hive, log, runtime folders and buses; none touches the
# user's own settings.
export QT_QPA_PLATFORM=offscreen
# Most tests spend their time waiting on peers, child processes and buses,
# not computing, so four run per core; under a sanitizer every test computes
# several times as much, so one per core.
[ "$preset" = tsan ] && export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
# Under a sanitizer a test that fails is run once more (both runs stay in
# the output), so a rare timing flake of the slowed-down load tests does
# not hide the sanitizer's verdict on everything else; the default preset
# never retries.
jobs=$(($(nproc) * 4))
retry=()
if [ "$preset" != default ]; then
  jobs=$(nproc)
  retry=(--repeat until-pass:2)
fi
ctest --test-dir "build/$preset" --output-on-failure -j"$jobs" "${retry[@]}" "$@"
