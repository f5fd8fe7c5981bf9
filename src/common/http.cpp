#include "common/http.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

// libcurl is reached only through the pointers resolved below; its header gives the types and
// constants. Typecheck macros would wrap names we never call, deprecation marks would flag the
// bitmask options kept for older libraries.
#define CURL_DISABLE_TYPECHECK 1
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include "common/secret.h"
#include "common/unicode.h"
#include "common/url.h"

namespace http {
namespace {

// The system's own libcurl, loaded at the first exchange.
#if defined(__APPLE__)
constexpr const char* kCurlLibrary = "/usr/lib/libcurl.4.dylib";
#else
constexpr const char* kCurlLibrary = "libcurl.so.4";
#endif

constexpr long kMaxRedirects = 10;
constexpr const char* kWebProtocols = "http,https";
constexpr long kWebProtocolBits = CURLPROTO_HTTP | CURLPROTO_HTTPS;
constexpr const char* kSecureProtocol = "https";
constexpr long kSecureProtocolBits = CURLPROTO_HTTPS;

// Headers whose values are credentials: kept out of every error text.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Proxy-Authorization",
                                                   "X-API-Key"};

struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string load_error;  // empty when usable
};

template <typename F>
void Resolve(void* library, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  if (slot == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

CurlApi LoadCurlApi() {
  CurlApi api;
  void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    api.load_error = std::string("cannot load libcurl: ") + (why ? why : kCurlLibrary);
    return api;
  }
  std::string missing;
  Resolve(library, "curl_global_init", api.global_init, missing);
  Resolve(library, "curl_easy_init", api.easy_init, missing);
  Resolve(library, "curl_easy_setopt", api.easy_setopt, missing);
  Resolve(library, "curl_easy_perform", api.easy_perform, missing);
  Resolve(library, "curl_easy_getinfo", api.easy_getinfo, missing);
  Resolve(library, "curl_easy_cleanup", api.easy_cleanup, missing);
  Resolve(library, "curl_easy_strerror", api.easy_strerror, missing);
  Resolve(library, "curl_slist_append", api.slist_append, missing);
  Resolve(library, "curl_slist_free_all", api.slist_free_all, missing);
  if (!missing.empty()) {
    api.load_error = std::string("cannot use libcurl at ") + kCurlLibrary + ": missing " + missing;
    return api;
  }
  // The library stays loaded for the rest of the process.
  CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    api.load_error = std::string("cannot initialise libcurl: ") + api.easy_strerror(rc);
  }
  return api;
}

// Loaded and initialised once, on first use; the static's initialisation is thread-safe.
const CurlApi& Curl() {
  static const CurlApi api = LoadCurlApi();
  return api;
}

bool IsHttps(const Request& request) { return url::Scheme(request.url) == "https"; }

bool IsCredentialHeader(const Header& header) {
  return std::any_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders),
                     [&](std::string_view name) { return unicode::EqualFold(name, header.name); });
}

// libcurl sends the caller's own headers to wherever a redirect leads, so a request carrying a
// credential in one is never redirected: the redirect's answer is the answer.
bool MayFollowRedirects(const Request& request) {
  return request.follow_redirects &&
         std::none_of(request.headers.begin(), request.headers.end(), IsCredentialHeader);
}

const char* MethodName(Method method) { return method == Method::kPost ? "POST" : "GET"; }

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out +=
        {kDigits[v >> 18], kDigits[(v >> 12) & 63], rest == 2 ? kDigits[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

// Texts that must never appear in an error: the password, the encoded credentials, and the
// values of credential headers (whole, and the token after a scheme word such as "Bearer").
std::vector<std::string> SecretsOf(const Request& request) {
  std::vector<std::string> secrets;
  if (request.auth && !request.auth->password.empty()) {
    secrets.push_back(request.auth->password);
    secrets.push_back(Base64(request.auth->user + ":" + request.auth->password));
  }
  for (const Header& header : request.headers) {
    if (!IsCredentialHeader(header)) continue;
    const std::string value = unicode::TrimSpace(header.value);
    if (value.empty()) continue;
    secrets.push_back(value);
    size_t blank = value.find_last_of(" \t");
    if (blank != std::string::npos) secrets.push_back(unicode::TrimSpace(value.substr(blank)));
  }
  return secrets;
}

// RFC 9110 token characters, the only ones a header name may hold.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

Error CheckHeaders(const std::vector<Header>& headers) {
  for (const Header& header : headers) {
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c));
        })) {
      return "invalid header name \"" + header.name + "\"";
    }
    // The value itself is left out of the text: it may be a credential.
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "invalid value for header \"" + header.name + "\": line breaks and NUL bytes";
    }
  }
  return std::nullopt;
}

