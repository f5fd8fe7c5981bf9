// The server's own durable copy of uploads the database could not take. The agent never
// retries, so an upload the server answered 2xx must not be lost: each one is written to a file
// of its own in the spool folder (written beside, flushed to disk, renamed into place, the folder
// flushed) before the answer goes out, and stored in the database when it is back.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "common/error.h"
#include "shop/store.h"

namespace shop {

struct SpoolEntry {
  std::filesystem::path file;
  Intake intake;
};

// Keeps a batch durably; on success every intake is on disk.
Error Keep(const std::filesystem::path& spool, std::span<const Intake> batch);

// The kept uploads, oldest first, at most `limit` of them. A file that cannot be read back is
// moved aside to spool/unreadable/ and reported in `errors`, never deleted.
struct Kept {
  std::vector<SpoolEntry> entries;
  std::vector<std::string> errors;
};
Kept Load(const std::filesystem::path& spool, std::size_t limit);

// Removes the files of entries the database has stored.
Error Forget(std::span<const SpoolEntry> entries);

// Moves the file of an entry the database refuses while it takes others to spool/refused/,
// where it waits for a person; never deleted.
Error SetAside(const std::filesystem::path& spool, const SpoolEntry& entry);

}  // namespace shop
