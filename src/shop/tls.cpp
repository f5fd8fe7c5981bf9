/*
 * Gives the server its certificate and key: a pair already in the folder is used again, otherwise
 * a new one is made. EnsureCertificate builds and signs the certificate wholly in memory before it
 * writes either file, so an OpenSSL failure leaves no half-written pair. The presence of both
 * files is the only sign that the work was finished, which is why the order of writing matters.
 * Both paths end in the same fingerprint calculation.
 */
#include "shop/tls.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/fsutil.h"

namespace shop {
namespace {

// 825 days come to 71,280,000 seconds, counted from the moment of making.
constexpr long kValidSeconds = 825L * 24 * 3600;  // the longest browsers accept

// One deleter with an overload per type, so Owned works for each of them. The result of fclose is
// dropped, so whoever writes a file must flush it and check that first.
struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
  void operator()(BIGNUM* number) const { BN_free(number); }
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Host names and addresses only: the name goes into OpenSSL's extension syntax, where a comma
// would add a name of its own choosing.
bool IsPlainHost(const std::string& host) {
  // 253 characters is the longest a DNS name can be in text form. The colon is let through for
  // IPv6; "a.local,DNS:b.local" fails on its comma.
  return !host.empty() && host.size() <= 253 &&
         host.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:") ==
             std::string::npos;
}

// Hashes the certificate's DER form, so the text layout of the PEM file doesn't matter. SHA-256
// gives 32 bytes, hence 64 digits and 31 colons; a failed digest gives an empty string.
std::string Fingerprint(X509* cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest.data(), &length) != 1) return "";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    // High half first: 0xAB gives 10, "A", then 11, "B".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xF];
  }
  return text;
}

// Opens a new file for writing with `mode`; never one that is there already.
Result<Owned<std::FILE>> CreateFile(const std::string& path, mode_t mode) {
  // O_EXCL makes an existing path an error, so leftovers must be removed beforehand. The mode
  // applies from creation, leaving no moment when the key has wider permissions.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail<Owned<std::FILE>>(fsutil::ErrnoText("open", path, errno));
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    // Saved first because close may overwrite errno. Once fdopen succeeds, the stream owns the
    // descriptor.
    const int error = errno;
    close(fd);
    return Fail<Owned<std::FILE>>(fsutil::ErrnoText("open", path, error));
  }
  return Ok(Owned<std::FILE>(file));
}

// Only the certificate is opened and parsed; the key is passed on as a path.
Result<Certificate> Load(const std::string& cert_path, const std::string& key_path) {
  const Owned<std::FILE> file(std::fopen(cert_path.c_str(), "re"));
  if (!file) return Fail<Certificate>(fsutil::ErrnoText("open", cert_path, errno));
  const Owned<X509> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail<Certificate>(cert_path + ": not a PEM certificate");
  return Ok(Certificate{cert_path, key_path, Fingerprint(cert.get()), false});
}

}  // namespace

Result<Certificate> EnsureCertificate(const std::string& folder, const std::string& host) {
  const std::string cert_path = fsutil::Join({folder, "cert.pem"});
  const std::string key_path = fsutil::Join({folder, "key.pem"});
  // A complete pair is returned whatever the host is, so a new host name takes effect only once
  // one of the files is gone.
  if (fsutil::Exists(cert_path) && fsutil::Exists(key_path)) return Load(cert_path, key_path);
  if (!IsPlainHost(host)) {
    return Fail<Certificate>("cannot make a certificate for the host name " + host);
  }
  if (Error error = fsutil::MkdirAll(folder, 0700)) return Fail<Certificate>(std::move(*error));
  // One of the two without the other is what a start cut short left behind.
  for (const std::string& path : {key_path, cert_path}) {
    // A file that isn't there is fine; any other failure stops here, since CreateFile would refuse
    // the path later.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail<Certificate>(fsutil::ErrnoText("remove", path, errno));
    }
  }

  const Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  const Owned<X509> cert(X509_new());
  const Owned<BIGNUM> serial(BN_new());
  // A 127-bit serial stays positive and within the 20 bytes X.509 allows. Version 2 means X.509
  // v3, counted from zero, which extensions require. The start lies an hour back so that a client
  // whose clock runs slow still accepts it.
  if (!key || !cert || !serial ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_set_version(cert.get(), 2) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Fail<Certificate>("the certificate could not be made (OpenSSL)");
  }
  // The name belongs to the certificate and must not be freed. Using it as issuer too makes the
  // certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Fail<Certificate>("the certificate could not be named " + host);
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  const bool address = host.find_first_not_of("0123456789.") == std::string::npos ||
                       host.find(':') != std::string::npos;
  const std::string alt_name = (address ? "IP:" : "DNS:") + host;
  const Owned<X509_EXTENSION> extension(
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_name.c_str()));
  // Signing comes last because it covers everything set before it. X509_add_ext stores a copy, so
  // the extension is still freed here.
  if (!extension || X509_add_ext(cert.get(), extension.get(), -1) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Fail<Certificate>("the certificate could not be signed for " + host);
  }

  // The key first, readable by the server's account alone; the certificate last, so that a
  // folder holding both holds a pair.
  Result<Owned<std::FILE>> key_file = CreateFile(key_path, 0600);
  if (!key_file.ok()) return Fail<Certificate>(std::move(*key_file.error));
  // No cipher is given, so the key is written unencrypted and the file mode is what protects it.
  // fflush hands the buffer to the system and fsync puts it on disk before the certificate
  // appears.
  if (PEM_write_PrivateKey(key_file.value.get(), key.get(), nullptr, nullptr, 0, nullptr,
                           nullptr) != 1 ||
      std::fflush(key_file.value.get()) != 0 || fsync(fileno(key_file.value.get())) != 0) {
    return Fail<Certificate>("write " + key_path + ": failed");
  }
  Result<Owned<std::FILE>> cert_file = CreateFile(cert_path, 0644);
  if (!cert_file.ok()) return Fail<Certificate>(std::move(*cert_file.error));
  if (PEM_write_X509(cert_file.value.get(), cert.get()) != 1 ||
      std::fflush(cert_file.value.get()) != 0 || fsync(fileno(cert_file.value.get())) != 0) {
    return Fail<Certificate>("write " + cert_path + ": failed");
  }
  return Ok(Certificate{cert_path, key_path, Fingerprint(cert.get()), true});
}

}  // namespace shop
