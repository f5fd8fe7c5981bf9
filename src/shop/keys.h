// The shops' API keys and the technicians' passwords. A key is 256 random bits, written
// "tsk_" + 64 hexadecimal digits; the server stores only its hash (BLAKE2b-256, enough for a key
// of that strength), so a copy of the database opens no shop. Passwords are hashed with
// Argon2id. All randomness and hashing come from libsodium.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace shop {

struct ApiKey;
struct Shop;

// Starts libsodium; false when it cannot (no randomness source). Call once before the rest.
bool StartCrypto();

std::string NewApiKey();
// The shop's token: "SHOP-" + 12 upper-case letters and digits.
std::string NewTokenId();
// The stored form of a key: 64 hexadecimal digits.
std::string KeyHash(std::string_view key);

Result<std::string> HashPassword(std::string_view password);
bool PasswordMatches(std::string_view password, std::string_view stored_hash);

// The active keys by hash, for the connections' check before a body is read. Filled by the
// writer; read by every connection.
class KeyBook {
 public:
  void Replace(const std::vector<ApiKey>& active, const std::vector<Shop>& shops);
  // The shop of the key, if it is active.
  std::optional<std::int64_t> ShopOf(std::string_view key) const;
  // Whether a report's TokenId may come with this shop's key: the shop's own token, or empty
  // (an agent enabled by the ticket settings alone sends none).
  bool TokenBelongs(std::int64_t shop_id, std::string_view token_id) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::int64_t> shop_by_hash_;
  std::unordered_map<std::int64_t, std::string> token_by_shop_;
};

}  // namespace shop
