/*
 * Parses a shop server's command line, runs the one command it names and turns the result into an
 * exit code. ShopMain hands the argument vector to ParseArguments, whose Arguments object every
 * command handler then reads. Handlers open a Store through the data folder or a PostgreSQL
 * address, look the shop up by its token, make their change and write an audit entry. Serve goes
 * further: it gives the store to a Writer and runs the network server until that returns. Exit
 * codes are 0 for success, 2 for input refused up front and 1 for a failure later on.
 */
#include "shop/cli.h"

#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/escape.h"
#include "common/fsutil.h"
#include "common/url.h"
#include "shop/intake.h"
#include "shop/keys.h"
#include "shop/server.h"
#include "shop/store.h"
#include "shop/tls.h"

namespace shop {
namespace {

constexpr const char* kUsage =
    "usage: trellax-shop serve [--data DIR] [--listen HOST:PORT] [--public-url URL]\n"
    "                          [--tls-cert FILE --tls-key FILE] [--database URL]"
    " [--shop-name NAME]\n"
    "       trellax-shop add-shop NAME [--data DIR] [--database URL]\n"
    "       trellax-shop add-key TOKEN [--label TEXT] [--data DIR] [--database URL]\n"
    "       trellax-shop revoke-key TOKEN KEY-ID [--data DIR] [--database URL]\n"
    "       trellax-shop keys TOKEN [--data DIR] [--database URL]\n"
    "       trellax-shop add-login TOKEN USER [--admin] [--data DIR] [--database URL]\n"
    "       trellax-shop silent TOKEN [--after 2d|36h|90m] [--data DIR] [--database URL]\n"
    "       trellax-shop migrate --database postgresql://USER@HOST:PORT/DB [--data DIR]\n";

constexpr const char* kDefaultData = "./trellax-shop-data";
// Loopback by default, so a plain serve needs neither a certificate nor a public address.
constexpr const char* kDefaultListen = "127.0.0.1:8443";
// DatabaseOf and Migrate both join this name to the data folder; they must agree, or migrate would
// look for a different file than the one the other commands write.
constexpr const char* kSqliteFile = "shop.db";
constexpr std::size_t kMinPasswordLength = 10;

// One row of the command table. ParseArguments refuses a flag missing from the row's set and a
// count of plain arguments other than the row's.
struct Command {
  std::string name;
  std::size_t positionals;  // how many plain arguments it takes
  std::set<std::string> flags;
};

// Adding a command takes a row here, a branch in ShopMain and a line in kUsage. The vector is
// static because ParseArguments keeps a pointer into it while it reads the flags.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"serve",
       0,
       {"--data", "--listen", "--public-url", "--tls-cert", "--tls-key", "--database",
        "--shop-name"}},
      {"add-shop", 1, {"--data", "--database"}},
      {"add-key", 1, {"--label", "--data", "--database"}},
      {"revoke-key", 2, {"--data", "--database"}},
      {"keys", 1, {"--data", "--database"}},
      {"add-login", 2, {"--admin", "--data", "--database"}},
      {"silent", 1, {"--after", "--data", "--database"}},
      {"migrate", 0, {"--data", "--database"}},
  };
  return commands;
}

// Flags that stand alone. A switch must also be in its command's flag set, since that set is
// checked first; a flag not listed here consumes the next argument as its value.
const std::set<std::string> kSwitches = {"--admin"};

struct Arguments {
  std::string command;
  std::vector<std::string> positionals;
  // Keyed by flag name with the leading dashes. A switch is stored with an empty value, so its
  // presence is tested with Has and not by looking at Value.
  std::map<std::string, std::string> values;

  // The fallback covers an absent flag only: a flag given as --label= yields the empty string, not
  // the fallback.
  std::string Value(const std::string& flag, const std::string& fallback = "") const {
    const auto found = values.find(flag);
    return found == values.end() ? fallback : found->second;
  }
  bool Has(const std::string& flag) const { return values.count(flag) != 0; }
};

