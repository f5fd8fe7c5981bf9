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

// Where the secrets of an address lie, found by text alone.
struct SecretPlaces {
  size_t password = std::string::npos;  // the password's first byte; runs up to `at`
  size_t at = std::string::npos;        // the "@" that ends the user information
  size_t query = std::string::npos;     // the first byte after "?"; runs up to `query_end`
  size_t query_end = std::string::npos;
};

SecretPlaces FindSecretPlaces(std::string_view address) {
  SecretPlaces places;
  const size_t scheme_end = address.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  const std::string_view authority = address.substr(start, end - start);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (const size_t colon = authority.find(':'); colon < at) {
      places.password = start + colon + 1;
      places.at = start + at;
    }
  }
  const size_t mark = address.find_first_of("?#", end);
  if (mark != std::string_view::npos && address[mark] == '?') {
    places.query = mark + 1;
    places.query_end = std::min(address.find('#', mark), address.size());
  }
  return places;
}

// Each "&"-separated parameter keeps its name and "="; a non-empty value becomes the mask.
std::string MaskedQuery(std::string_view query) {
  std::string masked;
  for (size_t begin = 0; begin <= query.size();) {
    size_t end = query.find('&', begin);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view parameter = query.substr(begin, end - begin);
    const size_t equals = parameter.find('=');
    const size_t value = equals == std::string_view::npos ? 0 : equals + 1;
    masked += parameter.substr(0, value);
    if (value < parameter.size()) masked += secret::kMask;
    if (end < query.size()) masked += '&';
    begin = end + 1;
  }
  return masked;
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
  const SecretPlaces places = FindSecretPlaces(address);
  if (places.password == std::string::npos) return address;
  return address.substr(0, places.password) + std::string(secret::kMask) +
         address.substr(places.at);
}

std::string WithoutSecrets(const std::string& address) {
  // Blanks after the address are no part of its last value: they stay visible, as the reason
  // the address did not work.
  const std::string_view whole = address;
  const std::string_view core = whole.substr(0, whole.find_last_not_of(" \t\r\n\v\f") + 1);
  const SecretPlaces places = FindSecretPlaces(core);
  std::string shown;
  size_t from = 0;
  if (places.password != std::string::npos) {
    shown.append(core.substr(0, places.password)).append(secret::kMask);
    from = places.at;
  }
  if (places.query == std::string::npos) {
    shown.append(core.substr(from));
  } else {
    shown.append(core.substr(from, places.query - from))
        .append(MaskedQuery(core.substr(places.query, places.query_end - places.query)))
        .append(core.substr(places.query_end));
  }
  return shown.append(whole.substr(core.size()));
}

}  // namespace url
