#include "common/url.h"

#include <algorithm>

#include "common/secret.h"

namespace url {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The text before the first ":" in lower case when it is a well-formed scheme, else empty.
std::string SchemeBefore(std::string_view address, size_t colon) {
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(address[i], i == 0)) return "";
  }
  std::string scheme(address.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), AsciiLower);
  return scheme;
}

}  // namespace

std::optional<Parts> Split(std::string_view address) {
  Parts parts;
  size_t start = 0;
  if (size_t scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    parts.scheme = SchemeBefore(address, scheme_end);
    if (parts.scheme.empty()) return std::nullopt;
    start = scheme_end + 3;
  }
  size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  std::string_view authority = address.substr(start, end - start);
  parts.rest = std::string(address.substr(end));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      parts.bracket_unclosed = true;
      parts.host = std::string(authority);
      return parts;
    }
    parts.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) parts.text_after_host = true;
    if (after.starts_with(':')) parts.port = std::string(after.substr(1));
    return parts;
  }
  size_t colon = authority.find(':');
  parts.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) parts.port = std::string(authority.substr(colon + 1));
  return parts;
}

std::string Host(std::string_view address) {
  std::optional<Parts> parts = Split(address);
  if (!parts) return "";
  std::string_view host = parts->host;
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    if (host.ends_with(']')) host.remove_suffix(1);
  }
  return std::string(host);
}

std::string Scheme(std::string_view address) { return SchemeBefore(address, address.find(':')); }

std::string WithoutPassword(const std::string& address) {
  size_t scheme_end = address.find("://");
  if (scheme_end == std::string::npos) return address;
  size_t start = scheme_end + 3;
  size_t end = address.find_first_of("/?#", start);
  if (end == std::string::npos) end = address.size();
  size_t at = address.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return address;
  size_t colon = address.find(':', start);
  if (colon == std::string::npos || colon > at) return address;
  return address.substr(0, colon + 1) + std::string(secret::kMask) + address.substr(at);
}

}  // namespace url
