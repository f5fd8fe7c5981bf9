// The one door to macOS. Everything the programs ask of the operating system that is more than a
// file read or write passes through a Port, and comes back as typed facts: a process is an
// integer PID, a uid, a start time, a path and a name, never a line of text; a browser's answer
// is its titles or why there are none; an alert's answer is the button chosen. The system
// adapter (system_port.cpp) owns every tool path, command line, script and output parser; the
// in-memory fake (tests/support/fake_port.h) serves the unit tests.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mac {

// The kernel keeps at most this many bytes of a process's name on macOS (Linux keeps 15).
inline constexpr std::size_t kProcessNameBytes = 16;

struct Process {
  int pid = 0;
  uid_t uid = 0;
  // When the process started, in seconds of the system's clock. Together with the PID it names
  // one process: a PID reused later has another start time.
  std::int64_t started = 0;
  // The executable's path where the system tells it (absolute on macOS); empty or a bare name
  // where it does not. Text the process's owner chose: never run, opened or passed on unchecked.
  std::string path;
  std::string name;  // the kernel's short name, at most kProcessNameBytes bytes

  friend bool operator==(const Process&, const Process&) = default;
};

using Clock = std::chrono::system_clock;

// The browsers whose windows are read, in the order they are asked.
enum class Browser { kSafari, kChrome, kEdge, kBrave };

struct BrowserName {
  Browser browser;
  std::string_view label;        // names the browser in a detection
  std::string_view application;  // the application's name, also its process's name
  // Whether a script may read a page's visible text. Safari gives a tab's `text` to any script
  // that Automation allows; the Chromium browsers give a page's content only to JavaScript sent
  // by Apple Events, which stays off until the user turns on "Allow JavaScript from Apple
  // Events" in the browser's developer menu. Customers do not, and we do not turn it on for them.
  bool page_text;
};

inline constexpr std::array<BrowserName, 4> kBrowsers = {{
    {Browser::kSafari, "Safari", "Safari", true},
    {Browser::kChrome, "Google Chrome", "Google Chrome", false},
    {Browser::kEdge, "Microsoft Edge", "Microsoft Edge", false},
    {Browser::kBrave, "Brave Browser", "Brave Browser", false},
}};

// The table's entry of `browser`.
constexpr const BrowserName& NameOf(Browser browser) {
  for (const BrowserName& name : kBrowsers) {
    if (name.browser == browser) return name;
  }
  return kBrowsers.front();  // every Browser is in the table
}

// How a browser answered a question about its windows.
enum class BrowserReply {
  kSilent,    // not running, or running without windows
  kAnswered,  // it gave text
  kRefused,   // Automation refused for this browser (by the user or a profile)
  kFailed,    // anything else: not installed, the scripting tool missing, a timeout
};

// One window of a browser as its scripting tells it. Page text: never a path or a command.
struct BrowserWindow {
  std::int64_t id = 0;  // the browser's own number for the window; 0 when it gave none
  std::string title;    // the window's name (Safari) or its active tab's title
  std::string address;  // the active tab's address; empty when it has none
};

struct BrowserWindows {
  BrowserReply reply = BrowserReply::kFailed;
  // The windows in the browser's own order; whatever could be read, also after a failure.
  std::vector<BrowserWindow> windows;
};

enum class Consent { kNotRunning, kAllowed, kRefused, kFailed };

struct ConsentReply {
  Consent consent = Consent::kFailed;
  std::string reason;  // for kFailed: the scripting tool's first line of error, unescaped
};

// A native alert. Its text lines are joined by line breaks; the buttons are shown left to right.
struct Alert {
  std::string title;
  std::vector<std::string> lines;
  std::vector<std::string> buttons;  // none: the system's single OK button
  int default_button = 0;            // 1-based; 0 for none
  bool critical = true;
};

// An alert left open while the program goes on (Port::OpenAlert).
using AlertId = int;

// One launchd job of the user's session as launchd lists it.
struct LaunchJob {
  std::optional<int> pid;  // none while the job is loaded but not running
  std::string label;
};

enum class ProxyKind { kWeb, kSecureWeb };

// The facts the telemetry agent reports; each empty when it could not be read.
struct MachineFacts {
  std::string model;            // "MacBookPro18,3"
  std::string processor;        // the processor's brand name
  std::string product_name;     // "macOS"
  std::string product_version;  // "14.4.1"
  std::string memory_bytes;     // the physical memory in bytes, as the system printed it
  std::string serial;
  bool filevault_on = false;  // only when the system said so
  std::string latest_backup;  // the newest Time Machine backup's path
};

// Whether `text` has the form of a code-signing Team ID as Apple assigns them: exactly ten
// characters, each an upper-case letter A-Z or a digit. Only such a text is ever placed into a
// code requirement, so that no setting can add requirement language of its own.
bool IsTeamId(std::string_view text);

// A code signature's identity: TeamIdentifier and Identifier, empty where there is none.
struct Signer {
  std::string team_id;     // empty when unsigned, ad hoc or unreadable
  std::string identifier;  // the signing identifier
};

class Port {
 public:
  virtual ~Port() = default;

  // Every running process of every account, each PID once, in PID order.
  virtual Result<std::vector<Process>> Processes() = 0;
  // Ends `process` with SIGKILL, but only while its PID still belongs to the process of the
  // snapshot (the same start time): a PID reused meanwhile is left alone and the answer says so.
  virtual Error Stop(const Process& process) = 0;
  // The account this program runs as.
  virtual uid_t User() = 0;

