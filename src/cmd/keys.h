#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "utils/errors/result.h"
#include "utils/security/key.h"

namespace crv::cmd {

// The list sorted by bytes, each run of equal entries reduced to its first.
std::vector<std::string> Uniq(std::vector<std::string> list);

// A component token signed by key: issuer, subject and type as given (type left out when
// empty), issued and valid from now, expiring valid_days after now when that is above 0.
Result<std::string> SignComponentToken(const utils::security::PrivateKey& key,
                                       const std::string& issuer, const std::string& subject,
                                       const std::string& type, std::int64_t valid_days,
                                       std::chrono::system_clock::time_point now);

}  // namespace crv::cmd
