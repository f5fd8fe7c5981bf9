// The pieces of a web address, read the one way every module reads them: the update check and
// the agent decide from them where a request may go, the technician screen shows the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace url {

// "scheme://userinfo@host:port/path?query#fragment", split without checking any piece.
struct Parts {
  std::string scheme;             // in lower case; empty when the address has no "scheme://"
  std::string userinfo;           // before the last "@" of the authority; empty when none
  std::string host;               // as written; an IPv6 literal keeps its brackets
  std::string port;               // the digits after the host's ":" as written; empty when none
  std::string rest;               // from the first "/", "?" or "#" after the authority on
  bool bracket_unclosed = false;  // "[" opens the host and no "]" closes it
  bool text_after_host = false;   // "[::1]x": something other than ":port" follows the "]"
};

// Splits `address`; without "scheme://" the whole text up to the path is the authority. Nothing
// when the scheme part holds characters no scheme may hold.
std::optional<Parts> Split(std::string_view address);

// The host of `address` for people to read: brackets of an IPv6 literal removed, empty when the
// address has none. "https://user@host:8443/path" gives "host".
std::string Host(std::string_view address);

// The lower-case scheme of `address` ("https"), empty when it has none.
std::string Scheme(std::string_view address);

// The address with the password of its user information replaced by the secret mask, for texts
// that quote an address.
std::string WithoutPassword(const std::string& address);

// The address with everything that may be a secret masked, for what is kept or written down: the
// password of the user information and the value of every query parameter (a program cannot tell
// a token from a shop number; a parameter without "=" counts as a value, since a bare token is
// one). The names of the parameters, the fragment and everything else stay exactly as written.
// Read by text, not by Split, so that an address that does not parse leaks nothing either:
// without "://" the authority is the text before the first "/", "?" or "#".
std::string WithoutSecrets(const std::string& address);

}  // namespace url