// Looks the command up first, because its row decides which flags are valid. Flags and plain
// arguments may then come in any order, and the number of plain arguments is checked at the end.
// Handlers rely on that check when they index positionals without testing the size.
Result<Arguments> ParseArguments(int argc, char** argv) {
  Arguments args;
  if (argc < 2) return Fail<Arguments>("no command given");
  args.command = argv[1];
  const Command* command = nullptr;
  for (const Command& known : Commands()) {
    if (known.name == args.command) command = &known;
  }
  if (command == nullptr) {
    return Fail<Arguments>("unknown command " + escape::ForLine(args.command));
  }
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Two leading dashes make a flag; anything else, including a word with a single dash, is a
    // plain argument.
    if (arg.rfind("--", 0) != 0) {
      args.positionals.push_back(std::move(arg));
      continue;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first equals sign, so --label=a=b gives the flag --label and the value a=b.
    // The boolean is kept apart from the value because --label= does carry a value, an empty one.
    if (const std::size_t equals = arg.find('='); equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
      has_value = true;
    }
    if (command->flags.count(arg) == 0) {
      return Fail<Arguments>(args.command + " takes no flag " + escape::ForLine(arg));
    }
    if (kSwitches.count(arg) != 0) {
      if (has_value) return Fail<Arguments>(arg + " takes no value");
    } else if (!has_value) {
      if (i + 1 >= argc) return Fail<Arguments>(arg + " needs a value");
      // Takes the next argument whatever it looks like and advances the index past it, so the loop
      // does not read it again as a flag or plain argument.
      value = argv[++i];
    }
    // A repeated flag is an error, so neither value silently wins over the other.
    if (args.values.count(arg) != 0) return Fail<Arguments>(arg + " is given twice");
    args.values[arg] = value;
  }
  if (args.positionals.size() != command->positionals) {
    return Fail<Arguments>(args.command + " takes " + std::to_string(command->positionals) +
                           " argument(s)");
  }
  return Ok(std::move(args));
}

// Wall-clock milliseconds since the Unix epoch, the unit that UtcText and the silence comparison
// in Silent count in.
Millis Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Names who ran the command, for audit entries. It uses the effective user id and falls back to
// the bare number when the account has no entry or the lookup fails.
std::string Actor() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The strings in the passwd entry point into this buffer, so it must live until the name has
  // been copied into the result.
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return std::string("command line (") + found->pw_name + ")";
  }
  return "command line (uid " + std::to_string(geteuid()) + ")";
}

// The data folder holds the database, the spool and the server's keys: it is made private, and
// one that another account could change is refused.
Error PrepareDataFolder(const std::string& dir) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a folder fails the folder test below
  // instead of being accepted in its target's place.
  if (lstat(dir.c_str(), &info) != 0) {
    if (errno != ENOENT) return fsutil::ErrnoText("stat", dir, errno);
    if (Error error = fsutil::MkdirAll(dir, 0700)) return error;
    // Reads the new folder's state, so the type, owner and mode checks below cover a folder just
    // made as well as one that was already there.
    if (lstat(dir.c_str(), &info) != 0) return fsutil::ErrnoText("stat", dir, errno);
  }
  if (!S_ISDIR(info.st_mode)) return "the data folder " + dir + " is not a folder";
  if (info.st_uid != geteuid()) {
    return "the data folder " + dir + " belongs to another account";
  }
  // Tests the write bits for group and others: mode 0775 masked with 022 leaves 020 and is
  // refused, while 0700 leaves 0 and passes.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "the data folder " + dir + " may be changed by other accounts (chmod 700 it)";
  }
  return std::nullopt;
}

bool IsPostgresAddress(std::string_view address) {
  return address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0;
}

