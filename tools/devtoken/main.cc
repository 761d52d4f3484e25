// A user token for one application, signed by a local account server's key: what the handler's
// application manager asks of a developer on a network of their own.
//
//   devtoken --key-dir .run/account --app devnet-app [--issuer local] [--user dev] [--hours 24]

#include <chrono>
#include <iostream>
#include <map>
#include <string>

#include "account/claims/claims.h"
#include "core/types/app_messages.h"
#include "utils/security/keys.h"

namespace claims = crv::account::claims;

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--issuer", "local"}, {"--user", "dev"},
                                          {"--hours", "24"}};
  // Arguments are read as option and value pairs that overwrite the defaults above; the bound
  // keeps argv[i + 1] inside the array.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  // The program name plus complete pairs makes argc odd: two options with values give 5. An even
  // argc means an option without its value.
  if (argc % 2 == 0 || !args.count("--key-dir") || !args.count("--app")) {
    std::cerr << "usage: devtoken --key-dir DIR --app APP_ID [--issuer local] [--user dev] "
                 "[--hours 24]\n";
    return 2;
  }
  auto key = crv::utils::security::LoadKeypair(args["--key-dir"]);
  if (!key.ok()) {
    std::cerr << "devtoken: " << key.error().message() << "\n";
    return 1;
  }
  long hours = 0;
  try {
    hours = std::stol(args["--hours"]);
  } catch (const std::exception&) {
    // std::stol throws both for text that is no number and for one out of range; -1 sends either
    // to the message below.
    hours = -1;
  }
  if (hours <= 0) {
    std::cerr << "devtoken: --hours must be a positive number\n";
    return 2;
  }
  const std::string& app = args["--app"];
  claims::Claims c;
  c.Issuer = args["--issuer"];
  c.Subject = args["--user"];
  c.Username = args["--user"];
  c.Type = "user";
  c.Scope = {"apps:" + app};
  c.Apps[app] = {{std::string(crv::core::types::kAppSettingsRight)},
                 {std::string(crv::core::types::kAppDevicesRight)},
                 {std::string(crv::core::types::kAppDeleteRight)}};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  c.IssuedAt = now;
  // Valid from the moment of issue. All three times are in seconds since the epoch, so the default
  // of 24 hours expires at now + 86400.
  c.NotBefore = now;
  c.ExpiresAt = now + hours * 3600;
  // ES256 is ECDSA on the P-256 curve, so the loaded key has to be of that kind.
  auto token = claims::Sign(crv::utils::security::JWSAlgorithm::kES256, claims::ToJSON(c), *key);
  if (!token.ok()) {
    std::cerr << "devtoken: " << token.error().message() << "\n";
    return 1;
  }
  // The token alone goes to standard output and messages go to standard error, so a shell can
  // capture it directly.
  std::cout << *token << "\n";
  return 0;
}
