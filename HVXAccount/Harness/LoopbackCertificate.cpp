/*
 * Builds a key and a self-signed certificate in memory, then writes both as PEM files. The
 * constructor does all the work in a fixed order: key, names, extensions, signature, files. The
 * destructor frees the OpenSSL objects, and the directory member removes the files.
 */
#include "HVXAccount/Harness/LoopbackCertificate.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace hvx::harness {

namespace {

void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is passed as issuer and as subject, since it signs itself; "hash" below reads
  // the public key through this context.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) throw std::runtime_error("cannot make certificate extension");
  // The position -1 appends. X509_add_ext stores a copy, so this function still owns `extension`
  // and frees it.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

template <typename Write>
void writePEM(const std::string& path, Write write) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) throw std::runtime_error("cannot write " + path);
  const bool written = write(file) == 1;
  // fclose comes first in the condition, so the file is closed even after a failed write, and an
  // error while flushing buffered data counts too.
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

}  // namespace

LoopbackCertificate::LoopbackCertificate(const std::string& organization) {
  key_ = EVP_EC_gen("P-256");
  if (!key_) throw std::runtime_error("cannot make a key");
  certificate_ = X509_new();
  if (!certificate_) throw std::runtime_error("cannot make a certificate");
  // Versions count from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(certificate_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate_), static_cast<long>(::getpid()));
  // Starting an hour back tolerates a client clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate_), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(certificate_), 7 * 24 * 60 * 60);
  X509_set_pubkey(certificate_, key_);
  X509_NAME* name = X509_get_subject_name(certificate_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(organization.c_str()), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-issued. The name is copied, so its entries
  // have to be complete by now.
  X509_set_issuer_name(certificate_, name);
  addExtension(certificate_, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate_, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(certificate_, NID_ext_key_usage, "serverAuth");
  // TLS clients match the host against these entries, so both the address and the name are listed.
  addExtension(certificate_, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExtension(certificate_, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers everything set above; X509_sign answers the
  // signature's size, or 0 on failure.
  if (X509_sign(certificate_, key_, EVP_sha256()) <= 0)
    throw std::runtime_error("cannot sign the certificate");

  certificateFile_ = directory_.path() + "/certificate.pem";
  writePEM(certificateFile_, [&](FILE* file) { return PEM_write_X509(file, certificate_); });
  privateKeyFile_ = directory_.path() + "/key.pem";
  // No cipher is given, so the key is written unencrypted and a server can load it without a
  // passphrase.
  writePEM(privateKeyFile_, [&](FILE* file) {
    return PEM_write_PrivateKey(file, key_, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

LoopbackCertificate::~LoopbackCertificate() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

}  // namespace hvx::harness
