// Hostile files through the real loading functions of every reader of outside input: a 50 MiB
// file, 100,000 levels of nesting (for the CSV ledger, which nests nothing, a quoted field over
// 100,000 lines), NUL bytes, invalid UTF-8, and a path that is a folder, a dangling link or a
// named pipe. Each reader must take its documented fallback (or give its documented reading),
// never crash, never wait, and never take memory out of proportion to the file.
//
// Every load runs in a forked child: a crash fails the case instead of the test program, and the
// child's peak resident size (getrusage) shows what the load itself cost.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "sondrel/brand.h"
#include "sondrel/collector.h"
#include "sondrel/ledger.h"
#include "support/sandbox.h"
#include "trellax/brand.h"
#include "trellax/layout.h"
#include "trellax/updater.h"
#include "trellax/whitelist.h"

namespace {

using testing_support::TempDir;

constexpr std::size_t kBig = std::size_t{50} << 20;
constexpr int kDeep = 100000;
const std::string kFffd = "\xEF\xBF\xBD";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// ---- The hostile contents, generated once per test program ----

// A JSON object whose first member holds tiny values without end: built into a tree, each value
// costs a hundred times its two or three bytes. Never closed.
const std::string& ManyTinyValues() {
  static const std::string text = [] {
    std::string t = "{\"Padding\":[";
    t.reserve(kBig + 16);
    while (t.size() < kBig) t += "{},";
    return t;
  }();
  return text;
}

// A well-formed brand.json whose shop name is 50 MiB long.
const std::string& LongShopName() {
  static const std::string text = "{\"ShopName\":\"" + std::string(kBig, 'S') + "\"}";
  return text;
}

// An object member nested 100,000 arrays deep, well-formed but for its depth.
const std::string& DeepNesting() {
  static const std::string text =
      "{\"Padding\":" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}";
  return text;
}

constexpr const char* kSerial = "C02XK0ABJGH5";
constexpr const char* kLedgerHeader =
    "Date,Store,TicketId,Customer,Technician,Serial,Model,Status,Notes,BenchActions\n";

// 50 MiB of ticket rows of short fields for other Macs, then the row for this Mac, then `tail`.
std::string BigLedger(const std::string& tail) {
  std::string text = kLedgerHeader;
  text.reserve(kBig + 256);
  const std::string other = "d,s,T,c,t,OTHER,m,x,n,a\n";
  while (text.size() < kBig) text += other;
  text += "2026-03-11,Main,FC-9,Dana,Sam," + std::string(kSerial) + ",MBP,Open,,Battery\n";
  return text + tail;
}
const std::string& BigLedgerForThisMac() {
  static const std::string text = BigLedger("");
  return text;
}
const std::string& BigLedgerOfTwoWidths() {
  static const std::string text = BigLedger("a,b\n");
  return text;
}

// ---- Running a load in a child ----

struct ChildRun {
  bool clean_exit = false;
  std::string outcome;       // what the load returned, summarised by the case
  long growth_kib = 0;       // peak resident size during the load, beyond the start
  std::string how_it_ended;  // for a failed child
};

long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A load that waits on something (a named pipe, say) is stopped by this alarm and fails.
constexpr unsigned kChildSeconds = 120;

