// Technician bench mode: the technician's tools at the bench, without pauses between actions.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "build_settings.h"
#include "common/escape.h"
#include "common/fsutil.h"
#include "common/identity.h"
#include "common/sharedtree.h"
#include "common/unicode.h"
#include "common/url.h"
#include "trellax/cli.h"
#include "trellax/console.h"
#include "trellax/eventlog.h"
#include "trellax/menus.h"
#include "trellax/rollback.h"

namespace trellax {
namespace {

// The log view shows the last lines only: so much of the log is read, however large it grew.
constexpr off_t kLogTailBytes = off_t{64} * 1024;

// The last kLogTailBytes of the sentinel log, starting at a line: a read that begins within a
// line drops that line's end. The byte before the window is read too, to tell whether the
// window starts at a line.
Result<std::string> ReadLogTail(const std::string& path) {
  Result<fsutil::UniqueFd> file = sharedtree::OpenTrusted(path);
  if (!file.ok()) return Fail<std::string>(std::move(*file.error));
  struct stat info;
  if (fstat(file.value.get(), &info) != 0) {
    return Fail<std::string>(fsutil::ErrnoText("stat", path, errno));
  }
  if (!S_ISREG(info.st_mode)) return Fail<std::string>("read " + path + ": not a regular file");
  const off_t start = info.st_size > kLogTailBytes ? info.st_size - kLogTailBytes - 1 : 0;
  std::string tail(static_cast<size_t>(info.st_size - start), '\0');
  size_t filled = 0;
  while (filled < tail.size()) {
    const ssize_t n = pread(file.value.get(), tail.data() + filled, tail.size() - filled,
                            start + static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail<std::string>(fsutil::ErrnoText("read", path, errno));
    if (n == 0) break;  // shortened meanwhile
    filled += static_cast<size_t>(n);
  }
  tail.resize(filled);
  if (start > 0) {
    const size_t line_break = tail.find('\n');
    tail.erase(0, line_break == std::string::npos ? tail.size() : line_break + 1);
  }
  return Ok(std::move(tail));
}

// An item's label with the update channel's host in place of its %s, if it has one.
std::string TechLabel(std::string_view label) {
  std::string text(label);
  if (const size_t at = text.find("%s"); at != std::string::npos) {
    text.replace(at, 2, url::Host(build_settings::kDefaultManifestURL));
  }
  return text;
}

void PrintTechScreen(std::ostream& out) {
  out << "\n"
      << kRuleEquals << "\n"
      << "  💾 TRELLAX — TECHNICIAN BENCH CONTROL (Ondracor Tech Mode)\n"
      << kRuleEquals << "\n";
  for (const Action* item : MenuItems(Menu::kTech)) {
    out << "  [" << item->tech_menu.key << "] " << TechLabel(item->tech_menu.label) << "\n";
  }
  out << "  [0] Return to Main Menu\n"
      << kRuleDashes << "\n"
      << "  Select technician action [1-6, 0]: " << std::flush;
}

}  // namespace

void ShowRecentLogEntries(const Context& ctx) {
  std::ostream& out = *ctx.out;
  Result<std::string> content = Fail<std::string>("not read");
  {
    // The account's own log, read as that account (see Layout::account).
    const identity::ActingAs as(ctx.layout.account);
    if (!as.error()) content = ReadLogTail(SentinelLogPath(ctx.layout));
  }
  if (!content.ok()) {
    out << "  ℹ No incident logs recorded yet.\n";
    return;
  }
  out << "\n--- RECENT LOG ENTRIES ---\n";
  // The piece after a final line break is empty and counts among the last 20.
  const std::vector<std::string_view> pieces = unicode::SplitLines(content.value);
  const size_t first = pieces.size() > 20 ? pieces.size() - 20 : 0;
  for (size_t i = first; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) out << "  " << escape::ForTerminal(pieces[i]) << "\n";
  }
}

void InspectRescueVault(const Context& ctx) {
  std::ostream& out = *ctx.out;
  out << "  Inspecting Rescue Vault at: " << escape::ForTerminal(ctx.layout.UserVaultDir) << "\n";
  auto entries = fsutil::ListDir(ctx.layout.UserVaultDir);
  if (!entries.ok() || entries.value.empty()) {
    out << "  ℹ Vault empty. No staged browser sessions.\n";
    return;
  }
  for (const auto& entry : entries.value) {
    out << "    • " << escape::ForTerminal(entry.name) << "\n";
  }
}

void showTechMode(const Context& ctx) {
  Context bench = ctx;
  bench.technician = true;
  for (;;) {
    PrintTechScreen(*ctx.out);
    const std::optional<std::string> line = ReadAnswer(*ctx.in);
    if (!line) return;  // end of input: back to the caller rather than redrawing
    // Not lower-cased: only the lower-case words leave.
    const std::string answer = unicode::TrimSpace(*line);
    if (answer == "0" || answer == "q" || answer == "exit") return;
    if (const Action* action = answer.size() == 1 ? MenuAction(Menu::kTech, answer[0]) : nullptr) {
      action->run(bench);
    }
  }
}

}  // namespace trellax