std::string FormatLimit(std::chrono::milliseconds limit) {
  char digits[32];
  double seconds = static_cast<double>(limit.count()) / 1000.0;
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seconds);
  if (ec != std::errc()) return std::to_string(limit.count()) + " ms";
  return std::string(digits, end) + " s";
}

// libcurl follows every 3xx answer that carries a Location.
bool IsRedirectStatus(int status) { return status >= 300 && status <= 399; }

// What the callbacks learn during one exchange.
struct Exchange {
  std::size_t max_body = 0;
  bool follows_redirects = false;
  std::string body;
  bool capped = false;
  // The header block being received.
  int block_status = 0;
  std::string block_location;
  // The last complete header block of an answer (informational ones left out), and where it
  // redirects to when the client goes on to follow it.
  int answered_status = 0;
  std::string followed_location;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t length = size * count;
  size_t room = exchange->max_body - exchange->body.size();
  if (length <= room) {
    exchange->body.append(data, length);
    return length;
  }
  // Stop reading here: any count but `length` ends the transfer.
  exchange->body.append(data, room);
  exchange->capped = true;
  return 0;
}

int ParseStatusLine(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  std::string_view rest = line.substr(blank + 1);
  int status = 0;
  auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), status);
  return ec == std::errc() && end == rest.data() + 3 ? status : 0;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    exchange->block_status = ParseStatusLine(line);
    exchange->block_location.clear();
  } else if (unicode::TrimSpace(line).empty()) {
    if (exchange->block_status >= 200) {
      exchange->answered_status = exchange->block_status;
      exchange->followed_location =
          exchange->follows_redirects && IsRedirectStatus(exchange->block_status)
              ? exchange->block_location
              : "";
    }
  } else if (constexpr std::string_view kLocation = "location:";
             line.size() >= kLocation.size() &&
             unicode::EqualFold(line.substr(0, kLocation.size()), kLocation)) {
    exchange->block_location = unicode::TrimSpace(line.substr(kLocation.size()));
  }
  return size * count;
}

struct CodeText {
  CURLcode code;
  std::string_view text;
};

// What a failed transfer means, in words; codes with richer texts are handled in Describe.
constexpr CodeText kCodeTexts[] = {
    {CURLE_COULDNT_RESOLVE_HOST, "name lookup failed"},
    {CURLE_COULDNT_RESOLVE_PROXY, "name lookup of the proxy failed"},
    {CURLE_PEER_FAILED_VERIFICATION, "certificate problem"},
    {CURLE_SSL_CACERT_BADFILE, "certificate problem: the trusted certificates cannot be read"},
    {CURLE_SSL_CERTPROBLEM, "certificate problem"},
    {CURLE_SSL_ISSUER_ERROR, "certificate problem"},
    {CURLE_SSL_CONNECT_ERROR, "TLS handshake failed"},
    {CURLE_UNSUPPORTED_PROTOCOL, "unsupported scheme"},
    {CURLE_URL_MALFORMAT, "invalid address"},
    {CURLE_GOT_NOTHING, "the server closed the connection without answering"},
    {CURLE_SEND_ERROR, "the connection broke while sending"},
    {CURLE_RECV_ERROR, "the connection broke while receiving"},
    {CURLE_PARTIAL_FILE, "the answer ended before its announced length"},
    {CURLE_WEIRD_SERVER_REPLY, "the answer is not valid HTTP"},
    {CURLE_OUT_OF_MEMORY, "out of memory"},
};

std::string ConnectFailure(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "connection timed out";
    case ENETUNREACH:
      return "network unreachable";
    case EHOSTUNREACH:
      return "host unreachable";
    default:
      return "could not connect";
  }
}

