#pragma once

// Debian's Abseil is built to check gRPC's mutexes for lock-order cycles: every lock updates one
// process-wide graph under a global lock, a third of a busy broker's time on loopback. Release
// builds of Abseil leave the check off; every program that runs gRPC calls this first thing in
// main, before any thread starts.

namespace crv::rpc::server {

void TurnOffLockOrderChecks();

}  // namespace crv::rpc::server
