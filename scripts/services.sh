# Test services on loopback ports of their own, sourced by test.sh and bench/run. Each service has
# one start and one stop function; start_services and stop_services run them all. A started
# service's address reaches the tests through the environment (CRV_REDIS_ADDRESS, ...). Stops go by
# the PID the service wrote, never by name, so that other servers on the machine are left alone.

services_python=/usr/bin/python3
[ -x "$services_python" ] || services_python=python3

# A TCP port on 127.0.0.1 that the kernel has just handed out, never a service's default port.
# Another program may take it before the service binds it: starters retry with a new one.
free_port() {
  "$services_python" - <<'EOF'
import socket
defaults = {6379, 1883, 5672, 15672, 25672, 4369}
while True:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    if port not in defaults:
        print(port)
        break
EOF
}

redis_dir=""
redis_pid=""

# One redis-server in a temporary folder, without persistence. It counts as up when it answers
# PING and reports the PID that its own pid file holds (so a server that was already on the port
# is never taken for ours).
start_redis() {
  local attempt port pid i
  redis_dir=$(mktemp -d "${TMPDIR:-/tmp}/crv-redis.XXXXXX")
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    rm -f "$redis_dir/redis.pid" "$redis_dir/redis.log"
    redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
      --pidfile "$redis_dir/redis.pid" --dir "$redis_dir" --logfile "$redis_dir/redis.log" \
      >/dev/null 2>&1 || true
    for i in $(seq 1 100); do
      if [ -s "$redis_dir/redis.pid" ]; then
        pid=$(cat "$redis_dir/redis.pid")
        if [ "$(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = "PONG" ] &&
          redis-cli -h 127.0.0.1 -p "$port" info server 2>/dev/null | tr -d '\r' |
          grep -qx "process_id:$pid"; then
          redis_pid=$pid
          export CRV_REDIS_ADDRESS="127.0.0.1:$port"
          echo "services: redis-server $redis_pid on $CRV_REDIS_ADDRESS"
          return 0
        fi
      fi
      # A port taken before the server bound it: the server logs so and ends.
      grep -qs "Could not create server TCP listening socket" "$redis_dir/redis.log" && break
      sleep 0.05
    done
    # Not ours or not up (the port was taken meanwhile): stop what we started and try another.
    if [ -s "$redis_dir/redis.pid" ]; then
      kill "$(cat "$redis_dir/redis.pid")" 2>/dev/null || true
    fi
  done
  echo "services: redis-server did not start; its log:" >&2
  cat "$redis_dir/redis.log" >&2 2>/dev/null || true
  return 1
}

stop_redis() {
  if [ -n "$redis_pid" ]; then
    kill "$redis_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$redis_pid" 2>/dev/null || break
      sleep 0.05
    done
    redis_pid=""
  fi
  if [ -n "$redis_dir" ]; then
    rm -rf "$redis_dir"
    redis_dir=""
  fi
  unset CRV_REDIS_ADDRESS
}

start_services() {
  start_redis
}

stop_services() {
  stop_redis
}