  // Asks every process of this user whose name is `name` to quit (SIGTERM), or with `force`
  // ends it (SIGKILL). Nothing running under that name is not an error, and none is returned.
  virtual void SignalApplications(std::string_view name, bool force) = 0;

  virtual Clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds pause) = 0;

  // ---- Browsers. A browser that is not running is never started by a question. ----
  // Every window's title and active tab's address, in one question.
  virtual BrowserWindows Windows(Browser browser) = 0;
  // The visible text of the page in the active tab of window `window` (a BrowserWindow's id),
  // cut to at most `limit` bytes (whole characters); none when it cannot be read or the browser
  // does not give page text (BrowserName::page_text), which then costs no question.
  virtual std::optional<std::string> PageText(Browser browser, std::int64_t window,
                                              std::size_t limit) = 0;
  // Asks for permission to read the browser's windows; the first time, macOS asks the user
  // during the call and the call waits for the answer.
  virtual ConsentReply AskAutomation(Browser browser) = 0;

  // ---- The user's session ----
  // Shows `alert` and waits; the title of the button chosen, or why there is none.
  virtual Result<std::string> ShowAlert(const Alert& alert) = 0;
  // Shows `alert` and returns at once, the alert still open; why it could not be shown.
  virtual Result<AlertId> OpenAlert(const Alert& alert) = 0;
  // The answer of an alert that OpenAlert opened, once the user has closed it: the title of the
  // button chosen, or why there is none. Nothing while it stays open. Never waits, and waits only
  // for that alert's own process; after an answer the id is forgotten.
  virtual std::optional<Result<std::string>> AlertAnswer(AlertId alert) = 0;
  virtual Error MuteAudio() = 0;
  // Opens a document or an address with its application.
  virtual Error Open(const std::string& what) = 0;
  // Starts the application bundle at the absolute path `bundle`. Never a name for the system to
  // look up, which any application calling itself so could answer; a relative path is refused
  // and nothing is run.
  virtual Error OpenApplication(const std::string& bundle) = 0;
  // Starts `agent` with an event and its message and returns at once: false when it could not
  // be started.
  virtual bool HandOff(const std::string& agent, std::string_view event,
                       std::string_view message) = 0;

  // ---- launchd, for this user's session ----
  virtual Result<std::vector<LaunchJob>> LaunchJobs() = 0;
  // The legacy forms; their answers say little (see autostart), so none is returned.
  virtual void LoadAgent(const std::string& plist) = 0;
  virtual void UnloadAgent(const std::string& plist) = 0;
  // The current forms, into and out of the user's login session.
  virtual Error Bootstrap(const std::string& plist) = 0;
  virtual Error Bootout(std::string_view label) = 0;

  // ---- Network ----
  // The enabled network services, in the system's order; none when they cannot be listed.
  virtual std::vector<std::string> NetworkServices() = 0;
  virtual bool ProxyEnabled(const std::string& service, ProxyKind kind) = 0;
  virtual Error DisableProxy(const std::string& service, ProxyKind kind) = 0;
  // Empties the name caches; they refill by themselves, so the outcome is not reported.
  virtual void FlushNameCaches() = 0;

  // ---- Code, downloads and disk images ----
  // The signer of the code at `path`; an unsigned or unreadable file gives empty fields.
  virtual Signer CodeSigner(const std::string& path) = 0;
  // A valid signature over the whole bundle (strict) that satisfies the requirement "signed
  // through Apple's certificate authority by the team `team_id`". A `team_id` that is not one
  // (IsTeamId) is refused and nothing is run.
  virtual Error VerifySignature(const std::string& bundle, std::string_view team_id) = 0;
  // Gatekeeper's acceptance of the bundle to execute.
  virtual Error AssessExecution(const std::string& bundle) = 0;
  virtual void RemoveQuarantine(const std::string& path) = 0;
  // Fetches `address` into `file` over https only, redirects followed to https only, with TLS
  // 1.2 or later; within `limit` in all (connecting within 15 s). A file larger than `max_bytes`
  // is refused: when the server announces its size, before anything is written; otherwise (curl
  // 8.4 and later) once it grows past it, and the time limit bounds it in any case.
  virtual Error Download(const std::string& address, const std::string& file,
                         std::chrono::seconds limit, std::uint64_t max_bytes) = 0;
  virtual Error AttachImage(const std::string& image, const std::string& mount_point) = 0;
  virtual void DetachImage(const std::string& mount_point) = 0;

  // ---- The machine ----
  virtual MachineFacts DescribeMachine() = 0;
};

// The adapter for the machine this program runs on.
Port& SystemPort();

// A process's short name as the kernel keeps it: the first kProcessNameBytes bytes of `name`.
std::string_view StoredName(std::string_view name);

// True when `process`'s short name contains `search` (cut to the stored length first), letter
// case ignored: how `pgrep -i <search>` picks processes.
bool NameContains(const Process& process, std::string_view search);

// The process listing the adapter reads elsewhere than on macOS's libproc:
//   ps -axww -o pid=,uid=,lstart=,comm=
// one process a line: PID, uid, the start time as five words ("Wed Dec 16 08:57:59 2026"), then
// the rest of the line as the command (macOS prints the executable's path there, Linux its
// name). A line that does not parse is skipped: a line break inside a process's name yields such
// lines. A PID listed twice is dropped altogether, since a forged line could otherwise speak for
// another process.
std::vector<Process> ParseProcessListing(std::string_view output);

// The start time of `ps -o lstart=` ("Wed Dec 16 08:57:59 2026", blanks as printed) as seconds,
// or -1 when it does not read as one.
std::int64_t ParseStartTime(std::string_view text);

}  // namespace mac