// Picks PostgreSQL when --database is given and otherwise the SQLite file in the data folder. The
// PostgreSQL branch returns before the folder is touched, so a caller that also needs the folder
// has to prepare it itself, as Serve does.
Result<Database> DatabaseOf(const Arguments& args, bool prepare_folder) {
  const std::string data = args.Value("--data", kDefaultData);
  if (args.Has("--database")) {
    const std::string address = args.Value("--database");
    if (!IsPostgresAddress(address)) {
      return Fail<Database>("--database takes a postgresql:// address");
    }
    return Ok(Database{Database::Engine::kPostgres, address});
  }
  if (prepare_folder) {
    if (Error error = PrepareDataFolder(data)) return Fail<Database>(std::move(*error));
  }
  return Ok(Database{Database::Engine::kSqlite, fsutil::Join({data, kSqliteFile})});
}

Result<std::unique_ptr<Store>> Open(const Arguments& args) {
  Result<Database> database = DatabaseOf(args, true);
  if (!database.ok()) return Fail<std::unique_ptr<Store>>(std::move(*database.error));
  return OpenStore(database.value);
}

// Scans the shops for an exact token match. The match is moved out of the local list, which is
// discarded on return.
Result<Shop> ShopByToken(Store& store, std::string_view token) {
  Result<std::vector<Shop>> shops = store.Shops();
  if (!shops.ok()) return Fail<Shop>(std::move(*shops.error));
  for (Shop& shop : shops.value) {
    if (shop.token_id == token) return Ok(std::move(shop));
  }
  return Fail<Shop>("no shop has the token " + escape::ForLine(token));
}

// A new key for the shop: stored hashed, shown this once.
Result<std::string> NewKeyFor(Store& store, const Shop& shop, std::string_view label) {
  // The plain key exists only in this variable and what is returned from it; the store receives
  // KeyHash of it. The caller gets the key once both the key row and its audit entry have been
  // written.
  const std::string key = NewApiKey();
  Result<std::int64_t> id = store.AddKey(shop.id, KeyHash(key), label, Now());
  if (!id.ok()) return Fail<std::string>(std::move(*id.error));
  if (Error error =
          store.Audit(shop.id, Actor(), "add key",
                      "key " + std::to_string(id.value) + " " + std::string(label), Now())) {
    return Fail<std::string>(std::move(*error));
  }
  return Ok(key);
}

struct Listen {
  // Held without the square brackets of an IPv6 address; code that prints it puts them back when
  // it finds a colon.
  std::string host;
  std::uint16_t port = 0;
};

