#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/result.h"

namespace crv::utils::security {

// Writes "server.cert" (0644) into dir: a self-signed CA certificate for the key pair of dir,
// valid for 365 days from now, for server and client authentication. Hosts that are IP addresses
// go into the IP names, every other host into the DNS names.
Status GenerateCert(std::string_view dir, std::string_view common_name,
                    const std::vector<std::string>& hosts);
Status GenerateCert(std::string_view dir, std::string_view common_name,
                    const std::vector<std::string>& hosts,
                    std::chrono::system_clock::time_point now);

// The bytes of dir's "server.cert".
Result<std::string> LoadCert(std::string_view dir);

}  // namespace crv::utils::security