// What went wrong, then `when` (where in the exchange), then libcurl's own words.
std::string Describe(const CurlApi& api, CURL* easy, CURLcode rc, const Exchange& exchange,
                     const Request& request, const char* curl_detail, std::string_view when) {
  std::string what;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    what = "time limit of " + FormatLimit(request.timeout) + " for the whole exchange ran out";
  } else if (rc == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    api.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    what = ConnectFailure(os_errno);
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && !exchange.followed_location.empty()) {
    std::string scheme = url::Scheme(exchange.followed_location);
    what = "refused to follow a redirect to " +
           (scheme.empty() ? std::string("an address") : "a \"" + scheme + "\" address") +
           (IsHttps(request) ? ": only https is allowed after an https address"
                             : ": only http and https are allowed");
  } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
    what = "more than " + std::to_string(kMaxRedirects) + " redirects";
  } else {
    auto known = std::find_if(std::begin(kCodeTexts), std::end(kCodeTexts),
                              [rc](const CodeText& entry) { return entry.code == rc; });
    what = known != std::end(kCodeTexts) ? std::string(known->text) : api.easy_strerror(rc);
  }
  std::string detail = unicode::TrimSpace(curl_detail);
  if (detail.empty()) detail = api.easy_strerror(rc);
  bool repeats = detail == what;
  what += when;
  if (!repeats) what += " (" + std::string(detail) + ")";
  return what;
}

// Collects option failures so that Send checks them once.
struct Options {
  const CurlApi& api;
  CURL* easy;
  CURLcode first_failure = CURLE_OK;
  CURLoption failed_option{};

  template <typename T>
  CURLcode Set(CURLoption option, T value) {
    CURLcode rc = api.easy_setopt(easy, option, value);
    if (rc != CURLE_OK && first_failure == CURLE_OK) {
      first_failure = rc;
      failed_option = option;
    }
    return rc;
  }
  CURLcode SetLong(CURLoption option, long value) { return Set(option, value); }
};

// Only http and https for the first address; a redirect from https stays on https, so that
// nothing meant for a protected exchange goes out in the clear. Libraries before 7.85 know only
// the bit masks.
void RestrictToWeb(Options& options, bool https) {
  const char* redirect_protocols = https ? kSecureProtocol : kWebProtocols;
#if CURL_AT_LEAST_VERSION(7, 85, 0)
  if (options.api.easy_setopt(options.easy, CURLOPT_PROTOCOLS_STR, kWebProtocols) == CURLE_OK &&
      options.api.easy_setopt(options.easy, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols) ==
          CURLE_OK) {
    return;
  }
#else
  (void)redirect_protocols;
#endif
  options.SetLong(CURLOPT_PROTOCOLS, kWebProtocolBits);
  options.SetLong(CURLOPT_REDIR_PROTOCOLS, https ? kSecureProtocolBits : kWebProtocolBits);
}

// The system's trust stays in place; SSL_CERT_FILE and SSL_CERT_DIR replace the bundle file and
// the folder of certificates respectively, as OpenSSL's own tools do.
void ApplyTrustOverrides(Options& options) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    options.Set(CURLOPT_CAINFO, file);
    options.Set(CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    options.Set(CURLOPT_CAPATH, dir);
    options.Set(CURLOPT_PROXY_CAPATH, dir);
  }
}

struct Transfer {
  const CurlApi& api;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  ~Transfer() {
    if (headers != nullptr) api.slist_free_all(headers);
    if (easy != nullptr) api.easy_cleanup(easy);
  }
};

// The request's headers in order, then the entries that switch off what libcurl would add on
// its own ("Name:" removes a header; "Name;" sends one with an empty value).
bool BuildHeaderList(const CurlApi& api, const Request& request, curl_slist*& list) {
  auto append = [&](const std::string& line) {
    curl_slist* grown = api.slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  };
  bool has_content_type = false;
  for (const Header& header : request.headers) {
    has_content_type = has_content_type || unicode::EqualFold(header.name, "Content-Type");
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append(line)) return false;
  }
  if (request.method == Method::kPost) {
    if (!append("Expect:")) return false;
    if (!has_content_type && !append("Content-Type:")) return false;
  }
  return true;
}

}  // namespace

Error CheckUrl(const std::string& address) {
  auto invalid = [&](std::string_view why) {
    return "invalid address \"" + url::WithoutPassword(address) + "\": " + std::string(why);
  };
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return invalid("blanks and control characters are not allowed");
  }
  std::optional<url::Parts> parts = url::Split(address);
  if (!parts || parts->scheme.empty()) {
    return invalid("not an absolute address (scheme://host/...)");
  }
  if (parts->scheme != "http" && parts->scheme != "https") {
    return invalid("the scheme \"" + parts->scheme + "\" is not supported, only http and https");
  }
  if (parts->bracket_unclosed) return invalid("unclosed \"[\" in the host");
  if (parts->text_after_host) return invalid("text after the host");
  const std::string& host = parts->host;
  const std::string_view port = parts->port;
  if (host.empty() || host == "[]") return invalid("no host name");
  if (!port.empty()) {
    unsigned number = 0;
    auto [last, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || last != port.data() + port.size() || number > 65535) {
      return invalid("the port is not a number from 0 to 65535");
    }
  }
  return std::nullopt;
}

