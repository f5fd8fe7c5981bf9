#include "trellax/vault.h"

#include <string_view>

#include "common/fsutil.h"
#include "common/timefmt.h"
#include "trellax/system_actions.h"

namespace trellax {
namespace {

struct VaultItem {
  std::string_view source;  // below the home folder
  std::string_view name;    // in the vault folder
  bool folder;
};

// Copied in this order, each only when its source exists.
constexpr VaultItem kVaultItems[] = {
    {"Library/Saved Application State/com.apple.Safari.savedState", "com.apple.Safari.savedState",
     true},
    {"Library/Safari/LastSession.plist", "LastSession.plist", false},
    {"Library/Saved Application State/com.google.Chrome.savedState", "com.google.Chrome.savedState",
     true},
    {"Library/Saved Application State/com.microsoft.edgemac.savedState",
     "com.microsoft.edgemac.savedState", true},
    {"Library/Saved Application State/org.mozilla.firefox.savedState",
     "org.mozilla.firefox.savedState", true},
};

}  // namespace

std::string RescueInstructions(std::time_t now) {
  return "TRELLAX VoroReraro — Browser Session Rescue Vault\n"
         "===============================================\n"
         "Timestamp: " +
         timefmt::Rfc1123Local(now) +
         "\n"
         "\n"
         "These session states were safely staged aside during emergency scam defusal\n"
         "to prevent malicious reload loops from automatically reopening.\n"
         "\n"
         "If legitimate work tabs need to be reviewed or restored, an IT technician\n"
         "can inspect or restore these saved state folders to:\n"
         "  ~/Library/Saved Application State/\n";
}

std::string StageRescueVault(const Layout& layout, const std::string& home, const VaultClock& now) {
  if (home.empty()) return "";
  std::string vault = layout.RescueVaultDir + "/" + timefmt::LocalStamp(now());
  // Failures below are passed over: the vault is a best effort that must never hold up the
  // defusal, and a missing source just means that browser had nothing saved.
  fsutil::MkdirAll(vault, 0755);
  for (const VaultItem& item : kVaultItems) {
    const std::string source = fsutil::Join({home, item.source});
    const std::string target = vault + "/" + std::string(item.name);
    if (item.folder) {
      copyDir(source, target);
    } else {
      copyFile(source, target);
    }
  }
  fsutil::WriteFile(vault + "/" + kRescueInstructionsName, RescueInstructions(now()), 0644);
  return vault;
}

std::string StageRescueVault(const Layout& layout, const std::string& home) {
  return StageRescueVault(layout, home, [] { return std::time(nullptr); });
}

}  // namespace trellax