Result<Listen> ParseListen(const std::string& text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: [::1]:8443
  // splits into [::1] and 8443. A colon in first place would mean an empty host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return Fail<Listen>("--listen takes HOST:PORT, not " + escape::ForLine(text));
  }
  Listen listen;
  listen.host = text.substr(0, colon);
  if (listen.host.size() > 2 && listen.host.front() == '[' && listen.host.back() == ']') {
    listen.host = listen.host.substr(1, listen.host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  // The number is parsed straight into a 16-bit field, so 70000 is reported as out of range
  // instead of wrapping. Comparing the end pointer refuses trailing text such as 8443x.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), listen.port);
  if (port.empty() || error != std::errc() || end != port.data() + port.size()) {
    return Fail<Listen>("--listen takes HOST:PORT, not " + escape::ForLine(text));
  }
  return Ok(std::move(listen));
}

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Builds the settings for one shop as a single line of JSON, with the keys in the order written
// here. The report and ticket paths are appended to public_url directly, so the caller strips
// trailing slashes first.
std::string Snippet(const Shop& shop, const std::string& public_url, const std::string& key) {
  nlohmann::ordered_json telemetry = {{"Enabled", true},
                                      {"TokenId", shop.token_id},
                                      {"EndpointUrl", public_url + std::string(kReportPath)}};
  nlohmann::ordered_json branding = {{"CompanyName", shop.name},
                                     {"TicketApiKey", key},
                                     {"TicketUploadUrl", public_url + std::string(kTicketsPath)},
                                     {"FleetTelemetry", telemetry}};
  // Without the replace handler, dump throws on a string that is not valid UTF-8, which a shop
  // name from the command line could be; with it, the bad bytes become replacement characters.
  return nlohmann::ordered_json{{"SupportBranding", branding}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Settles the listening address and TLS before it touches the disk, then prepares the folder,
// certificate, store and first shop, and starts the writer and server last. Each step uses what
// the earlier ones made, so the order matters.
int Serve(const Arguments& args, std::ostream& out, std::ostream& err) {
  Result<Listen> listen = ParseListen(args.Value("--listen", kDefaultListen));
  if (!listen.ok()) {
    err << "Error: " << *listen.error << "\n";
    return 2;
  }
  if (args.Has("--tls-cert") != args.Has("--tls-key")) {
    err << "Error: --tls-cert and --tls-key go together\n";
    return 2;
  }
  bool tls = args.Has("--tls-cert");
  // The agents' keys travel in every request's headers: beyond loopback only over TLS, with the
  // shop's certificate or, when it gives none, one the server makes for the public address.
  const bool make_certificate = !tls && !IsLoopback(listen.value.host);
  std::string certificate_host = url::Host(args.Value("--public-url"));
  if (certificate_host.empty() && listen.value.host != "0.0.0.0" && listen.value.host != "::") {
    certificate_host = listen.value.host;
  }
  if (make_certificate && certificate_host.empty()) {
    err << "Error: listening on " << escape::ForLine(listen.value.host)
        << " needs TLS: give --tls-cert and --tls-key, or --public-url with the address the "
           "Macs use (a certificate is made for it), or listen on 127.0.0.1 behind the shop's "
           "HTTPS reverse proxy\n";
    return 2;
  }
  const std::string data = args.Value("--data", kDefaultData);
  // Needed even with --database: the made certificate and the spool live in this folder, and
  // DatabaseOf does not prepare it for PostgreSQL.
  if (Error error = PrepareDataFolder(data)) {
    err << "Error: " << *error << "\n";
    return 1;
  }
  ServerOptions options;
  options.host = listen.value.host;
  options.port = listen.value.port;
  options.tls_cert = args.Value("--tls-cert");
  options.tls_key = args.Value("--tls-key");
  if (make_certificate) {
    Result<Certificate> made = EnsureCertificate(fsutil::Join({data, "tls"}), certificate_host);
    if (!made.ok()) {
      err << "Error: " << *made.error << "\n";
      return 1;
    }
    err << "trellax-shop: no certificate given: " << (made.value.made ? "made" : "using")
        << " a self-signed one for " << escape::ForLine(certificate_host) << ", " << made.value.cert
        << ", SHA-256 fingerprint " << made.value.fingerprint
        << "; the Macs and browsers must trust it, or give --tls-cert and --tls-key\n";
    options.tls_cert = made.value.cert;
    options.tls_key = made.value.key;
    // From here on a made certificate counts like a given one, so the addresses printed later
    // start with https.
    tls = true;
  }
  Result<std::unique_ptr<Store>> store = Open(args);
  if (!store.ok()) {
    err << "Error: " << *store.error << "\n";
    return 1;
  }
  Result<std::vector<Shop>> shops = store.value->Shops();
  if (!shops.ok()) {
    err << "Error: " << *shops.error << "\n";
    return 1;
  }
  std::string first_key;
  // An empty store gets a shop and a key, so serve works without an earlier add-shop. --shop-name
  // is read only here and has no effect once a shop exists.
  if (shops.value.empty()) {
    Result<Shop> shop =
        store.value->AddShop(args.Value("--shop-name", "Shop"), NewTokenId(), Now());
    Result<std::string> key = shop.ok() ? NewKeyFor(*store.value, shop.value, "first key")
                                        : Fail<std::string>(shop.error.value_or(""));
    if (!key.ok()) {
      err << "Error: " << *key.error << "\n";
      return 1;
    }
    first_key = key.value;
    // Puts the new shop in the list that the callback below prints, which also lets it call
    // front() whenever first_key is set.
    shops.value = {shop.value};
  }

  // Shared by the writer and the server. Declared before the writer, it is destroyed after it.
  KeyBook keys;
  IntakeOptions intake;
  intake.spool = fsutil::Join({data, "spool"});
  // The store moves into the writer here, so store.value must not be used below. The shop list and
  // first key were fetched earlier for that reason.
  Result<std::unique_ptr<Writer>> writer = Writer::Start(std::move(store.value), keys, intake);
  if (!writer.ok()) {
    err << "Error: " << *writer.error << "\n";
    return 1;
  }
  // Prints the start-up details using the port it is handed, not the one in options. It captures
  // locals by reference, which works because they outlive the shop::Serve call it is passed to.
  const auto listening = [&](std::uint16_t port) {
    std::string public_url = args.Value("--public-url");
    if (public_url.empty()) {
      // A colon in the host means IPv6, which needs brackets in a URL: host ::1 with port 8443
      // becomes [::1]:8443 after the scheme.
      const bool v6 = options.host.find(':') != std::string::npos;
      public_url = std::string(tls ? "https://" : "http://") + (v6 ? "[" : "") + options.host +
                   (v6 ? "]" : "") + ":" + std::to_string(port);
    }
    while (!public_url.empty() && public_url.back() == '/') public_url.pop_back();
    if (!first_key.empty()) {
      out << "Token: " << shops.value.front().token_id << "\n";
      out << "API key: " << first_key << "\n";
    }
    for (const Shop& shop : shops.value) {
      // The real key is known only in the run that created it. For shops that already existed the
      // store was given just a hash, so a placeholder is printed.
      out << Snippet(shop, public_url, first_key.empty() ? "<API key>" : first_key) << "\n";
    }
    // Flushed because the process now keeps running; a program reading this output through a pipe
    // would otherwise wait for the buffer to fill.
    out << "Listening on " << (tls ? "https://" : "http://")
        << (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host)
        << ":" << port << "\n"
        << std::flush;
  };
  Error served = shop::Serve(options, ServerParts{writer.value.get(), &keys, intake.spool},
                             listening, nullptr);
  // Stops the writer before looking at the result, so it is stopped after a server error as well
  // as after a normal end.
  writer.value->Stop();
  if (served) {
    err << "Error: " << *served << "\n";
    return 1;
  }
  return 0;
}

// Creates the shop and its first key, then prints both. Nothing goes to the output until the key
// is stored and audited, so a failure leaves only the error text.
int AddShop(const Arguments& args, std::ostream& out, std::ostream& err) {
  Result<std::unique_ptr<Store>> store = Open(args);
  if (!store.ok()) {
    err << "Error: " << *store.error << "\n";
    return 1;
  }
  Result<Shop> shop = store.value->AddShop(args.positionals[0], NewTokenId(), Now());
  if (!shop.ok()) {
    err << "Error: " << *shop.error << "\n";
    return 1;
  }
  Result<std::string> key = NewKeyFor(*store.value, shop.value, "first key");
  if (!key.ok()) {
    err << "Error: " << *key.error << "\n";
    return 1;
  }
  out << "Token: " << shop.value.token_id << "\nAPI key: " << key.value << "\n";
  return 0;
}

// The steps form a chain used by several handlers: each runs only if the one before succeeded, and
// otherwise passes its error along. One check at the end therefore covers them all, and
// store.value is dereferenced only after the store has opened.
int AddKey(const Arguments& args, std::ostream& out, std::ostream& err) {
  Result<std::unique_ptr<Store>> store = Open(args);
  Result<Shop> shop = store.ok() ? ShopByToken(*store.value, args.positionals[0])
                                 : Fail<Shop>(store.error.value_or(""));
  Result<std::string> key = shop.ok()
                                ? NewKeyFor(*store.value, shop.value, args.Value("--label", "key"))
                                : Fail<std::string>(shop.error.value_or(""));
  if (!key.ok()) {
    err << "Error: " << *key.error << "\n";
    return 1;
  }
  out << "API key: " << key.value << "\n";
  return 0;
}

int ListKeys(const Arguments& args, std::ostream& out, std::ostream& err) {
  Result<std::unique_ptr<Store>> store = Open(args);
  Result<Shop> shop = store.ok() ? ShopByToken(*store.value, args.positionals[0])
                                 : Fail<Shop>(store.error.value_or(""));
  Result<std::vector<ApiKey>> keys =
      shop.ok() ? store.value->ActiveKeys() : Fail<std::vector<ApiKey>>(shop.error.value_or(""));
  if (!keys.ok()) {
    err << "Error: " << *keys.error << "\n";
    return 1;
  }
  for (const ApiKey& key : keys.value) {
    // ActiveKeys is not limited to one shop, so other shops' keys are dropped here. The id printed
    // is the number revoke-key expects.
    if (key.shop_id != shop.value.id) continue;
    out << key.id << "  " << escape::ForLine(key.label) << "\n";
  }
  return 0;
}

int RevokeKey(const Arguments& args, std::ostream& out, std::ostream& err) {
  std::int64_t key_id = 0;
  const std::string& id_text = args.positionals[1];
  // Parsed before the store is opened, so a mistyped id ends with the usage code 2 and touches
  // nothing. The whole text must be a number: 12x is refused, not read as 12.
  const auto [end, parse_error] =
      std::from_chars(id_text.data(), id_text.data() + id_text.size(), key_id);
  if (parse_error != std::errc() || end != id_text.data() + id_text.size()) {
    err << "Error: KEY-ID is the number `trellax-shop keys` shows\n";
    return 2;
  }
  Result<std::unique_ptr<Store>> store = Open(args);
  Result<Shop> shop = store.ok() ? ShopByToken(*store.value, args.positionals[0])
                                 : Fail<Shop>(store.error.value_or(""));
  Error error = shop.ok() ? store.value->RevokeKey(shop.value.id, key_id, Now())
                          : Error(shop.error.value_or(""));
  if (!error) {
    // Written after the revocation succeeded, so the audit log does not record one that failed. A
    // failed audit entry still makes the command return 1.
    error = store.value->Audit(shop.value.id, Actor(), "revoke key",
                               "key " + std::to_string(key_id), Now());
  }
  if (error) {
    err << "Error: " << *error << "\n";
    return 1;
  }
  out << "Revoked key " << key_id << "; a running server stops taking it within seconds.\n";
  return 0;
}

// One line from standard input, not echoed when it is a terminal.
std::string ReadPassword(std::istream& in, std::ostream& out) {
  // Both tests matter: the stream must be std::cin itself, and standard input must be a terminal.
  // Piped input or another stream is read without a prompt and without touching terminal settings.
  const bool terminal = &in == &std::cin && isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    out << "Password: " << std::flush;
    // Echo is switched off in a copy, so the saved settings can be put back unchanged after the
    // line is read.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string password;
  std::getline(in, password);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    out << "\n";
  }
  // getline removes the newline but not the carriage return of a CRLF line, which would otherwise
  // become part of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// Checks the user name and password before opening the store, so refused input changes nothing.
// The password is hashed once the shop is found, and the store receives the hash.
int AddLogin(const Arguments& args, std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string& user = args.positionals[1];
  if (user.empty() || user.size() > 64 || user.find_first_of(" \t\r\n") != std::string::npos) {
    err << "Error: a user name is 1 to 64 characters without blanks\n";
    return 2;
  }
  const std::string password = ReadPassword(in, out);
  if (password.size() < kMinPasswordLength) {
    err << "Error: the password (read from standard input) needs at least " << kMinPasswordLength
        << " characters\n";
    return 2;
  }
  Result<std::unique_ptr<Store>> store = Open(args);
  Result<Shop> shop = store.ok() ? ShopByToken(*store.value, args.positionals[0])
                                 : Fail<Shop>(store.error.value_or(""));
  Result<std::string> hash =
      shop.ok() ? HashPassword(password) : Fail<std::string>(shop.error.value_or(""));
  // Without --admin the login gets the technician role.
  const Role role = args.Has("--admin") ? Role::kShopAdmin : Role::kTechnician;
  Result<std::int64_t> id =
      hash.ok() ? store.value->AddLogin(shop.value.id, user, hash.value, role, Now())
                : Fail<std::int64_t>(hash.error.value_or(""));
  Error error = id.ok() ? store.value->Audit(shop.value.id, Actor(), "add login",
                                             escape::ForLine(user), Now())
                        : Error(id.error.value_or(""));
  if (error) {
    err << "Error: " << *error << "\n";
    return 1;
  }
  out << "Added the login " << escape::ForLine(user) << " ("
      << (role == Role::kShopAdmin ? "shop admin" : "technician") << ")\n";
  return 0;
}

// "2d", "36h", "90m": a whole number of days, hours or minutes.
std::optional<Millis> ParseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  Millis unit = 0;
  switch (text.back()) {
    case 'd':
      unit = 24LL * 3600 * 1000;
      break;
    case 'h':
      unit = 3600LL * 1000;
      break;
    case 'm':
      unit = 60LL * 1000;
      break;
    default:
      return std::nullopt;
  }
  Millis count = 0;
  const std::string_view digits = text.substr(0, text.size() - 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // Caps the result at 3650 days. Dividing the cap by the unit tests the count before the
  // multiplication, which therefore cannot overflow: for hours the limit is 87,600, so 87600h
  // passes and 87601h does not. from_chars accepts a minus sign, hence the test for negatives.
  if (error != std::errc() || end != digits.data() + digits.size() || count < 0 ||
      count > 3650LL * 24 * 3600 * 1000 / unit) {
    return std::nullopt;
  }
  return count * unit;
}

// Uses the largest unit that divides evenly, so the text may differ from what was typed: 48h comes
// back as 2d. 36h leaves half a day over and stays 36h, and 90m leaves half an hour and stays 90m.
// Any part of a minute is dropped.
std::string DurationText(Millis duration) {
  constexpr Millis kMinute = 60000;
  constexpr Millis kHour = kMinute * 60;
  constexpr Millis kDay = kHour * 24;
  if (duration % kDay == 0) return std::to_string(duration / kDay) + "d";
  if (duration % kHour == 0) return std::to_string(duration / kHour) + "h";
  return std::to_string(duration / kMinute) + "m";
}

// Drops milliseconds and seconds: 90,061,000 is 1 day, 1 hour, 1 minute and 1 second, and gives
// 1970-01-02 01:01 UTC.
std::string UtcText(Millis when) {
  const std::time_t seconds = static_cast<std::time_t>(when / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return std::string(text, length);
}

// Sets how long the shop's Macs may stay silent (with --after), then lists those silent longer.
int Silent(const Arguments& args, std::ostream& out, std::ostream& err) {
  std::optional<Millis> after;
  if (args.Has("--after")) {
    // Parsed before the store is opened, so a bad duration changes nothing.
    after = ParseDuration(args.Value("--after"));
    if (!after) {
      err << "Error: --after takes days, hours or minutes: 2d, 36h, 90m\n";
      return 2;
    }
  }
  Result<std::unique_ptr<Store>> store = Open(args);
  Result<Shop> shop = store.ok() ? ShopByToken(*store.value, args.positionals[0])
                                 : Fail<Shop>(store.error.value_or(""));
  Error error = shop.error;
  if (!error && after) {
    error = store.value->SetSilentAfter(shop.value.id, *after);
    if (!error) {
      error = store.value->Audit(shop.value.id, Actor(), "set silent time", DurationText(*after),
                                 Now());
    }
    // Updates the local copy too, so the list and summary below use the new limit without reading
    // the shop again.
    shop.value.silent_after = *after;
  }
  Result<std::vector<MacRow>> macs =
      error ? Fail<std::vector<MacRow>>(*error) : store.value->Macs(shop.value.id);
  if (!macs.ok()) {
    err << "Error: " << *macs.error << "\n";
    return 1;
  }
  // Taken once, so each Mac is measured against the same moment.
  const Millis now = Now();
  std::size_t silent = 0;
  for (const MacRow& mac : macs.value) {
    // Silence of exactly the limit does not count. With 2d, or 172,800,000 ms, a Mac last seen
    // that long ago is skipped, and one a millisecond older is listed.
    if (now - mac.last_seen <= shop.value.silent_after) continue;
    ++silent;
    // A Mac without a serial number is shown by its mac_key, so the line still identifies it.
    out << escape::ForLine(mac.serial.empty() ? mac.mac_key : mac.serial) << "  "
        << escape::ForLine(mac.machine_name) << "  last heard " << UtcText(mac.last_seen) << "\n";
  }
  out << silent << " of " << macs.value.size() << " Macs silent for more than "
      << DurationText(shop.value.silent_after) << "\n";
  return 0;
}

// Copies the SQLite file in the data folder to the PostgreSQL address. Both stores are opened
// directly and not through Open, which would choose PostgreSQL for either one because --database
// is given.
int Migrate(const Arguments& args, std::ostream& out, std::ostream& err) {
  if (!args.Has("--database")) {
    err << "Error: migrate needs --database postgresql://...\n";
    return 2;
  }
  const std::string source = fsutil::Join({args.Value("--data", kDefaultData), kSqliteFile});
  // A wrong --data is reported here, before either store is opened.
  if (!fsutil::Exists(source)) {
    err << "Error: no SQLite database at " << source << "\n";
    return 1;
  }
  Result<Database> target = DatabaseOf(args, false);
  Result<std::unique_ptr<Store>> from =
      target.ok() ? OpenStore(Database{Database::Engine::kSqlite, source})
                  : Fail<std::unique_ptr<Store>>(target.error.value_or(""));
  // The target is opened only after the source has opened, so an unreadable source leaves the
  // target alone.
  Result<std::unique_ptr<Store>> to =
      from.ok() ? OpenStore(target.value) : Fail<std::unique_ptr<Store>>(from.error.value_or(""));
  Error error = to.ok() ? CopyStore(*from.value, *to.value) : Error(to.error.value_or(""));
  if (error) {
    err << "Error: " << *error << "\n";
    return 1;
  }
  out << "Copied every shop from " << source << " to PostgreSQL\n";
  return 0;
}

}  // namespace

// The streams are parameters, so a caller can supply its own in place of the standard ones. The
// usage text follows parsing errors only; later errors print just their own message.
int ShopMain(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
  Result<Arguments> args = ParseArguments(argc, argv);
  if (!args.ok()) {
    err << "Error: " << *args.error << "\n" << kUsage;
    return 2;
  }
  // Runs before any command, because tokens, keys and password hashes are made inside the
  // handlers.
  if (!StartCrypto()) {
    err << "Error: libsodium could not start (no source of randomness)\n";
    return 1;
  }
  const std::string& command = args.value.command;
  if (command == "serve") return Serve(args.value, out, err);
  if (command == "add-shop") return AddShop(args.value, out, err);
  if (command == "add-key") return AddKey(args.value, out, err);
  if (command == "keys") return ListKeys(args.value, out, err);
  if (command == "revoke-key") return RevokeKey(args.value, out, err);
  if (command == "add-login") return AddLogin(args.value, in, out, err);
  if (command == "silent") return Silent(args.value, out, err);
  // ParseArguments has already refused unknown names, so migrate is the one left. A command added
  // to the table without a branch above would end up here and run the migration.
  return Migrate(args.value, out, err);
}

}  // namespace shop
