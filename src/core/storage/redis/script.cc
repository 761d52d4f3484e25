/*
 * Computes a script's digest once, at construction, and builds both forms of the call from the
 * same keys and arguments, so that a second attempt differs only in verb and body.
 */
#include "core/storage/redis/script.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>

#include "utils/encoding/hex.h"

namespace crv::core::storage::redis {

namespace {

std::string SHA1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    // Only a broken crypto library fails here; without the digest no script can run.
    std::abort();
  }
  std::string out;
  utils::encoding::AppendHex(out, std::span<const std::uint8_t>(digest, size));
  return out;
}

}  // namespace

// The digest is taken from the member, not from the moved-from parameter, so source_ must stay
// declared before sha1_.
Script::Script(std::string source) : source_(std::move(source)), sha1_(SHA1Hex(source_)) {}

Command Script::Build(std::string_view verb, std::string_view body,
                      std::span<const std::string_view> keys,
                      std::span<const std::string_view> args) const {
  Command c{verb, body};
  // The count tells the server where the keys end: two keys and one argument go out as verb, body,
  // 2, k1, k2, a1.
  c.Int(static_cast<std::int64_t>(keys.size()));
  for (std::string_view k : keys) c.Arg(k);
  for (std::string_view a : args) c.Arg(a);
  return c;
}

Result<Reply> Script::Run(Client& client, std::span<const std::string_view> keys,
                          std::span<const std::string_view> args) const {
  auto r = client.Do(Build("EVALSHA", sha1_, keys, args));
  // Any other error returns at once: the script may have run in part, and a second run could
  // repeat its writes.
  if (r.ok() || !r.error().message().starts_with("NOSCRIPT")) return r;
  return client.Do(Build("EVAL", source_, keys, args));
}

}  // namespace crv::core::storage::redis
