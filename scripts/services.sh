# Test services on loopback ports of their own, sourced by test.sh and bench/run. Each service has
# one start and one stop function; start_services and stop_services run them all (begin_services
# first starts what is slow to come up). A started service's address reaches the tests through the
# environment (CRV_REDIS_ADDRESS, CRV_MQTT_ADDRESS, CRV_AMQP_ADDRESS). The *_in functions run
# further instances, each in a folder of its own, for tests that need servers of their own. Stops
# go by the PID the service wrote, never by name, so that other servers on the machine are left
# alone.

services_python=/usr/bin/python3
[ -x "$services_python" ] || services_python=python3

# A free TCP port on 127.0.0.1, never a service's default port. Another program may take it before
# the service binds it: starters retry with a new one.
free_port() {
  "$services_python" - <<'EOF'
import random, socket
# Below the kernel's ephemeral range, from which every outgoing connection and every port-0
# server of the other tests takes its port: a port chosen there can be taken before it is bound.
low, high = 20000, 32767
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = min(high, int(f.read().split()[0]) - 1)
except (OSError, ValueError, IndexError):
    pass
defaults = {6379, 1883, 5672, 15672, 25672, 4369}
while True:
    # With no room below the ephemeral range, the kernel's choice.
    port = random.randint(low, high) if high - low >= 1000 else 0
    if port in defaults:
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        port = s.getsockname()[1]
    except OSError:
        continue
    finally:
        s.close()
    if port in defaults:
        continue
    print(port)
    break
EOF
}

# One redis-server in the folder DIR (made by the caller), on PORT or else a free port; without
# persistence unless DIR/persist exists (then an append-only file in DIR survives a restart). A password in DIR/password (0600, written by the caller) becomes the server's, from
# its 0600 configuration file: never on a command line. It counts as up when it answers PING and
# reports the PID that its own pid file holds (so a server that was already on the port is never
# taken for ours). Writes DIR/port, DIR/address and DIR/redis.pid.
start_redis_in() {
  local dir=$1 want=${2:-} attempt port pid i
  for attempt in 1 2 3 4 5; do
    port=${want:-$(free_port)}
    rm -f "$dir/redis.pid" "$dir/redis.log"
    (
      umask 077
      cat >"$dir/redis.conf" <<EOF
port $port
bind 127.0.0.1
save ""
appendonly no
daemonize yes
pidfile $dir/redis.pid
dir $dir
logfile $dir/redis.log
EOF
      if [ -s "$dir/password" ]; then echo "requirepass $(cat "$dir/password")" >>"$dir/redis.conf"; fi
      if [ -e "$dir/persist" ]; then echo "appendonly yes" >>"$dir/redis.conf"; fi
    )
    redis-server "$dir/redis.conf" >/dev/null 2>&1 || true
    for i in $(seq 1 100); do
      if [ -s "$dir/redis.pid" ]; then
        pid=$(cat "$dir/redis.pid")
        if [ "$(redis_cli_in "$dir" "$port" ping 2>/dev/null)" = "PONG" ] &&
          redis_cli_in "$dir" "$port" info server 2>/dev/null | tr -d '\r' |
          grep -qx "process_id:$pid"; then
          echo "$port" >"$dir/port"
          echo "127.0.0.1:$port" >"$dir/address"
          return 0
        fi
      fi
      # A port taken before the server bound it: the server logs so and ends.
      grep -qs "Could not create server TCP listening socket" "$dir/redis.log" && break
      sleep 0.05
    done
    # Not ours or not up (the port was taken meanwhile): stop what we started and try another.
    if [ -s "$dir/redis.pid" ]; then
      kill "$(cat "$dir/redis.pid")" 2>/dev/null || true
    fi
    # A port asked for is not traded for another.
    [ -z "$want" ] || break
  done
  echo "services: redis-server did not start; its log:" >&2
  cat "$dir/redis.log" >&2 2>/dev/null || true
  return 1
}

