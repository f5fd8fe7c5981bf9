// The one writer between the connections and the store. Connections hand it uploads; it stores
// them in batches (one transaction, one flush to disk for many uploads), and tells each
// connection the outcome. When the store fails, the batch goes to the spool and counts as kept;
// kept uploads are stored when the store works again, oldest first.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shop/keys.h"
#include "shop/store.h"

namespace shop {

enum class Outcome {
  kStored,    // in the database
  kKept,      // in the spool, stored later
  kRejected,  // the report names another shop's token
  kFailed,    // neither database nor spool took it: answer 503
};

struct IntakeOptions {
  std::filesystem::path spool;
  std::size_t max_batch = 512;
  // How often the key book is read again from the store (keys added or revoked by a command),
  // and how often kept uploads are retried.
  std::chrono::milliseconds refresh = std::chrono::seconds(5);
  // Told of every incident an upload opened (the live page hooks in here).
  std::function<void(std::int64_t shop_id, std::int64_t incident_id)> on_incident;
};

class Writer {
 public:
  // Starts the writer's thread. The key book is filled from the store before this returns.
  static Result<std::unique_ptr<Writer>> Start(std::unique_ptr<Store> store, KeyBook& keys,
                                               IntakeOptions options);
  virtual ~Writer() = default;
  // Thread-safe. `done` runs on the writer's thread once the intake is stored, kept or failed.
  virtual void Submit(Intake intake, std::function<void(Outcome)> done) = 0;
  // Stores what is queued, then stops the thread.
  virtual void Stop() = 0;
};

}  // namespace shop