ChildRun RunInChild(const std::function<std::string()>& load) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {false, "", 0, "pipe failed"};
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return {false, "", 0, "fork failed"};
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    alarm(kChildSeconds);
    const long before = PeakKib();
    const std::string outcome = load();
    const std::string report = std::to_string(PeakKib() - before) + "\n" + outcome;
    std::size_t done = 0;
    while (done < report.size()) {
      const ssize_t n = write(pipe_fds[1], report.data() + done, report.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      report.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildRun run;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    const std::size_t newline = report.find('\n');
    run.clean_exit = newline != std::string::npos;
    run.growth_kib = std::stol(report.substr(0, newline));
    run.outcome = report.substr(newline + 1);
  } else {
    run.how_it_ended = !WIFSIGNALED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                       : WTERMSIG(status) == SIGALRM
                           ? "still busy after " + std::to_string(kChildSeconds) + " s"
                           : "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return run;
}

// What a load of `input_bytes` may add to the peak: a few copies of the file (read, repaired,
// decoded) and a fixed allowance; AddressSanitizer keeps up to 256 MiB of freed memory in its
// quarantine on top.
long BudgetKib(std::size_t input_bytes) {
  const long fixed = kAddressSanitizer ? (64 + 256) << 10 : 64 << 10;
  return static_cast<long>(5 * input_bytes / 1024) + fixed;
}

// ---- One hostile case: how the file is placed, and what the reader must give ----

enum class Placement { kFile, kFolder, kDanglingLink, kNamedPipe };

struct Case {
  const char* name;
  Placement placement = Placement::kFile;
  std::string content;  // kFile only
  std::string expected;
  const std::string& (*generated)() = nullptr;  // the content, when it is one of the big ones
};

// Puts the hostile thing at `path`; returns the size of the file written (0 otherwise).
std::size_t Place(const Case& c, const std::string& path) {
  EXPECT_EQ(fsutil::MkdirAll(fsutil::Dir(path), 0755), std::nullopt) << path;
  switch (c.placement) {
    case Placement::kFile: {
      const std::string& content = c.generated ? c.generated() : c.content;
      EXPECT_EQ(fsutil::WriteFile(path, content, 0644), std::nullopt) << path;
      return content.size();
    }
    case Placement::kFolder:
      EXPECT_EQ(fsutil::MkdirAll(path, 0755), std::nullopt) << path;
      testing_support::WriteText(path + "/inside.json", "{}");
      return 0;
    case Placement::kDanglingLink:
      EXPECT_EQ(symlink((path + ".missing").c_str(), path.c_str()), 0) << path;
      return 0;
    case Placement::kNamedPipe:
      EXPECT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
      return 0;
  }
  return 0;
}

// Runs `load` over the case placed at `path` and checks outcome, survival and memory.
void Check(const Case& c, const std::string& path, const std::function<std::string()>& load) {
  const std::size_t size = Place(c, path);
  const ChildRun run = RunInChild(load);
  ASSERT_TRUE(run.clean_exit) << c.name << ": the load did not survive: " << run.how_it_ended;
  EXPECT_EQ(run.outcome, c.expected) << c.name;
  EXPECT_LE(run.growth_kib, BudgetKib(size)) << c.name << ": peak grew by " << run.growth_kib / 1024
                                             << " MiB for a file of " << (size >> 20) << " MiB";
}

// The cases every JSON reader meets, around a document `valid` that it reads without fallback.
// A byte order mark in front is a syntax error, except where the format allows one.
std::vector<Case> JsonCases(const std::string& fallback, const std::string& valid,
                            const std::string& valid_reading, bool drops_byte_order_mark = false) {
  return {
      {"50 MiB of tiny values", Placement::kFile, "", fallback, ManyTinyValues},
      {"100,000 levels of nesting", Placement::kFile, "", fallback, DeepNesting},
      {"a NUL byte after the document", Placement::kFile, valid + std::string(1, '\0'), fallback},
      {"a NUL byte before the document", Placement::kFile, std::string(1, '\0') + valid, fallback},
      {"a raw NUL byte inside a string", Placement::kFile,
       "{\"Padding\":\"a" + std::string(1, '\0') + "b\"," + valid.substr(1), fallback},
      {"invalid UTF-8 outside the strings", Placement::kFile, "\xFF" + valid, fallback},
      {"a byte order mark", Placement::kFile, "\xEF\xBB\xBF" + valid,
       drops_byte_order_mark ? valid_reading : fallback},
      {"the valid document", Placement::kFile, valid, valid_reading},
      {"a folder", Placement::kFolder, {}, fallback},
      {"a dangling link", Placement::kDanglingLink, {}, fallback},
      {"a named pipe", Placement::kNamedPipe, {}, fallback},
  };
}

std::string Shorten(const std::string& text) {
  if (text.size() <= 60) return text;
  return text.substr(0, 20) + "...(" + std::to_string(text.size()) + " bytes)";
}

trellax::Layout TempLayout(const TempDir& dir) {
  return trellax::MakeLayout(dir.path() + "/Tools/TRELLAX", dir.path() + "/app");
}

// ---- The sentry's configuration files ----

std::string Summary(const trellax::BrandConfig& brand) {
  const trellax::BrandConfig defaults = trellax::DefaultBrandConfig();
  std::string out;
  auto field = [&](const char* name, const std::string& value, const std::string& fallback) {
    if (value != fallback) out += std::string(name) + "=" + Shorten(value) + ";";
  };
  field("ShopName", brand.ShopName, defaults.ShopName);
  field("PhoneNumber", brand.PhoneNumber, defaults.PhoneNumber);
  field("PhonePrompt", brand.PhonePrompt, defaults.PhonePrompt);
  field("SupportEmail", brand.SupportEmail, defaults.SupportEmail);
  field("Website", brand.Website, defaults.Website);
  field("AlertTitle", brand.AlertTitle, defaults.AlertTitle);
  field("SubHeader", brand.SubHeader, defaults.SubHeader);
  field("AlertMessage", brand.AlertMessage, defaults.AlertMessage);
  field("TechnicianNote", brand.TechnicianNote, defaults.TechnicianNote);
  return out.empty() ? "defaults" : out;
}

TEST(HostileBrandJson, DefaultsOrTheDocumentedReading) {
  std::vector<Case> cases = JsonCases("defaults", "{\"ShopName\":\"Fixit\",\"Website\":\"w\"}",
                                      "ShopName=Fixit;Website=w;");
  cases.push_back({"invalid UTF-8 inside a string", Placement::kFile,
                   "{\"ShopName\":\"Caf\xC3\x28 \xFF\xFE\"}",
                   "ShopName=Caf" + kFffd + "( " + kFffd + kFffd + ";"});
  cases.push_back({"an escaped NUL inside a string", Placement::kFile,
                   "{\"ShopName\":\"Fix\\u0000it\"}",
                   "ShopName=Fix" + std::string(1, '\0') + "it;"});
  cases.push_back({"a 50 MiB shop name", Placement::kFile, "",
                   "ShopName=" + std::string(20, 'S') + "...(" + std::to_string(kBig) + " bytes);",
                   LongShopName});
  for (const Case& c : cases) {
    TempDir dir;
    const trellax::Layout layout = TempLayout(dir);
    Check(c, layout.ConfigDir + "/brand.json",
          [&layout] { return Summary(trellax::LoadBrandConfig(layout)); });
  }
}

std::string Summary(const trellax::RatWhitelist& list) {
  if (list == trellax::DefaultRatWhitelist()) return "default";
  std::string out = list.SchemaVersion + "|" + list.Description + ":";
  for (const trellax::AuthorizedTool& tool : list.AuthorizedTools) {
    out += " " + tool.Name + "|" + tool.BundleID + "|";
    for (const std::string& name : tool.ProcessNames) out += name + ",";
    out += "|" + tool.Reason + ";";
  }
  return out;
}

TEST(HostileWhitelistJson, DefaultOrTheDocumentedReading) {
  std::vector<Case> cases = JsonCases(
      "default", "{\"AuthorizedTools\":[{\"Name\":\"TeamViewer\",\"ProcessNames\":[\"TV\"]}]}",
      "|: TeamViewer||TV,|;");
  cases.push_back(
      {"invalid UTF-8 inside a string", Placement::kFile,
       "{\"AuthorizedTools\":[{\"Name\":\"T\xFF\",\"ProcessNames\":[\"Any\xC0\xAF\"]}]}",
       "|: T" + kFffd + "||Any" + kFffd + kFffd + ",|;"});
  for (const Case& c : cases) {
    TempDir dir;
    const trellax::Layout layout = TempLayout(dir);
    Check(c, layout.ConfigDir + "/rat_whitelist.json",
          [&layout] { return Summary(trellax::LoadRatWhitelist(layout)); });
  }
}

constexpr const char* kDefaultManifestUrl = "https://updates.example/version.json";

std::string Summary(const trellax::VersionManifest& m) {
  if (m.Version == trellax::kProductVersion && m.ManifestURL == kDefaultManifestUrl &&
      !m.PublicAutoUpdateAvailable && m.UpdateNotes.empty()) {
    return "defaults";
  }
  return m.Version + "|" + m.ManifestURL + "|" + (m.PublicAutoUpdateAvailable ? "open" : "closed") +
         "|" + Shorten(m.UpdateNotes);
}

TEST(HostileVersionJson, LocalOverrideDefaultsOrTheDocumentedReading) {
  std::vector<Case> cases = JsonCases(
      "defaults",
      "{\"manifest_url\":\"https://u.example/v.json\",\"public_autoupdate_available\":true}",
      std::string(trellax::kProductVersion) + "|https://u.example/v.json|open|");
  cases.push_back(
      {"invalid UTF-8 inside a string", Placement::kFile,
       "{\"update_notes\":\"n\xE2\x82\",\"public_autoupdate_available\":true}",
       std::string(trellax::kProductVersion) + "|" + kDefaultManifestUrl + "|open|n" + kFffd});
  for (const Case& c : cases) {
    TempDir dir;
    const trellax::Layout layout = TempLayout(dir);
    Check(c, layout.ConfigDir + "/version.json",
          [&layout] { return Summary(trellax::LoadLocalManifest(layout, kDefaultManifestUrl)); });
  }
}

// ---- The agent's branding file and bench ledger ----

// A hostile candidate first, then a good branding file: the search passes over what it cannot
// use and takes the good one.
TEST(HostileAgentBranding, PassesOverTheBadCandidate) {
  const std::string good =
      "{\"CompanyName\":\"Good\",\"FleetTelemetry\":{\"Enabled\":true,\"EndpointUrl\":\"https://"
      "g.example\"}}";
  std::vector<Case> cases = JsonCases("good", good, "hostile: Good|https://g.example", true);
  cases.push_back({"invalid UTF-8 inside a string", Placement::kFile,
                   "{\"CompanyName\":\"S\xFF\",\"FleetBeacon\":{\"Enabled\":true,"
                   "\"EndpointUrl\":\"https://e.example/\xC3\"}}",
                   "hostile: S" + kFffd + "|https://e.example/" + kFffd});
  for (const Case& c : cases) {
    TempDir dir;
    const std::vector<std::string> candidates = {dir.path() + "/hostile/branding.json",
                                                 dir.path() + "/good/branding.json"};
    testing_support::MakeDirs(dir.path() + "/good");
    testing_support::WriteText(candidates[1], good);
    Check(c, candidates[0], [&candidates] {
      const Result<sondrel::ActiveConfig> config = sondrel::LoadActiveConfigFrom(candidates);
      if (!config.ok()) return *config.error;
      const std::string source = config.value.SourcePath == candidates[0] ? "hostile: " : "";
      if (source.empty() && config.value.SourcePath != candidates[1]) return std::string("?");
      if (source.empty()) return std::string("good");
      return source + config.value.Branding.CompanyName + "|" + config.value.Telemetry.EndpointUrl;
    });
  }
}

std::string Summary(const sondrel::TelemetryPayload& p) {
  if (p.TicketId.empty() && p.Technician.empty() && p.BenchActions.empty() && p.Customer.empty()) {
    return "unchanged";
  }
  return Shorten(p.TicketId) + "|" + p.Technician + "|" + p.BenchActions + "|" + p.Customer;
}

TEST(HostileBenchLedger, UnchangedOrTheDocumentedReading) {
  const std::string nul(1, '\0');
  const std::string row_for_this_mac = "d,s,T-1,Ana,Sam,c02xk0abjgh5,m,x,n,Fixed\n";
  const Case cases[] = {
      {"50 MiB of tickets ending in the row for this Mac", Placement::kFile, "",
       "FC-9|Sam|Battery|Dana", BigLedgerForThisMac},
      {"50 MiB of tickets, then a row of another width", Placement::kFile, "", "unchanged",
       BigLedgerOfTwoWidths},
      {"NUL bytes are characters, also in the serial number", Placement::kFile,
       std::string(kLedgerHeader) + "d,s,T" + nul + "1,Ana,Sam," + kSerial + ",m,x,n,A" + nul +
           "\n" + "d,s,T-2,Bo,Kim," + kSerial + nul + ",m,x,n,B\n",
       "T" + nul + "1|Sam|A" + nul + "|Ana"},
      {"invalid UTF-8 is kept as it is", Placement::kFile,
       std::string(kLedgerHeader) + "d,s,T-\xFF,An\xC3,Sam," + kSerial + ",m,x,n,\xE2\x82\n",
       "T-\xFF|Sam|\xE2\x82|An\xC3"},
      {"a quote inside an unquoted field", Placement::kFile,
       std::string(kLedgerHeader) + row_for_this_mac + "d,s,T\"2,B,K,x,m,x,n,a\n", "unchanged"},
      {"a quoted field over 100,000 lines", Placement::kFile,
       std::string(kLedgerHeader) + "d,s,\"" + std::string(kDeep, '\n') + "\",Ana,Sam," + kSerial +
           ",m,x,n,Fixed\n",
       std::string(20, '\n') + "...(" + std::to_string(kDeep) + " bytes)|Sam|Fixed|Ana"},
      {"the valid ledger", Placement::kFile, std::string(kLedgerHeader) + row_for_this_mac,
       "T-1|Sam|Fixed|Ana"},
      {"a folder", Placement::kFolder, {}, "unchanged"},
      {"a dangling link", Placement::kDanglingLink, {}, "unchanged"},
      {"a named pipe", Placement::kNamedPipe, {}, "unchanged"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string ledger = dir.path() + "/tickets/master_bench_ledger.csv";
    Check(c, ledger, [&ledger] {
      sondrel::TelemetryPayload payload;
      payload.Serial = kSerial;
      sondrel::ActiveConfig config;
      config.AllowCustPII = true;
      sondrel::enrichFromBenchLedger(payload, config, ledger);
      return Summary(payload);
    });
  }
}

}  // namespace
