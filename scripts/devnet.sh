#!/usr/bin/env bash
# A whole network on loopback: redis-server, mosquitto and rabbitmq-server, then discovery,
# networkserver, broker, router and handler, each with its keys, certificate and token, all
# listening on 127.0.0.1 only. ./run.sh, the end-to-end test and the benchmark all start it here.
#
#   scripts/devnet.sh [--dir DIR] [--crv PATH] [--tools DIR] [up]   # up until SIGINT or SIGTERM
#   scripts/devnet.sh --dir DIR stop|start redis|handler|...         # one part, for fault tests
#                                                          # (start leaves a running one alone)
#
# --watch PID: everything stops once that process is gone (a test that was killed).
# --handler-optional: a handler that does not start leaves the rest up, and DIR/env says so
# (CRV_DEVNET_HANDLER_FAILED=1), for tests of the parts before it.
# --routers N: N routers (router, router-2 ... router-N, each with its own ID, keys and ports;
# DIR/env lists them all in CRV_DEVNET_ROUTER_ADDRESSES and CRV_DEVNET_ROUTER_CERTS). The broker
# takes at most 1000 uplinks per second from each router, so load beyond that needs more of them.
#
# Without --crv it installs what is missing and makes the release build (scripts/build-release,
# reused when nothing changed) with the tools. DIR (default .run) is emptied and filled with one
# folder per part: its configuration (0600; no secret is ever on a command line), keys, log and
# pid file. DIR/env lists addresses and files once every part answers; it is the sign of
# readiness. Every stop goes by the PIDs written there, never by name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/.run
crv=""
tools=""
watch=""
handler_optional=""
routers=1
while [ $# -gt 0 ]; do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --crv) crv=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --watch) watch=$2; shift 2 ;;
    --handler-optional) handler_optional=1; shift ;;
    --routers) routers=$2; shift 2 ;;
    *) break ;;
  esac
