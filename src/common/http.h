// HTTP and HTTPS exchanges for the few places that talk to a server (the update check, the
// agent's report and ticket upload). Each Send is one self-contained exchange; calls from
// several threads at once are fine.
//
// What every exchange does, with no switch to change it:
// - one request, GET or POST, to an absolute http:// or https:// address;
// - the caller's headers sent in the caller's order (a POST body's Content-Length is added from
//   its size; no "Expect: 100-continue" pause, no form content type unless the caller sets one);
// - one time limit for everything: connecting, TLS, redirects, sending, the answer's headers and
//   reading its body;
// - redirects (3xx with a Location) followed as an ordinary client does, at most 10, only to
//   http and https, and from an https address only to https; a POST turns into a GET after 301,
//   302 and 303 and stays a POST after 307 and 308. A request that says so, or that carries a
//   credential header (Authorization, Proxy-Authorization, X-API-Key), follows none: the 3xx
//   itself is the answer, so that no secret travels to where a server points;
// - basic authentication sent only to the first address's host, port and scheme, never along
//   a redirect;
// - proxies taken from the environment the usual way: http_proxy (lower case only),
//   https_proxy / HTTPS_PROXY, ALL_PROXY / all_proxy, no_proxy / NO_PROXY;
// - certificates checked (chain and host name) against the system's trust, with the standard
//   SSL_CERT_FILE / SSL_CERT_DIR overrides when set;
// - at most `max_body_bytes` of the answer's body kept; reading stops there and that is not a
//   failure;
// - error texts say what went wrong and never contain the password or credential header values.
//
// libcurl is loaded at the first exchange, not at program start: most runs of both programs
// never use the network and should not pay for loading it and its many libraries.
//
// Example:
//   http::Request request;
//   request.method = http::Method::kPost;
//   request.url = endpoint;
//   request.headers = {{"Content-Type", "application/json; charset=utf-8"},
//                      {"User-Agent", "Example/1.0"}};
//   request.body = json;
//   request.timeout = std::chrono::seconds(5);
//   request.max_body_bytes = 4096;
//   Result<http::Response> sent = http::Send(request);
//   if (!sent.ok()) return sent.error;          // no answer: refused, lookup, time-out, TLS...
//   int code = sent.value.status;               // an answer arrived with this final status
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace http {

enum class Method { kGet, kPost };

struct Header {
  std::string name;
  std::string value;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  Method method = Method::kGet;
  std::string url;                // used exactly as given; see CheckUrl
  std::vector<Header> headers;    // sent in this order
  std::string body;               // POST only: these exact bytes
  std::optional<BasicAuth> auth;  // sent with the first request, no challenge needed
  bool follow_redirects = true;   // false: a 3xx answer is the final answer
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // whole exchange, > 0
  std::size_t max_body_bytes = 1 << 20;                          // of the final answer's body
};

struct Response {
  int status = 0;               // status code of the final answer (after any redirects)
  std::string body;             // its first bytes, at most max_body_bytes
  bool body_truncated = false;  // more body followed and was left unread
  // Reading the body failed after the answer's headers had arrived (the time limit ran out, the
  // connection broke, the body ended before its announced length). `status` is still valid.
  Error body_error;
};

// Whether a request can be built for `url`: an absolute http or https address with a host, no
// blanks or control characters anywhere (also not around it). The error text quotes the
// address with any password in it masked.
Error CheckUrl(const std::string& url);

// Sends the request and waits for the answer, within request.timeout. Fails, without a
// response, when the request cannot be built (the same errors as CheckUrl, bad header names or
// values, no time limit) or when no answer arrives (libcurl cannot be loaded, name lookup,
// refused connection, certificate problem, time limit, redirect to another scheme, too many
// redirects...). Callers that must tell "cannot be built" from "no answer" call CheckUrl first.
Result<Response> Send(const Request& request);

}  // namespace http
