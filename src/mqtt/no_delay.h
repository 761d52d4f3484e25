#pragma once

// paho has no socket option of its own, and with Nagle on a QoS 0 publish that follows another
// waits for the broker's delayed acknowledgement, up to 40 ms on Linux. After a connection is
// made, every TCP socket of the process whose peer is one of the brokers gets TCP_NODELAY.
//
//   NoDelayToward({"tcp://127.0.0.1:1883"});

#include <string>
#include <vector>

namespace crv::mqtt {

// brokers are "tcp://host:port" or "ssl://host:port"; a host is resolved here. Returns the
// sockets changed.
int NoDelayToward(const std::vector<std::string>& brokers);

}  // namespace crv::mqtt
