// The server's own certificate, for a shop that has none yet: a self-signed one (ECDSA P-256,
// SHA-256, valid 825 days) for the address the Macs and browsers use, made once in a folder of
// the data folder and used again at every start. Whoever connects must trust it: its SHA-256
// fingerprint is shown so it can be checked, or installed on the Macs by a profile.
#pragma once

#include <string>

#include "common/error.h"

namespace shop {

struct Certificate {
  std::string cert;         // PEM certificate
  std::string key;          // PEM private key (mode 0600)
  std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:..."
  bool made = false;        // made by this call
};

// The certificate in `folder` (cert.pem, key.pem), made for `host` (a name, or an IPv4 or IPv6
// address) when there is none.
Result<Certificate> EnsureCertificate(const std::string& folder, const std::string& host);

}  // namespace shop
