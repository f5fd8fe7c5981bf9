// The sentry's actions as the command line and the console menus reach them. Each is defined in
// the module named after what it does.
#pragma once

#include <string>

#include "common/error.h"
#include "trellax/brand.h"
#include "trellax/context.h"

namespace trellax {

void showDiagnosticStatus(const Context& ctx, const BrandConfig& brand);            // status
[[noreturn]] void runDaemonWatchdog(const Context& ctx, const BrandConfig& brand);  // daemon
void RunPanicDefusal(const Context& ctx, const BrandConfig& brand);                 // panic
void ScanAndDefuse(const Context& ctx, const BrandConfig& brand);                   // lockup
void ScanRunningRATs(const Context& ctx, bool attended, const BrandConfig& brand);  // rat
void RunForensicPurge(const Context& ctx, const BrandConfig& brand);                // purge
void LaunchAnyViewerRemoteSupport(const Context& ctx, const BrandConfig& brand);  // remote_support
void CheckForUpdates(const Context& ctx, bool tech);                              // updater
void showTechMode(const Context& ctx, const BrandConfig& brand);                  // techmode
void showInteractiveMenu(const Context& ctx, const BrandConfig& brand);           // menu

// Autostart (autostart.cpp).
std::string GetAutostartStatus(const Context& ctx);
Error EnableAutostart(const Context& ctx);
Error DisableAutostart(const Context& ctx);

}  // namespace trellax
