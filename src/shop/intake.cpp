#include "shop/intake.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/escape.h"
#include "shop/spool.h"

namespace shop {
namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  Intake intake;
  std::function<void(Outcome)> done;
};

// Operators read the server's standard error; the connections only see statuses. A store's
// error may quote a value an agent sent: it is shown on one line, its controls escaped.
void Log(const std::string& text) {
  std::cerr << "trellax-shop: " << escape::ForLine(text) << "\n";
}

Error Reload(Store& store, KeyBook& keys) {
  Result<std::vector<ApiKey>> active = store.ActiveKeys();
  if (!active.ok()) return "reading the keys: " + *active.error;
  Result<std::vector<Shop>> shops = store.Shops();
  if (!shops.ok()) return "reading the shops: " + *shops.error;
  keys.Replace(active.value, shops.value);
  return std::nullopt;
}

class ThreadWriter final : public Writer {
 public:
  ThreadWriter(std::unique_ptr<Store> store, KeyBook& keys, IntakeOptions options)
      : store_(std::move(store)), keys_(keys), options_(std::move(options)) {
    if (options_.max_batch == 0) options_.max_batch = 1;
    // Whatever an earlier run kept is retried at once.
    spooled_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  ~ThreadWriter() override { Stop(); }
  ThreadWriter(const ThreadWriter&) = delete;
  ThreadWriter& operator=(const ThreadWriter&) = delete;

  void Submit(Intake intake, std::function<void(Outcome)> done) override {
    {
      const std::lock_guard lock(mutex_);
      if (!stopping_) {
        queue_.push_back({std::move(intake), std::move(done)});
        wake_.notify_one();
        return;
      }
    }
    // Too late to be stored: the server is going down.
    done(Outcome::kFailed);
  }

  void Stop() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    Clock::time_point next_refresh = Clock::now();
    for (;;) {
      std::vector<Pending> batch;
      bool refresh = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, next_refresh, [&] { return stopping_ || !queue_.empty(); });
        refresh = Clock::now() >= next_refresh;
        if (stopping_ && queue_.empty()) return;
        while (!queue_.empty() && batch.size() < options_.max_batch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      if (refresh) {
        Refresh();
        next_refresh = Clock::now() + options_.refresh;
      }
      if (!batch.empty()) Process(batch);
    }
  }

  void Refresh() {
    if (Error error = Reload(*store_, keys_)) Log("the key book was not reloaded: " + *error);
    // Also when this thread kept nothing: a connection keeps an upload itself when this thread
    // does not answer in time.
    RetrySpool();
  }

  // Stores kept uploads, oldest first, a batch at a time, until the spool is empty or the store
  // fails again.
  void RetrySpool() {
    for (;;) {
      Kept kept = Load(options_.spool, options_.max_batch);
      for (const std::string& error : kept.errors) Log("spool: " + error);
      if (kept.entries.empty()) {
        // A folder that could not be read is tried again at the next refresh.
        spooled_ = !kept.errors.empty();
        return;
      }
      std::vector<Intake> intakes;
      intakes.reserve(kept.entries.size());
      for (const SpoolEntry& entry : kept.entries) intakes.push_back(entry.intake);
      Result<std::vector<Stored>> stored = store_->Ingest(intakes);
      if (!stored.ok()) {
        if (!StoreOneByOne(kept.entries, *stored.error)) return;
        continue;
      }
      store_works_ = true;
      Announce(intakes, stored.value);
      if (Error error = Forget(kept.entries)) {
        // Stored twice later is harmless: the receipts make the second time a duplicate.
        Log("spool: " + *error);
        return;
      }
    }
  }

  // A kept batch the store refused: one upload the store can never take must not hold back the
  // others behind it. Each is tried alone; while the store takes others, one it refuses alone is
  // set aside for a person to look at (never deleted). Returns false when the store seems down
  // (it took none), so the batch waits for the next try.
  bool StoreOneByOne(const std::vector<SpoolEntry>& entries, const std::string& batch_error) {
    std::vector<const SpoolEntry*> refused;
    std::vector<std::string> reasons;
    for (const SpoolEntry& entry : entries) {
      Result<std::vector<Stored>> stored =
          store_->Ingest(std::span<const Intake>(&entry.intake, 1));
      if (!stored.ok()) {
        refused.push_back(&entry);
        reasons.push_back(*stored.error);
        continue;
      }
      store_works_ = true;
      Announce({entry.intake}, stored.value);
      if (Error error = Forget(std::span<const SpoolEntry>(&entry, 1))) Log("spool: " + *error);
    }
    if (!store_works_) {
      Log("kept uploads are not stored yet: " + batch_error);
      return false;
    }
    for (std::size_t i = 0; i < refused.size(); ++i) {
      Log("spool: " + refused[i]->file.string() + " is refused by the store (" + reasons[i] +
          "); set aside");
      if (Error error = SetAside(options_.spool, *refused[i])) {
        Log("spool: " + *error);
        return false;
      }
    }
    return true;
  }

  void Process(std::vector<Pending>& batch) {
    std::vector<Intake> intakes;
    std::vector<Pending*> owners;
    intakes.reserve(batch.size());
    for (Pending& pending : batch) {
      // The key book may have changed since the connection checked the token.
      if (pending.intake.kind == Upload::kReport &&
          !keys_.TokenBelongs(pending.intake.shop_id, pending.intake.report.token_id)) {
        pending.done(Outcome::kRejected);
        continue;
      }
      intakes.push_back(std::move(pending.intake));
      owners.push_back(&pending);
    }
    if (intakes.empty()) return;
    Outcome outcome = Outcome::kStored;
    Result<std::vector<Stored>> stored = store_->Ingest(intakes);
    store_works_ = stored.ok();
    if (stored.ok()) {
      Announce(intakes, stored.value);
      // The store works again: what was kept goes in before the next batch.
      if (spooled_) RetrySpool();
    } else if (Error kept = Keep(options_.spool, intakes)) {
      Log("uploads lost: the store failed (" + *stored.error + ") and so did the spool (" + *kept +
          ")");
      outcome = Outcome::kFailed;
    } else {
      Log("the store failed (" + *stored.error + "); " + std::to_string(intakes.size()) +
          " uploads kept in the spool");
      spooled_ = true;
      outcome = Outcome::kKept;
    }
    for (Pending* owner : owners) owner->done(outcome);
  }

  void Announce(const std::vector<Intake>& intakes, const std::vector<Stored>& stored) {
    if (!options_.on_incident) return;
    for (std::size_t i = 0; i < intakes.size() && i < stored.size(); ++i) {
      if (stored[i].opened) options_.on_incident(intakes[i].shop_id, *stored[i].opened);
    }
  }

  std::unique_ptr<Store> store_;
  KeyBook& keys_;
  IntakeOptions options_;
  bool spooled_ = false;      // the spool may hold uploads (the writer's thread only)
  bool store_works_ = false;  // the store took the last upload given to it

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Writer>> Writer::Start(std::unique_ptr<Store> store, KeyBook& keys,
                                              IntakeOptions options) {
  if (!store) return Fail<std::unique_ptr<Writer>>("no store to write to");
  if (options.spool.empty()) return Fail<std::unique_ptr<Writer>>("no spool folder given");
  if (Error error = Reload(*store, keys)) return Fail<std::unique_ptr<Writer>>(std::move(*error));
  return Ok<std::unique_ptr<Writer>>(
      std::make_unique<ThreadWriter>(std::move(store), keys, std::move(options)));
}

}  // namespace shop
