// The sentry's actions as the command line and the console menus reach them. Each is defined in
// the module named after what it does.
#pragma once

#include <string>

#include "common/error.h"
#include "trellax/brand.h"
#include "trellax/context.h"

namespace trellax {

void showDiagnosticStatus(const Context& ctx, BrandConfig brand);            // status.cpp
[[noreturn]] void runDaemonWatchdog(const Context& ctx, BrandConfig brand);  // daemon.cpp
void RunPanicDefusal(const Context& ctx, BrandConfig brand);                 // panic.cpp
void ScanAndDefuse(const Context& ctx, BrandConfig brand);                   // lockup.cpp
void ScanRunningRATs(const Context& ctx, bool attended, BrandConfig brand);  // rat.cpp
void RunForensicPurge(const Context& ctx, BrandConfig brand);                // purge.cpp
void LaunchAnyViewerRemoteSupport(const Context& ctx, BrandConfig brand);    // remote_support.cpp
void CheckForUpdates(const Context& ctx, bool tech);                         // updater.cpp
void showTechMode(const Context& ctx, BrandConfig brand);                    // techmode.cpp
void showInteractiveMenu(const Context& ctx, BrandConfig brand);             // menu.cpp

// Autostart (autostart.cpp).
std::string GetAutostartStatus(const Context& ctx);
Error EnableAutostart(const Context& ctx);
Error DisableAutostart(const Context& ctx);

}  // namespace trellax
