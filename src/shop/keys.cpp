/*
 * Makes and checks the secrets of shops and technicians, and keeps the in-memory book that tells
 * which shop a key belongs to. Keys are hashed the same way when looked up as when stored, so
 * KeyBook finds a shop by hash alone. The book's two maps share one mutex: Replace swaps both
 * under an exclusive lock, while lookups share it. StartCrypto has to succeed before the other
 * functions are used.
 */
#include "shop/keys.h"

#include <sodium.h>

#include <array>
#include <mutex>

#include "shop/report.h"
#include "shop/store.h"

namespace shop {
namespace {

// Argon2id at 19 MiB and two passes: the cost recommended for interactive logins that keeps a
// burst of logins within the server's memory (libsodium's "interactive" preset takes 64 MiB).
constexpr unsigned long long kPasswordPasses = 2;
// In bytes, as libsodium expects: 19 * 1024 * 1024 = 19,922,944.
constexpr std::size_t kPasswordMemory = std::size_t{19} * 1024 * 1024;

std::string HexOf(const unsigned char* bytes, std::size_t size) {
  // sodium_bin2hex also writes a terminating zero, so 32 bytes need 65 characters; pop_back then
  // leaves the 64 digits.
  std::string text(size * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text;
}

}  // namespace

// sodium_init returns 1 when the library was already started, which counts as success too.
bool StartCrypto() { return sodium_init() >= 0; }

std::string NewApiKey() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return "tsk_" + HexOf(bytes.data(), bytes.size());
}

std::string NewTokenId() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string token = "SHOP-";
  // sizeof counts the terminating zero, so 37 - 1 = 36 characters to draw from;
  // randombytes_uniform picks among them without bias.
  for (int i = 0; i < 12; ++i) token += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return token;
}

std::string KeyHash(std::string_view key) {
  std::array<unsigned char, 32> hash{};
  // No secret and no salt go in: the same key must give the same hash each time, or ShopOf could
  // not look it up.
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  return HexOf(hash.data(), hash.size());
}

Result<std::string> HashPassword(std::string_view password) {
  std::array<char, crypto_pwhash_STRBYTES> stored{};
  if (crypto_pwhash_str_alg(stored.data(), password.data(), password.size(), kPasswordPasses,
                            kPasswordMemory, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail<std::string>("the password could not be hashed (out of memory)");
  }
  // The stored text carries its own salt and cost, so PasswordMatches needs no constants from
  // here, and hashes made at an earlier cost still verify after these change.
  return Ok(std::string(stored.data()));
}

bool PasswordMatches(std::string_view password, std::string_view stored_hash) {
  const std::string stored(stored_hash);  // libsodium reads a terminated string
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

void KeyBook::Replace(const std::vector<ApiKey>& active, const std::vector<Shop>& shops) {
  // Both maps are built before the lock is taken, so lookups do not wait for the copying.
  std::unordered_map<std::string, std::int64_t> by_hash;
  for (const ApiKey& key : active) by_hash.emplace(key.hash, key.shop_id);
  std::unordered_map<std::int64_t, std::string> tokens;
  for (const Shop& shop : shops) tokens.emplace(shop.id, shop.token_id);
  const std::unique_lock lock(mutex_);
  shop_by_hash_ = std::move(by_hash);
  token_by_shop_ = std::move(tokens);
}

std::optional<std::int64_t> KeyBook::ShopOf(std::string_view key) const {
  // Looked up by hash: the map holds no key, and comparing hashes leaks nothing of one.
  const std::string hash = KeyHash(key);
  const std::shared_lock lock(mutex_);
  const auto found = shop_by_hash_.find(hash);
  if (found == shop_by_hash_.end()) return std::nullopt;
  return found->second;
}

bool KeyBook::TokenBelongs(std::int64_t shop_id, std::string_view token_id) const {
  // An empty token passes before the shop is looked up; a token that is not empty needs a shop in
  // the book and an exact match.
  if (token_id.empty()) return true;
  const std::shared_lock lock(mutex_);
  const auto found = token_by_shop_.find(shop_id);
  return found != token_by_shop_.end() && found->second == token_id;
}

}  // namespace shop
