#pragma once

// The HTTP/JSON layer under the account-server client: one call with its authentication, the
// redirects it may follow, the account server's error answers and its warnings.
//
// Redirects are followed by hand: only to the server's own scheme, host and port, because the
// request carries the strategy's credentials (an access key, a password, a token) and a redirect
// must not hand them to anyone else.

#include <map>
#include <string>
#include <string_view>

#include "account/auth/auth.h"
#include "log/log.h"
#include "utils/errors/result.h"
#include "utils/httpclient/httpclient.h"

namespace crv::account::util {

inline constexpr int kMaxRedirects = 5;

// The account server's error answer {"code", "error"}; its text is the message alone.
struct HTTPError {
  int code = 0;
  std::string message;
};
Error MakeError(const HTTPError& e);
// The error of an answer of status 400 or above: its body as {"code", "error"}, a zero code
// replaced by the status and an empty text by the reason phrase; a body that is no such record
// gives the status and the reason phrase.
Error ErrorOf(const utils::httpclient::Response& answer);

// What every request of one client shares: the logger of the server's warnings, the extra
// headers (never one named Authorization: credentials come from the strategy alone) and the
// time-outs.
struct Client {
  log::InterfacePtr logger;
  std::map<std::string, std::string> headers = {};
  utils::httpclient::Options options = {};
};

// One call of method at server + uri; body is JSON text, or nothing when empty. Answers the body
// of a status below 300.
Result<std::string> PerformRequestBody(const Client& client, std::string_view server,
                                       const auth::Strategy& strategy, std::string_view method,
                                       std::string_view uri, std::string_view body,
                                       int redirects_left);
Result<std::string> POST(const Client& client, std::string_view server,
                         const auth::Strategy& strategy, std::string_view uri,
                         std::string_view body);

}  // namespace crv::account::util
