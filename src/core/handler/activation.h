#pragma once

// The end of an over-the-air join: the broker's challenge signed with the device's AppKey, and
// the join itself checked, its nonces recorded, its session keys derived and its accept signed and
// encrypted (Handler::HandleActivationChallenge and Handler::HandleActivation). Two joins of one
// device may run at once: the save of the nonces re-reads them under a watch of the device's
// hash, so one DevNonce opens one session however the joins interleave.

#include <chrono>

#include "core/handler/device/device.h"
#include "core/types/identifiers.h"

namespace crv::core::handler {

// Saves of one join that lose to a concurrent write before the join gives up.
inline constexpr int kJoinSaveAttempts = 5;
// AppNonces drawn for one join before a source that keeps repeating itself is given up on.
inline constexpr int kAppNonceDraws = 1000;

// The device a template device becomes on the first join of dev_eui: a copy with its own ID (the
// template's in lower case, "-" and the DevEUI in lower-case hex), the DevEUI, and a description
// naming the UTC time of now, like "Registered on join on 05 Mar 21 14:07".
device::Device RegisteredOnJoin(const device::Device& tmpl, const types::DevEUI& dev_eui,
                                std::chrono::system_clock::time_point now);

}  // namespace crv::core::handler
