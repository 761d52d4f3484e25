#!/usr/bin/env bash
# The end-to-end benchmark: a network of scripts/devnet.sh on the release tree's crv, a prefix
# for the benchmark's devices, then bench/e2e's load generator (its options pass through), and
# everything stopped again by PID, also when interrupted.
#
#   bench/e2e/run.sh [--build build-bench] [--out DIR] [--routers N] [--rates 5000,20000]
#                    [--duration 120] ...
#
# The Google Benchmark JSON goes to DIR/e2e.json (default build-bench/results), for
# bench/ratios.py; the network's files and logs stay in build-bench/e2e-net until the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-bench
out=""
routers=""
rates=5000
load_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --routers) routers=$2; shift 2 ;;
    --rates) rates=$2; load_args+=("$1" "$2"); shift 2 ;;
    *) load_args+=("$1"); shift ;;
  esac
done
# The broker takes 1000 uplinks per second from each router, and every frame comes as three
# copies: enough routers that each stays at 800 per second at the highest rate.
if [ -z "$routers" ]; then
  top=$(echo "$rates" | tr , '\n' | sort -n | tail -1)
  routers=$(((top * 3 + 799) / 800))
fi
build=$(cd "$build" && pwd)
out=${out:-$build/results}
mkdir -p "$out"
crv=$build/src/cmd/crv
load=$build/bench/e2e/e2e_load
for f in "$crv" "$load" "$build/tools/devtoken/devtoken"; do
  [ -x "$f" ] || { echo "e2e: $f is not built" >&2; exit 1; }
done

net=$build/e2e-net
rm -rf "$net" && mkdir -p "$net"
log=$build/e2e-devnet.log
devnet_pid=""
stop() {
  if [ -n "$devnet_pid" ] && kill -0 "$devnet_pid" 2>/dev/null; then
    kill -TERM "$devnet_pid" 2>/dev/null || true
    wait "$devnet_pid" 2>/dev/null || true
  fi
}
trap stop EXIT
trap 'exit 130' INT TERM

echo "e2e: starting the network (its log: $log)" >&2
"$root/scripts/devnet.sh" --dir "$net" --crv "$crv" --tools "$build/tools" --routers "$routers" \
  --watch $$ up \
  >"$log" 2>&1 </dev/null &
devnet_pid=$!
for _ in $(seq 1 4000); do
  [ -e "$net/env" ] && break
  kill -0 "$devnet_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -e "$net/env" ] || { echo "e2e: the network did not come up" >&2; cat "$log" >&2; exit 1; }

# The devices' addresses: 26010000/16 beside the network's own 26000000/20, which holds fewer
# addresses than the benchmark has devices.
"$crv" broker register-prefix 26010000/16 --config "$net/broker/config.yml" --no-cli-logs \
  --log-file "$net/broker/register-prefix-e2e.log" >/dev/null

"$load" --devnet "$net" --out "$out/e2e.json" "${load_args[@]}"
