// LoopbackCertificate: a self-signed TLS identity for HTTPS servers on this machine's loopback interface
// (127.0.0.1 and localhost), made with OpenSSL when the object is made: a P-256 key and a certificate for
// a week, written as PEM files into a private temporary directory so that clients can trust it (for
// example through a URL session configuration's TLSTrustedCertificatesFile). The files go with the
// object. Immutable after creation; safe to share between threads.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "HVXAccount/Harness/TemporaryDirectory.h"

namespace hvx::harness {

class LoopbackCertificate {
 public:
  // Makes the key and the certificate, whose subject names `organization`; throws std::runtime_error
  // when OpenSSL or the files fail.
  explicit LoopbackCertificate(const std::string& organization);
  ~LoopbackCertificate();
  LoopbackCertificate(const LoopbackCertificate&) = delete;
  LoopbackCertificate& operator=(const LoopbackCertificate&) = delete;

  // Owned by this object; valid while it lives (a server that uses them takes references of its own).
  X509* certificate() const { return certificate_; }
  EVP_PKEY* key() const { return key_; }
  // The certificate (PEM), for clients to trust.
  const std::string& certificateFile() const { return certificateFile_; }
  // The private key (PEM), for other servers with the same identity.
  const std::string& privateKeyFile() const { return privateKeyFile_; }

 private:
  TemporaryDirectory directory_{"hvx-loopback-"};
  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
  std::string certificateFile_;
  std::string privateKeyFile_;
};

}  // namespace hvx::harness