done
action=${1:-up}
part=${2:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

source "$root/scripts/services.sh"

components=(discovery networkserver broker router handler)
# The routers beyond the first, started after it.
extra_routers=()
for ((i = 2; i <= routers; i++)); do extra_routers+=("router-$i"); done

# The command of a part: router-2 is a router.
kind_of() { echo "${1%%-*}"; }

say() { echo "devnet: $*" >&2; }

# A random secret of letters and digits.
secret() { "$services_python" -c 'import secrets; print(secrets.token_hex(16))'; }

# What is stored for later runs of this script and for the tests: KEY=VALUE lines.
setting() { grep -m1 "^$1=" "$dir/settings" | cut -d= -f2-; }
remember() { echo "$1=$2" >>"$dir/settings"; }

pid_alive() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# The operator commands, on a configuration file of their own (every command needs one).
op() { "$crv" --config "$dir/operator.yml" --no-cli-logs --log-file "$dir/operator.log" "$@"; }

# The token that `authorize` prints between two empty lines.
token_of() { sed -n '/^$/{n;p;q}'; }

port_of() { echo "${1##*:}"; }

# Waits until the component's /healthz says it is healthy, or its process ended.
await_healthy() {
  local c=$1 port i
  port=$(setting "$c.health-port")
  for i in $(seq 1 1200); do
    if ! pid_alive "$dir/$c/crv.pid"; then
      say "$c ended during its start-up; the end of its log:"
      tail -n 20 "$dir/$c/crv.log" >&2 || true
      return 1
    fi
    if "$services_python" - "$port" <<'EOF'; then
import sys, urllib.request
try:
    with urllib.request.urlopen("http://127.0.0.1:%s/healthz" % sys.argv[1], timeout=2) as r:
        sys.exit(0 if r.status == 200 else 1)
except Exception:
    sys.exit(1)
EOF
      return 0
    fi
    sleep 0.1
  done
  say "$c did not become healthy"
  return 1
}

# Waits until discovery lists the component c: it lists only what its connectivity check has
# reached, and that check runs once a minute.
await_listed() {
  local c=$1 i
  for i in $(seq 1 1500); do
    if "$services_python" - "$(setting discovery.http-port)" "$c" "$(setting "$c.id")" <<'EOF'; then
import json, sys, urllib.request
port, service, id = sys.argv[1:4]
try:
    with urllib.request.urlopen("http://127.0.0.1:%s/announcements/%s" % (port, service),
                                timeout=2) as r:
        listed = json.load(r).get("services", [])
except Exception:
    sys.exit(1)
sys.exit(0 if any(a.get("id") == id for a in listed) else 1)
EOF
      return 0
    fi
    pid_alive "$dir/discovery/crv.pid" || return 1
    sleep 0.2
  done
  say "discovery did not list $c"
  return 1
}

start_component() {
  local c=$1
  "$crv" "$(kind_of "$c")" --config "$dir/$c/config.yml" --no-cli-logs --log-file "$dir/$c/crv.log" \
    >>"$dir/$c/stdout.log" 2>&1 </dev/null &
  echo $! >"$dir/$c/crv.pid"
  await_healthy "$c"
}

stop_component() {
  local c=$1 pid
  pid_alive "$dir/$c/crv.pid" || { rm -f "$dir/$c/crv.pid"; return 0; }
  pid=$(cat "$dir/$c/crv.pid")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/$c/crv.pid"
}

stop_all() {
  local c i
  for c in "${extra_routers[@]}"; do stop_component "$c"; done
  for ((i = ${#components[@]} - 1; i >= 0; i--)); do
    stop_component "${components[$i]}"
  done
  stop_rabbitmq_in "$dir/rabbitmq" 2>/dev/null || true
  stop_mosquitto_in "$dir/mosquitto" 2>/dev/null || true
  stop_redis_in "$dir/redis" 2>/dev/null || true
}

running() {
  local f
  for f in "$dir"/*/crv.pid "$dir"/redis/redis.pid "$dir"/mosquitto/mosquitto.pid \
    "$dir"/rabbitmq/rabbitmq.pid; do
    pid_alive "$f" && return 0
  done
  return 1
}

build() {
  if [ -z "$crv" ]; then
    "$root/scripts/install-deps"
    say "building (scripts/build-release; a second run reuses the tree)"
    mkdir -p "$root/build-release"
    local log=$root/build-release/devnet-build.log
    if ! (cd "$root" && scripts/build-release build-release >"$log" 2>&1 &&
      cmake --build build-release --target devgateway devtoken >>"$log" 2>&1); then
      cat "$log" >&2
      return 1
    fi
    crv=$root/build-release/src/cmd/crv
    tools=$root/build-release/tools
  fi
  crv=$(cd "$(dirname "$crv")" && pwd)/$(basename "$crv")
  [ -z "$tools" ] || tools=$(cd "$tools" && pwd)
}

# The configuration of component c: what every component shares, then its own lines.
write_config() {
  local c=$1
  shift
  (
    umask 077
    {
      echo "id: $(setting "$c.id")"
      echo "key-dir: $dir/$c"
      echo "discovery-address: localhost:$(setting discovery.server-port)"
      [ ! -s "$dir/$c/auth-token" ] || echo "auth-token: $(cat "$dir/$c/auth-token")"
      echo "health-port: $(setting "$c.health-port")"
      echo "health-host: 127.0.0.1"
      echo "auth-servers:"
      echo "  local: file://$dir/account/server.pub"
      echo "$(kind_of "$c"):"
      echo "  server-address: 127.0.0.1"
      [ "$c" = discovery ] || echo "  server-address-announce: 127.0.0.1"
      echo "  server-port: $(setting "$c.server-port")"
      for line in "$@"; do echo "  $line"; done
    } >"$dir/$c/config.yml"
  )
}

prepare() {
  local c
  rm -rf "${dir:?}"/*
  mkdir -p "$dir/account" "$dir/redis" "$dir/mosquitto" "$dir/rabbitmq" "$dir/tokens"
  chmod 700 "$dir"
  : >"$dir/settings"
  (umask 077 && printf 'key-dir: %s\n' "$dir/account" >"$dir/operator.yml")
  for c in "${components[@]}" "${extra_routers[@]}"; do
    mkdir -p "$dir/$c"
    remember "$c.server-port" "$(free_port)"
    remember "$c.health-port" "$(free_port)"
  done
  remember discovery.http-port "$(free_port)"
  remember handler.http-port "$(free_port)"
  # Not "dev": discovery refuses that ID.
  remember discovery.id devnet-discovery
  remember networkserver.id devnet-networkserver
  remember broker.id devnet-broker
  remember router.id devnet-router
  remember handler.id devnet-handler
  for c in "${extra_routers[@]}"; do remember "$c.id" "devnet-$c"; done
  remember gateway.ids "devnet-gw-1,devnet-gw-2,devnet-gw-3"
  remember app.id devnet-app
  remember mqtt.user devnet
  remember amqp.user devnet
  remember crv "$crv"
  (
    umask 077
    secret >"$dir/redis/password"
    secret >"$dir/mosquitto/password"
    secret >"$dir/rabbitmq/password"
  )
}

make_keys() {
  local c gw

  # The account server's stand-in: a key whose public half every component trusts as "local".
  op discovery gen-keypair --key-dir "$dir/account" >/dev/null
  for c in "${components[@]}" "${extra_routers[@]}"; do
    op "$(kind_of "$c")" gen-keypair --key-dir "$dir/$c" >/dev/null
    if [ "$c" = discovery ]; then
      op discovery gen-cert --key-dir "$dir/$c" --id "$(setting discovery.id)" localhost 127.0.0.1 \
        >/dev/null
    else
      op "$(kind_of "$c")" gen-cert --key-dir "$dir/$c" --id "$(setting "$c.id")" 127.0.0.1 \
        >/dev/null
    fi
  done
  for c in "${components[@]}" "${extra_routers[@]}"; do
    cp "$dir/discovery/server.cert" "$dir/$c/ca.cert"
  done
  for c in router broker handler "${extra_routers[@]}"; do
    (umask 077 && op discovery authorize "$(kind_of "$c")" "$(setting "$c.id")" --key-dir "$dir/account" |
      token_of >"$dir/$c/auth-token")
  done
  for gw in $(setting gateway.ids | tr , ' '); do
    (umask 077 && op discovery authorize gateway "$gw" --key-dir "$dir/account" |
      token_of >"$dir/tokens/$gw.token")
  done
  (umask 077 && op networkserver authorize "$(setting broker.id)" --key-dir "$dir/networkserver" \
    --id "$(setting networkserver.id)" | token_of >"$dir/broker/networkserver-token")
  if [ -n "$tools" ] && [ -x "$tools/devtoken/devtoken" ]; then
    (umask 077 && "$tools/devtoken/devtoken" --key-dir "$dir/account" --issuer local \
      --app "$(setting app.id)" >"$dir/tokens/app.token")
  fi
}

start_services() {
  # Announcements and devices outlive a restart of the server, as in production.
  touch "$dir/redis/persist"
  start_redis_in "$dir/redis" "$(setting redis.port 2>/dev/null || true)"
  remember redis.port "$(cat "$dir/redis/port")"
  services_user=$(setting mqtt.user)
  services_password=$(cat "$dir/mosquitto/password")
  services_mosquitto_anonymous=no
  start_mosquitto_in "$dir/mosquitto"
  services_user=$(setting amqp.user)
  services_password=$(cat "$dir/rabbitmq/password")
  wait_rabbitmq_in "$dir/rabbitmq"
  # The broker's built-in guest account goes: only the generated user may connect.
  rabbitmqctl_in "$dir/rabbitmq" -q delete_user guest >>"$dir/rabbitmq/ctl.log" 2>&1 || true
  # mosquitto_sub and mosquitto_pub read their options from these files: the password stays off command lines.
  (
    umask 077
    mkdir -p "$dir/mqtt-client"
    printf -- '-h 127.0.0.1\n-p %s\n-u %s\n-P %s\n' "$(port_of "$(cat "$dir/mosquitto/address")")" \
      "$(setting mqtt.user)" "$(cat "$dir/mosquitto/password")" >"$dir/mqtt-client/mosquitto_sub"
    cp "$dir/mqtt-client/mosquitto_sub" "$dir/mqtt-client/mosquitto_pub"
  )
}

configure() {
  local redis
  redis=$(cat "$dir/redis/address")
  write_config discovery "redis-address: $redis" "redis-password: $(cat "$dir/redis/password")" \
    "http-address: 127.0.0.1" "http-port: $(setting discovery.http-port)" \
    "master-auth-servers: [local]" "cache: true"
  write_config networkserver "redis-address: $redis" \
    "redis-password: $(cat "$dir/redis/password")" \
    "prefixes:" "    \"26000000/20\": otaa,abp,world,local,private,testing"
  write_config broker "networkserver-address: 127.0.0.1:$(setting networkserver.server-port)" \
    "networkserver-cert: $dir/networkserver/server.cert" \
    "networkserver-token: $(cat "$dir/broker/networkserver-token")"
  write_config router
  for c in "${extra_routers[@]}"; do write_config "$c"; done
  write_config handler "redis-address: $redis" "redis-password: $(cat "$dir/redis/password")" \
    "broker-id: $(setting broker.id)" \
    "http-address: 127.0.0.1" "http-port: $(setting handler.http-port)" \
    "mqtt-address: $(cat "$dir/mosquitto/address")" "mqtt-username: $(setting mqtt.user)" \
    "mqtt-password: $(cat "$dir/mosquitto/password")" \
    "amqp-address: $(cat "$dir/rabbitmq/address")" "amqp-username: $(setting amqp.user)" \
    "amqp-password: $(cat "$dir/rabbitmq/password")"
}

write_env() {
  local c
  {
    for c in "${components[@]}"; do
      echo "CRV_DEVNET_${c^^}_ADDRESS=127.0.0.1:$(setting "$c.server-port")"
      echo "CRV_DEVNET_${c^^}_HEALTH=127.0.0.1:$(setting "$c.health-port")"
      echo "CRV_DEVNET_${c^^}_PID=$(cat "$dir/$c/crv.pid" 2>/dev/null || true)"
      echo "CRV_DEVNET_${c^^}_ID=$(setting "$c.id")"
      echo "CRV_DEVNET_${c^^}_CERT=$dir/$c/server.cert"
      echo "CRV_DEVNET_${c^^}_LOG=$dir/$c/crv.log"
    done
    [ ! -e "$dir/handler/failed" ] || echo "CRV_DEVNET_HANDLER_FAILED=1"
    echo "CRV_DEVNET_DISCOVERY_HTTP=127.0.0.1:$(setting discovery.http-port)"
    echo "CRV_DEVNET_HANDLER_HTTP=127.0.0.1:$(setting handler.http-port)"
    echo "CRV_DEVNET_REDIS_ADDRESS=$(cat "$dir/redis/address")"
    echo "CRV_DEVNET_REDIS_PASSWORD_FILE=$dir/redis/password"
    echo "CRV_DEVNET_MQTT_ADDRESS=$(cat "$dir/mosquitto/address")"
    echo "CRV_DEVNET_MQTT_USER=$(setting mqtt.user)"
    echo "CRV_DEVNET_MQTT_PASSWORD_FILE=$dir/mosquitto/password"
    echo "CRV_DEVNET_MQTT_CLIENT_CONFIG=$dir/mqtt-client"
    echo "CRV_DEVNET_AMQP_ADDRESS=$(cat "$dir/rabbitmq/address")"
    echo "CRV_DEVNET_AMQP_USER=$(setting amqp.user)"
    echo "CRV_DEVNET_AMQP_PASSWORD_FILE=$dir/rabbitmq/password"
    echo "CRV_DEVNET_ACCOUNT_KEY=$dir/account/server.key"
    local addresses="" certs=""
    for c in router "${extra_routers[@]}"; do
      addresses+="${addresses:+,}127.0.0.1:$(setting "$c.server-port")"
      certs+="${certs:+,}$dir/$c/server.cert"
    done
    echo "CRV_DEVNET_ROUTER_ADDRESSES=$addresses"
    echo "CRV_DEVNET_ROUTER_CERTS=$certs"
    echo "CRV_DEVNET_GATEWAYS=$(setting gateway.ids)"
    echo "CRV_DEVNET_GATEWAY_TOKENS=$dir/tokens"
    echo "CRV_DEVNET_APP_ID=$(setting app.id)"
    echo "CRV_DEVNET_APP_TOKEN_FILE=$dir/tokens/app.token"
  } >"$dir/env.tmp"
  mv "$dir/env.tmp" "$dir/env"
}

print_summary() {
  local gw
  gw=$(setting gateway.ids | cut -d, -f1)
  if [ -e "$dir/handler/failed" ]; then
    say "the handler did not start (its log: $dir/handler/crv.log); the rest is up"
  fi
  cat <<EOF

A network on loopback is up. Its files are in $dir:
  discovery      127.0.0.1:$(setting discovery.server-port) (HTTP 127.0.0.1:$(setting discovery.http-port))
  networkserver  127.0.0.1:$(setting networkserver.server-port)
  broker         127.0.0.1:$(setting broker.server-port)   prefixes 26000000/20, 49BE7DF1/32
  router         127.0.0.1:$(setting router.server-port)
  handler        127.0.0.1:$(setting handler.server-port) (HTTP 127.0.0.1:$(setting handler.http-port))
  redis          $(cat "$dir/redis/address")   password in $dir/redis/password
  mosquitto      $(cat "$dir/mosquitto/address")   user $(setting mqtt.user), password in $dir/mosquitto/password
  rabbitmq       $(cat "$dir/rabbitmq/address")   user $(setting amqp.user), password in $dir/rabbitmq/password
  certificates   $dir/<component>/server.cert (discovery's is every component's ca.cert)
  tokens         gateways: $dir/tokens/<gateway>.token; application $(setting app.id): $dir/tokens/app.token
  logs           $dir/<component>/crv.log

Watch the application's MQTT messages (its options file holds the password):
  XDG_CONFIG_HOME=$dir/mqtt-client mosquitto_sub -t '#' -v

Send a test uplink from gateway $gw (creates the application and an ABP device first):
  ${tools:-build-release/tools}/devgateway/devgateway --devnet $dir --setup --uplink 40F17DBE4900020001954378762B11FF0D

Ctrl-C stops everything.
EOF
}

case $action in
  up)
    build
    if running; then
      say "a network already runs from $dir; stop it first"
      exit 1
    fi
    trap 'stop_all' EXIT
    trap 'say "stopping"; exit 0' INT TERM
    say "preparing keys, certificates and tokens in $dir"
    prepare
    # rabbitmq-server takes about 10 s: it starts first and is awaited after the keys.
    start_rabbitmq_in "$dir/rabbitmq"
    make_keys
    start_services
    configure
    for c in "${components[@]}"; do
      # The handler links to its broker at its start: the broker must be listed by then.
      if [ "$c" = handler ]; then
        say "waiting for discovery to list the broker (its connectivity check runs once a minute)"
        await_listed broker
      fi
      say "starting $c"
      if [ "$c" = handler ] && [ -n "$handler_optional" ]; then
        start_component handler || { touch "$dir/handler/stopped" "$dir/handler/failed"; }
      else
        start_component "$c"
      fi
      if [ "$c" = router ]; then
        for r in "${extra_routers[@]}"; do
          say "starting $r"
          start_component "$r"
        done
      fi
    done
    if [ ! -e "$dir/handler/failed" ]; then
      say "waiting for discovery to list the handler, to which the broker sends uplinks"
      await_listed handler
    fi
    # 49BE7DF1/32: the address of ABP devices that are not the network server's own.
    "$crv" broker register-prefix 26000000/20 49BE7DF1/32 --config "$dir/broker/config.yml" \
      --no-cli-logs --log-file "$dir/broker/register-prefix.log" >/dev/null || {
      say "could not register the broker's prefixes; its log:"
      cat "$dir/broker/register-prefix.log" >&2
      exit 1
    }
    write_env
    print_summary
    # Until a signal, the watched process's end, or a component's own end.
    while true; do
      if [ -n "$watch" ] && ! kill -0 "$watch" 2>/dev/null; then
        say "process $watch is gone"
        exit 0
      fi
      for c in "${components[@]}" "${extra_routers[@]}"; do
        if [ -s "$dir/$c/crv.pid" ] && ! pid_alive "$dir/$c/crv.pid" && [ ! -e "$dir/$c/stopped" ]; then
          say "$c ended; the end of its log:"
          tail -n 20 "$dir/$c/crv.log" >&2 || true
          exit 1
        fi
      done
      sleep 0.5 &
      wait $! || true
    done
    ;;
  stop | start)
    [ -n "$part" ] || { say "which part?"; exit 2; }
    case $part in
      redis)
        if [ "$action" = stop ]; then stop_redis_in "$dir/redis"; else start_redis_in "$dir/redis" "$(cat "$dir/redis/port")"; fi
        ;;
      discovery | networkserver | broker | router | router-* | handler)
        crv=$(grep -m1 '^crv=' "$dir/settings" | cut -d= -f2-)
        if [ "$action" = stop ]; then
          touch "$dir/$part/stopped"
          stop_component "$part"
        else
          # A second one would fail on the port, and its PID would replace the running one's.
          if pid_alive "$dir/$part/crv.pid"; then
            say "$part already runs (PID $(cat "$dir/$part/crv.pid"))"
            exit 0
          fi
          start_component "$part"
          rm -f "$dir/$part/stopped"
          sed -i "s/^CRV_DEVNET_${part^^}_PID=.*/CRV_DEVNET_${part^^}_PID=$(cat "$dir/$part/crv.pid")/" "$dir/env"
        fi
        ;;
      *) say "unknown part $part"; exit 2 ;;
    esac
    ;;
  *)
    say "unknown action $action"
    exit 2
    ;;
esac