Result<Response> Send(const Request& request) {
  const std::string prefix =
      std::string(MethodName(request.method)) + " " + url::WithoutPassword(request.url) + ": ";
  if (Error bad = CheckUrl(request.url)) return Fail<Response>(*bad);
  if (Error bad = CheckHeaders(request.headers)) return Fail<Response>(prefix + *bad);
  if (request.timeout.count() <= 0) return Fail<Response>(prefix + "no time limit given");

  const CurlApi& api = Curl();
  if (!api.load_error.empty()) return Fail<Response>(prefix + api.load_error);
  Transfer transfer{api, api.easy_init()};
  if (transfer.easy == nullptr) return Fail<Response>(prefix + "cannot start a libcurl transfer");
  if (!BuildHeaderList(api, request, transfer.headers))
    return Fail<Response>(prefix + "out of memory");

  Exchange exchange;
  exchange.max_body = request.max_body_bytes;
  exchange.follows_redirects = MayFollowRedirects(request);
  char curl_detail[CURL_ERROR_SIZE] = {};

  Options options{api, transfer.easy};
  options.Set(CURLOPT_ERRORBUFFER, curl_detail);
  options.Set(CURLOPT_URL, request.url.c_str());
  options.SetLong(CURLOPT_NOSIGNAL, 1L);
  options.SetLong(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  RestrictToWeb(options, IsHttps(request));
  options.SetLong(CURLOPT_FOLLOWLOCATION, exchange.follows_redirects ? 1L : 0L);
  options.SetLong(CURLOPT_MAXREDIRS, kMaxRedirects);
  options.SetLong(CURLOPT_SSL_VERIFYPEER, 1L);
  options.SetLong(CURLOPT_SSL_VERIFYHOST, 2L);
  ApplyTrustOverrides(options);
  // A proxy's own answer to CONNECT is not the server's answer.
  options.SetLong(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  options.Set(CURLOPT_WRITEFUNCTION, &OnBody);
  options.Set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  options.Set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  options.Set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  if (request.method == Method::kPost) {
    options.SetLong(CURLOPT_POST, 1L);
    options.Set(CURLOPT_POSTFIELDS, request.body.data());
    options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    options.SetLong(CURLOPT_HTTPGET, 1L);
  }
  options.Set(CURLOPT_HTTPHEADER, transfer.headers);
  if (request.auth) {
    options.SetLong(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    // The user name and password go to the first address's own host, port and scheme only,
    // never to where a redirect leads (libcurl's default, stated so that it stays).
    options.SetLong(CURLOPT_UNRESTRICTED_AUTH, 0L);
    options.Set(CURLOPT_USERNAME, request.auth->user.c_str());
    options.Set(CURLOPT_PASSWORD, request.auth->password.c_str());
  }
  if (options.first_failure != CURLE_OK) {
    return Fail<Response>(prefix + "libcurl refused option " +
                          std::to_string(static_cast<int>(options.failed_option)) + ": " +
                          api.easy_strerror(options.first_failure));
  }

  CURLcode rc = api.easy_perform(transfer.easy);
  Response response;
  if (rc == CURLE_OK) {
    long status = 0;
    api.easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
  } else if (rc == CURLE_WRITE_ERROR && exchange.capped) {
    response.status = exchange.answered_status;
  } else if (exchange.answered_status != 0 && exchange.followed_location.empty()) {
    // The final answer's headers arrived; only its body could not be read whole.
    response.status = exchange.answered_status;
    response.body_error =
        secret::Mask(prefix + Describe(api, transfer.easy, rc, exchange, request, curl_detail,
                                       " while reading the answer's body"),
                     SecretsOf(request));
  } else {
    return Fail<Response>(
        secret::Mask(prefix + Describe(api, transfer.easy, rc, exchange, request, curl_detail, ""),
                     SecretsOf(request)));
  }
  response.body = std::move(exchange.body);
  response.body_truncated = exchange.capped;
  return Ok(std::move(response));
}

}  // namespace http