# redis-cli on the instance in DIR at PORT; its password through the environment.
redis_cli_in() {
  local dir=$1 port=$2
  shift 2
  if [ -s "$dir/password" ]; then
    REDISCLI_AUTH=$(cat "$dir/password") redis-cli -h 127.0.0.1 -p "$port" "$@"
  else
    redis-cli -h 127.0.0.1 -p "$port" "$@"
  fi
}

# Stops the process whose PID the file holds and waits (5 s at most) for its end; the file goes.
stop_pid_file() {
  local file=$1 pid
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$file"
}

stop_redis_in() { stop_pid_file "$1/redis.pid"; }

redis_dir=""
redis_pid=""

# The shared redis-server of the tests: CRV_REDIS_ADDRESS.
start_redis() {
  redis_dir=$(mktemp -d "${TMPDIR:-/tmp}/crv-redis.XXXXXX")
  start_redis_in "$redis_dir" || return 1
  redis_pid=$(cat "$redis_dir/redis.pid")
  export CRV_REDIS_ADDRESS
  CRV_REDIS_ADDRESS=$(cat "$redis_dir/address")
  echo "services: redis-server $redis_pid on $CRV_REDIS_ADDRESS"
}

stop_redis() {
  if [ -n "$redis_dir" ]; then
    stop_redis_in "$redis_dir"
    rm -rf "$redis_dir"
    redis_dir=""
  fi
  redis_pid=""
  unset CRV_REDIS_ADDRESS
}

# The user and password of the credential tests, on the MQTT listener that asks for them and on
# rabbitmq-server. The password holds the characters a URL would have to escape.
services_user=crvtest
services_password='p@ss:w/rd'

# A mosquitto instance in the folder DIR (made by the caller, left to it): one listener for
# anonymous clients and one that asks for services_user and services_password, both on
# 127.0.0.1; with services_mosquitto_anonymous=no only the second. Writes DIR/address and
# DIR/auth_address ("127.0.0.1:port"; the same without the anonymous listener) and
# DIR/mosquitto.pid. More than one instance may run, each in a folder of its own.
services_mosquitto_anonymous=yes
start_mosquitto_in() {
  local dir=$1 attempt port auth_port i
  chmod 755 "$dir"
  # The password on standard input (asked twice): a command line is visible to every user.
  rm -f "$dir/passwd"
  printf '%s\n%s\n' "$services_password" "$services_password" |
    mosquitto_passwd -c "$dir/passwd" "$services_user" >/dev/null 2>&1 || {
    echo "services: mosquitto_passwd failed" >&2
    return 1
  }
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    auth_port=$(free_port)
    [ "$port" != "$auth_port" ] || continue
    rm -f "$dir/mosquitto.pid" "$dir/mosquitto.log"
    # mosquitto started as root drops to its own user unless told otherwise; per-listener
    # settings keep the password file to the second listener. Without set_tcp_nodelay a message
    # to a subscriber that sends nothing back waits for its delayed acknowledgement (40 ms).
    cat >"$dir/mosquitto.conf" <<EOF
user root
pid_file $dir/mosquitto.pid
persistence false
set_tcp_nodelay true
log_dest file $dir/mosquitto.log
per_listener_settings true
EOF
    if [ "$services_mosquitto_anonymous" = no ]; then
      port=$auth_port
    else
      printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >>"$dir/mosquitto.conf"
    fi
    printf 'listener %s 127.0.0.1\nallow_anonymous false\npassword_file %s\n' "$auth_port" \
      "$dir/passwd" >>"$dir/mosquitto.conf"
    mosquitto -c "$dir/mosquitto.conf" -d >/dev/null 2>&1 || true
    for i in $(seq 1 100); do
      if [ -s "$dir/mosquitto.pid" ] && kill -0 "$(cat "$dir/mosquitto.pid")" 2>/dev/null &&
        grep -qs "port $auth_port" "$dir/mosquitto.log" && services_listening "$port" &&
        services_listening "$auth_port"; then
        echo "127.0.0.1:$port" >"$dir/address"
        echo "127.0.0.1:$auth_port" >"$dir/auth_address"
        return 0
      fi
      grep -qs "Address already in use" "$dir/mosquitto.log" && break
      sleep 0.05
    done
    stop_mosquitto_in "$dir"
  done
  echo "services: mosquitto did not start; its log:" >&2
  cat "$dir/mosquitto.log" >&2 2>/dev/null || true
  return 1
}

