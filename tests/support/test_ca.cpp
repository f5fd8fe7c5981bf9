/*
 * Builds a throwaway certificate chain by running the openssl command five times: a CA key, the
 * self-signed CA certificate, a server key, a signing request, and the server certificate signed
 * by the CA. Later steps read files that earlier ones wrote, so the first failure ends the run and
 * its text comes back in the error field.
 */
#include "support/test_ca.h"

#include <random>
#include <vector>

#include "common/process.h"
#include "support/sandbox.h"

namespace testing_support {
namespace {

// Our own configuration, so that the system's openssl.cnf adds nothing.
constexpr const char* kOpensslConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = TRELLAX test CA
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

}  // namespace

TestCa MakeTestCa(const std::string& dir) {
  TestCa ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", ""};
  const std::string config = dir + "/openssl.cnf";
  const std::string ca_key = dir + "/ca.key";
  const std::string request = dir + "/server.csr";
  WriteText(config, kOpensslConfig);
  // A fresh serial each time: clients may remember certificates by issuer and serial.
  std::random_device random;
  // The first draw is shifted up 16 bits and the low 16 bits of the second fill the gap, so draws
  // of 1 and 0x20005 give 65536 + 5 = 65541.
  const std::string serial =
      std::to_string((static_cast<unsigned long long>(random()) << 16) | (random() & 0xffff));
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ca_key},
      {"openssl", "req", "-x509", "-new", "-config", config, "-extensions", "ca_ext", "-key",
       ca_key, "-out", ca.ca_cert, "-days", "2", "-subj", "/CN=TRELLAX test CA"},
      {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ca.server_key},
      {"openssl", "req", "-new", "-config", config, "-key", ca.server_key, "-out", request, "-subj",
       "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", request, "-CA", ca.ca_cert, "-CAkey", ca_key,
       "-set_serial", serial, "-out", ca.server_cert, "-days", "2", "-extfile", config,
       "-extensions", "server_ext"},
  };
  for (const auto& step : steps) {
    proc::RunResult run = proc::Run(step, proc::Capture::kCombined);
    if (!run.Succeeded()) {
      ca.error = step[0] + " " + step[1] + " failed: " + run.error + run.output;
      return ca;
    }
  }
  return ca;
}

}  // namespace testing_support
