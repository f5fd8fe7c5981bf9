// Actions that this build does not carry yet. Each says so on standard error and returns, so
// that the command line and the menus stay complete while the actions are added one by one.
#include <cstdlib>

#include "trellax/actions.h"

namespace trellax {
namespace {

void NotAvailable(const Context& ctx, const char* what) {
  *ctx.err << "trellax: " << what << " is not available in this build\n";
}

}  // namespace

void showDiagnosticStatus(const Context& ctx, BrandConfig) {
  NotAvailable(ctx, "the status screen");
}

void runDaemonWatchdog(const Context& ctx, BrandConfig) {
  NotAvailable(ctx, "the sentry daemon");
  std::exit(0);
}

void RunPanicDefusal(const Context& ctx, BrandConfig) { NotAvailable(ctx, "the panic defusal"); }

void ScanAndDefuse(const Context& ctx, BrandConfig) { NotAvailable(ctx, "the lockup scan"); }

void ScanRunningRATs(const Context& ctx, bool, BrandConfig) {
  NotAvailable(ctx, "the remote access tool scan");
}

void RunForensicPurge(const Context& ctx, BrandConfig) { NotAvailable(ctx, "the forensic purge"); }

void LaunchAnyViewerRemoteSupport(const Context& ctx, BrandConfig) {
  NotAvailable(ctx, "the remote support launcher");
}

void CheckForUpdates(const Context& ctx, bool) { NotAvailable(ctx, "the update check"); }

void showTechMode(const Context& ctx, BrandConfig) { NotAvailable(ctx, "technician mode"); }

void showInteractiveMenu(const Context& ctx, BrandConfig) { NotAvailable(ctx, "the main menu"); }

std::string GetAutostartStatus(const Context& ctx) {
  NotAvailable(ctx, "autostart");
  return "NOT INSTALLED";
}

Error EnableAutostart(const Context&) { return "autostart is not available in this build"; }

Error DisableAutostart(const Context&) { return "autostart is not available in this build"; }

}  // namespace trellax
