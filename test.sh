#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers, starts the test services and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

scripts/install-deps

jobs=$(nproc)
build=${CRV_BUILD_DIR:-build}

# Test services (Redis, MQTT, AMQP) on free loopback ports of their own; their addresses reach the
# tests through the environment. rabbitmq-server takes about 10 s to come up: it starts before the
# build and is waited for after it.
source scripts/services.sh
trap stop_services EXIT
begin_services

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCRV_SANITIZE=ON -DCRV_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-O1 -g" -DCMAKE_C_FLAGS="-O1 -g" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"

start_services

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
export CRV_SOURCE_DIR="$root"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
