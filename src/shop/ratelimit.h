// Rate limits per key and per Mac: token buckets that refill at a steady rate up to a burst.
// Time is passed in, so decisions are tested without waiting. Buckets idle long enough to be full
// again are dropped, so memory follows the senders of the last minutes, not every Mac ever seen.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace shop {

struct RateLimit {
  double per_second = 1;
  double burst = 10;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(RateLimit limit) : limit_(limit) {}

  // Takes one token from the bucket of `key`; false when it is empty. Thread-safe.
  bool Take(std::string_view key, Clock::time_point now);

  std::size_t Buckets() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated{};
  };
  void DropIdle(Clock::time_point now);

  RateLimit limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point last_sweep_{};
};

// The server's limits (the defaults leave room for a burst of events from one Mac: a lockup, a
// panic, tools killed).
struct Limits {
  RateLimit per_key{1000, 5000};  // every Mac of a shop shares the shop's key
  RateLimit per_mac{1, 30};
};

}  // namespace shop
