// A throwaway certificate authority and a server certificate it signed, for HTTPS tests on
// loopback: trust the CA through SSL_CERT_FILE and serve with the server's pair.
#pragma once

#include <string>

namespace testing_support {

struct TestCa {
  std::string ca_cert;      // PEM file of the CA certificate
  std::string server_cert;  // PEM file of a certificate for 127.0.0.1 and localhost
  std::string server_key;   // PEM file of its private key
  std::string error;        // empty when all three were made
};

// Makes the files in `dir` with the openssl command (valid from now for two days).
TestCa MakeTestCa(const std::string& dir);

}  // namespace testing_support