stop_mosquitto_in() { stop_pid_file "$1/mosquitto.pid"; }

# Whether something accepts connections on 127.0.0.1:port.
services_listening() {
  "$services_python" - "$1" <<'EOF'
import socket, sys
s = socket.socket()
s.settimeout(1)
try:
    s.connect(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
EOF
}

# A rabbitmq-server instance in the folder DIR, in two steps so that its start-up (about 10 s)
# overlaps other work: start_rabbitmq_in starts it, wait_rabbitmq_in waits until it serves and
# adds services_user (every right on "/"). Everything binds 127.0.0.1: the AMQP listener, the
# node's distribution port and its own epmd on a port of its own; the node has its own HOME (the
# Erlang cookie lives there, rabbitmqctl needs the same one). Writes DIR/env (the variables
# rabbitmqctl needs), DIR/address once up, and DIR/rabbitmq.pid.
start_rabbitmq_in() {
  local dir=$1 port dist_port epmd_port
  port=$(free_port)
  dist_port=$(free_port)
  epmd_port=$(free_port)
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  echo "[]." >"$dir/enabled_plugins"
  : >"$dir/rabbitmq-env.conf"
  cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp.1 = 127.0.0.1:$port
loopback_users = none
distribution.listener.interface = 127.0.0.1
log.console = false
log.file.level = warning
EOF
  cat >"$dir/env" <<EOF
export HOME='$dir/home'
export RABBITMQ_NODENAME='crv$$-$RANDOM@localhost'
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$port
export RABBITMQ_DIST_PORT=$dist_port
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=$epmd_port
export RABBITMQ_CONFIG_FILE='$dir/rabbitmq.conf'
export RABBITMQ_CONF_ENV_FILE='$dir/rabbitmq-env.conf'
export RABBITMQ_ADVANCED_CONFIG_FILE='$dir/advanced.config'
export RABBITMQ_ENABLED_PLUGINS_FILE='$dir/enabled_plugins'
export RABBITMQ_MNESIA_BASE='$dir/mnesia'
export RABBITMQ_LOG_BASE='$dir/log'
export RABBITMQ_PID_FILE='$dir/rabbitmq.pid'
EOF
  echo "$port" >"$dir/port"
  echo "$epmd_port" >"$dir/epmd_port"
  (
    . "$dir/env"
    exec /usr/lib/rabbitmq/bin/rabbitmq-server >"$dir/server.log" 2>&1 </dev/null
  ) &
  echo $! >"$dir/wrapper.pid"
}

wait_rabbitmq_in() {
  local dir=$1 port
  port=$(cat "$dir/port")
  local up="" i
  # await_startup needs the node to answer at all: until then it fails at once.
  for i in $(seq 1 120); do
    if rabbitmqctl_in "$dir" -q --timeout 120 await_startup >"$dir/ctl.log" 2>&1; then
      up=1
      break
    fi
    kill -0 "$(cat "$dir/wrapper.pid")" 2>/dev/null || break
    sleep 1
  done
  if [ -z "$up" ] || ! services_listening "$port"; then
    echo "services: rabbitmq-server did not start; its output:" >&2
    cat "$dir/server.log" "$dir/ctl.log" >&2 2>/dev/null || true
    return 1
  fi
  # The password on standard input: a command line is visible to every user of the machine.
  printf '%s' "$services_password" |
    rabbitmqctl_in "$dir" -q add_user "$services_user" >>"$dir/ctl.log" 2>&1 &&
    rabbitmqctl_in "$dir" -q set_permissions -p / "$services_user" '.*' '.*' '.*' \
      >>"$dir/ctl.log" 2>&1 || {
    echo "services: rabbitmqctl could not add the test user:" >&2
    cat "$dir/ctl.log" >&2
    return 1
  }
  echo "127.0.0.1:$port" >"$dir/address"
}

# rabbitmqctl of the instance in DIR.
rabbitmqctl_in() {
  local dir=$1
  shift
  (
    . "$dir/env"
    /usr/lib/rabbitmq/bin/rabbitmqctl "$@"
  )
}

# Stops the node by the PID it wrote (its wrapper script too), then the instance's own epmd,
# which outlives the node.
stop_rabbitmq_in() {
  local dir=$1 pid
  for f in rabbitmq.pid wrapper.pid; do
    [ -s "$dir/$f" ] || continue
    pid=$(cat "$dir/$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/$f"
  done
  if [ -s "$dir/epmd_port" ]; then
    epmd -port "$(cat "$dir/epmd_port")" -kill >/dev/null 2>&1 || true
    rm -f "$dir/epmd_port"
  fi
}

mosquitto_dir=""

# The shared mosquitto of the tests: CRV_MQTT_ADDRESS (anonymous) and CRV_MQTT_AUTH_ADDRESS
# (CRV_SERVICES_USER and CRV_SERVICES_PASSWORD).
start_mosquitto() {
  mosquitto_dir=$(mktemp -d "${TMPDIR:-/tmp}/crv-mosquitto.XXXXXX")
  start_mosquitto_in "$mosquitto_dir" || return 1
  export CRV_MQTT_ADDRESS CRV_MQTT_AUTH_ADDRESS CRV_SERVICES_USER CRV_SERVICES_PASSWORD
  CRV_MQTT_ADDRESS=$(cat "$mosquitto_dir/address")
  CRV_MQTT_AUTH_ADDRESS=$(cat "$mosquitto_dir/auth_address")
  CRV_SERVICES_USER=$services_user
  CRV_SERVICES_PASSWORD=$services_password
  echo "services: mosquitto $(cat "$mosquitto_dir/mosquitto.pid") on $CRV_MQTT_ADDRESS and $CRV_MQTT_AUTH_ADDRESS"
}

stop_mosquitto() {
  if [ -n "$mosquitto_dir" ]; then
    stop_mosquitto_in "$mosquitto_dir"
    rm -rf "$mosquitto_dir"
    mosquitto_dir=""
  fi
  unset CRV_MQTT_ADDRESS CRV_MQTT_AUTH_ADDRESS
}

rabbitmq_dir=""

# The shared rabbitmq-server of the tests: CRV_AMQP_ADDRESS, with CRV_SERVICES_USER and
# CRV_SERVICES_PASSWORD. begin_rabbitmq returns at once; start_rabbitmq waits for it (and begins
# it first when that was not done).
begin_rabbitmq() {
  rabbitmq_dir=$(mktemp -d "${TMPDIR:-/tmp}/crv-rabbitmq.XXXXXX")
  start_rabbitmq_in "$rabbitmq_dir"
}

start_rabbitmq() {
  [ -n "$rabbitmq_dir" ] || begin_rabbitmq
  wait_rabbitmq_in "$rabbitmq_dir" || return 1
  export CRV_AMQP_ADDRESS CRV_SERVICES_USER CRV_SERVICES_PASSWORD
  CRV_AMQP_ADDRESS=$(cat "$rabbitmq_dir/address")
  CRV_SERVICES_USER=$services_user
  CRV_SERVICES_PASSWORD=$services_password
  echo "services: rabbitmq-server $(cat "$rabbitmq_dir/rabbitmq.pid" 2>/dev/null) on $CRV_AMQP_ADDRESS"
}

stop_rabbitmq() {
  if [ -n "$rabbitmq_dir" ]; then
    stop_rabbitmq_in "$rabbitmq_dir"
    rm -rf "$rabbitmq_dir"
    rabbitmq_dir=""
  fi
  unset CRV_AMQP_ADDRESS
}

# begin_services starts what takes long to come up (rabbitmq-server) and returns at once;
# start_services starts the rest and waits for everything.
begin_services() {
  begin_rabbitmq
}

start_services() {
  start_redis && start_mosquitto && start_rabbitmq
}

stop_services() {
  stop_rabbitmq
  stop_mosquitto
  stop_redis
}
