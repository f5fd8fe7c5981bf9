#include "shop/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "common/fsutil.h"

namespace shop {
namespace {

// A spool file: a few header lines, a blank line, then the body exactly as sent. The header
// ends with the body's length and digest, so a file cut short or changed reads as unreadable.
constexpr std::string_view kMagic = "trellax-shop spool 1";
constexpr std::string_view kUnreadable = "unreadable";
constexpr std::string_view kRefused = "refused";
constexpr std::string_view kSuffix = ".upload";
constexpr std::string_view kTempPrefix = ".keeping-";

std::string KindText(Upload kind) { return kind == Upload::kReport ? "report" : "tickets"; }

std::string Encode(const Intake& intake) {
  std::string text;
  text.reserve(intake.body.size() + 200);
  text.append(kMagic).append("\n");
  text.append("kind ").append(KindText(intake.kind)).append("\n");
  text.append("shop ").append(std::to_string(intake.shop_id)).append("\n");
  text.append("received ").append(std::to_string(intake.received)).append("\n");
  text.append("counter_only ").append(intake.counter_only ? "1" : "0").append("\n");
  text.append("length ").append(std::to_string(intake.body.size())).append("\n");
  text.append("digest ").append(Hex(intake.digest)).append("\n\n");
  text.append(intake.body);
  return text;
}

// The next header line "name value": its value, and `text` moved past the line.
std::optional<std::string_view> Field(std::string_view& text, std::string_view name) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
      line[name.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(name.size() + 1);
}

template <typename T>
std::optional<T> Number(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

Result<Intake> Decode(std::string_view text) {
  const auto bad = [](std::string why) { return Fail<Intake>(std::move(why)); };
  const std::size_t magic_end = text.find('\n');
  if (magic_end == std::string_view::npos || text.substr(0, magic_end) != kMagic) {
    return bad("not a spool file");
  }
  text.remove_prefix(magic_end + 1);
  Intake intake;
  const std::optional<std::string_view> kind = Field(text, "kind");
  if (kind == "report") {
    intake.kind = Upload::kReport;
  } else if (kind == "tickets") {
    intake.kind = Upload::kTickets;
  } else {
    return bad("unknown upload kind");
  }
  const auto shop = Number<std::int64_t>(Field(text, "shop"));
  const auto received = Number<Millis>(Field(text, "received"));
  const std::optional<std::string_view> counter_only = Field(text, "counter_only");
  const auto length = Number<std::size_t>(Field(text, "length"));
  const std::optional<std::string_view> digest = Field(text, "digest");
  if (!shop || !received || !length || !digest || (counter_only != "0" && counter_only != "1")) {
    return bad("a header line is missing or malformed");
  }
  if (text.substr(0, 1) != "\n") return bad("no blank line after the header");
  text.remove_prefix(1);
  if (text.size() != *length) return bad("the body is cut short or too long");
  intake.shop_id = *shop;
  intake.received = *received;
  intake.counter_only = counter_only == "1";
  intake.body = std::string(text);
  intake.digest = DigestOf(intake.body);
  if (Hex(intake.digest) != *digest) return bad("the body does not match its digest");
  if (intake.kind == Upload::kReport) {
    Result<Report> report = ParseReport(intake.body);
    if (!report.ok()) return bad("the report does not parse: " + *report.error);
    intake.report = std::move(report.value);
  }
  return Ok(std::move(intake));
}

// Names sort oldest first: the time received, zero-padded, then a sequence number that orders
// uploads of one millisecond, then the digest, which keeps names apart across restarts.
std::string FileName(const Intake& intake) {
  static std::atomic<std::uint64_t> sequence{0};
  char prefix[64];
  const int written =
      std::snprintf(prefix, sizeof prefix, "%020lld-%012llu-",
                    static_cast<long long>(intake.received < 0 ? 0 : intake.received),
                    static_cast<unsigned long long>(sequence.fetch_add(1)));
  return std::string(prefix, written > 0 ? static_cast<std::size_t>(written) : 0) +
         Hex(intake.digest) + std::string(kSuffix);
}

Error MakeSpoolFolder(const std::string& spool) {
  if (fsutil::IsDirNoFollow(spool)) return std::nullopt;
  if (Error error = fsutil::MkdirAll(fsutil::Dir(spool), 0755)) return error;
  // Only the server reads what agents sent.
  if (mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) {
    return fsutil::ErrnoText("mkdir", spool, errno);
  }
  if (!fsutil::IsDirNoFollow(spool)) return "spool " + spool + ": not a folder";
  return std::nullopt;
}

Error SyncFolder(int dir_fd, const std::string& path) {
  if (fsync(dir_fd) != 0) return fsutil::ErrnoText("fsync", path, errno);
  return std::nullopt;
}

// Writes one file under a temporary name and flushes it; the caller renames it into place.
Error WriteTemp(int dir_fd, const std::string& spool, const std::string& temp,
                std::string_view data) {
  const std::string path = spool + "/" + temp;
  fsutil::UniqueFd fd(
      openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fsutil::ErrnoText("open", path, errno);
  if (Error error = fsutil::WriteAll(fd.get(), data, path)) return error;
  if (fsync(fd.get()) != 0) return fsutil::ErrnoText("fsync", path, errno);
  return std::nullopt;
}

// Clean-up after a failure that is already being reported: a file that stays behind is moved
// aside by the next load.
void RemoveQuietly(int dir_fd, const std::string& name) { (void)unlinkat(dir_fd, name.c_str(), 0); }

// Moves a file the server cannot use to a folder of the spool (unreadable/ by default), under a
// name not taken there.
Error MoveAside(int dir_fd, const std::string& spool, const std::string& name,
                std::string_view folder = kUnreadable) {
  const std::string aside = spool + "/" + std::string(folder);
  if (mkdirat(dir_fd, std::string(folder).c_str(), 0700) != 0 && errno != EEXIST) {
    return fsutil::ErrnoText("mkdir", aside, errno);
  }
  Result<fsutil::UniqueFd> aside_fd = fsutil::OpenFolder(aside);
  if (!aside_fd.ok()) return aside_fd.error;
  std::string target = name;
  for (int attempt = 1;
       faccessat(aside_fd.value.get(), target.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++attempt) {
    target = name + "." + std::to_string(attempt);
  }
  if (renameat(dir_fd, name.c_str(), aside_fd.value.get(), target.c_str()) != 0) {
    return fsutil::ErrnoText("rename", spool + "/" + name, errno);
  }
  IgnoreError(SyncFolder(aside_fd.value.get(), aside), "the move is done; a crash may undo it");
  return SyncFolder(dir_fd, spool);
}

}  // namespace

Error Keep(const std::filesystem::path& spool_path, std::span<const Intake> batch) {
  const std::string spool = spool_path.string();
  if (Error error = MakeSpoolFolder(spool)) return error;
  Result<fsutil::UniqueFd> dir = fsutil::OpenFolder(spool);
  if (!dir.ok()) return dir.error;
  const int dir_fd = dir.value.get();

  // Every file is written and flushed, then renamed; the folder is flushed once for the batch.
  std::vector<std::string> placed;
  const auto undo = [&](Error error) -> Error {
    // The batch is answered as failed, so none of it may be stored later either.
    for (const std::string& name : placed) RemoveQuietly(dir_fd, name);
    return error;
  };
  for (const Intake& intake : batch) {
    const std::string name = FileName(intake);
    const std::string temp = std::string(kTempPrefix) + name;
    if (Error error = WriteTemp(dir_fd, spool, temp, Encode(intake))) {
      RemoveQuietly(dir_fd, temp);
      return undo(std::move(error));
    }
    if (renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
      Error error = fsutil::ErrnoText("rename", fsutil::Join({spool, temp}), errno);
      RemoveQuietly(dir_fd, temp);
      return undo(std::move(error));
    }
    placed.push_back(name);
  }
  if (Error error = SyncFolder(dir_fd, spool)) return undo(std::move(error));
  return std::nullopt;
}

Kept Load(const std::filesystem::path& spool_path, std::size_t limit) {
  Kept kept;
  const std::string spool = spool_path.string();
  if (!fsutil::IsDirNoFollow(spool)) return kept;  // nothing was ever kept
  Result<fsutil::UniqueFd> dir = fsutil::OpenFolder(spool);
  if (!dir.ok()) {
    kept.errors.push_back(*dir.error);
    return kept;
  }
  Result<std::vector<fsutil::DirEntry>> entries = fsutil::ListDir(spool);
  if (!entries.ok()) {
    kept.errors.push_back(*entries.error);
    return kept;
  }
  for (const fsutil::DirEntry& entry : entries.value) {
    if (kept.entries.size() >= limit) break;
    if ((entry.name == kUnreadable || entry.name == kRefused) && entry.is_dir) continue;
    const std::string path = spool + "/" + entry.name;
    std::string why;
    // Only this thread writes here, so a temporary file is what a crash left half written:
    // never answered, yet set aside rather than deleted.
    if (entry.name.starts_with(kTempPrefix)) {
      why = "a file left half written";
    } else if (!entry.is_regular || !entry.name.ends_with(kSuffix)) {
      why = "not a spool file";
    } else {
      fsutil::UniqueFd fd(openat(dir.value.get(), entry.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      Result<std::string> text = fd.valid()
                                     ? fsutil::ReadAll(fd.get(), path)
                                     : Fail<std::string>(fsutil::ErrnoText("open", path, errno));
      if (!text.ok()) {
        why = *text.error;
      } else {
        Result<Intake> intake = Decode(text.value);
        if (intake.ok()) {
          kept.entries.push_back({path, std::move(intake.value)});
          continue;
        }
        why = *intake.error;
      }
    }
    std::string error = path;
    error.append(": ").append(why);
    if (Error move = MoveAside(dir.value.get(), spool, entry.name)) {
      error.append("; and it could not be moved aside: ").append(*move);
    } else {
      error.append("; moved to ").append(kUnreadable).append("/");
    }
    kept.errors.push_back(std::move(error));
  }
  return kept;
}

Error Forget(std::span<const SpoolEntry> entries) {
  for (const SpoolEntry& entry : entries) {
    if (unlink(entry.file.c_str()) != 0 && errno != ENOENT) {
      return fsutil::ErrnoText("remove", entry.file.string(), errno);
    }
  }
  return std::nullopt;
}

Error SetAside(const std::filesystem::path& spool_path, const SpoolEntry& entry) {
  const std::string spool = spool_path.string();
  Result<fsutil::UniqueFd> dir = fsutil::OpenFolder(spool);
  if (!dir.ok()) return dir.error;
  return MoveAside(dir.value.get(), spool, entry.file.filename().string(), kRefused);
}

}  // namespace shop
