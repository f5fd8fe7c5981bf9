/*
 * Decides whether a sender may go on, by keeping a bucket of tokens for each key. Take sweeps idle
 * buckets, refills the key's own for the time passed, then tries to spend a token, all under one
 * lock.
 */
#include "shop/ratelimit.h"

#include <algorithm>

namespace shop {
namespace {

// How often idle buckets are looked for.
constexpr std::chrono::seconds kSweepEvery{30};

}  // namespace

bool RateLimiter::Take(std::string_view key, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  DropIdle(now);
  auto [it, added] = buckets_.try_emplace(std::string(key));
  Bucket& bucket = it->second;
  if (added) {
    bucket.tokens = limit_.burst;
  } else if (now > bucket.updated) {
    // At 1 per second, an empty bucket holds 2.5 tokens after 2.5 seconds: two requests pass and
    // the half is kept.
    const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(limit_.burst, bucket.tokens + seconds * limit_.per_second);
  }
  // A caller may bring a time older than the last one; moving back would credit the same seconds
  // twice.
  bucket.updated = std::max(bucket.updated, now);
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

std::size_t RateLimiter::Buckets() const {
  const std::lock_guard lock(mutex_);
  return buckets_.size();
}

void RateLimiter::DropIdle(Clock::time_point now) {
  if (now - last_sweep_ < kSweepEvery) return;
  last_sweep_ = now;
  // A bucket that has refilled completely is the same as no bucket.
  const auto full_after = std::chrono::duration<double>(limit_.burst / limit_.per_second);
  // With a burst of 30 at 1 per second, a bucket goes after 30 idle seconds; a new one starts
  // full, so the sender notices nothing.
  std::erase_if(buckets_, [&](const auto& entry) {
    return std::chrono::duration<double>(now - entry.second.updated) >= full_after;
  });
}

}  // namespace shop
