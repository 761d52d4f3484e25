#!/usr/bin/env bash
# A whole network on this machine's loopback: the five components with Redis, MQTT and AMQP,
# their keys, certificates and tokens in .run/. It prints the addresses and a command that sends
# a test uplink; Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")"
exec scripts/devnet.sh --dir .run up
