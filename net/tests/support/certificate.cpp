/*
 * Makes a fresh P-256 key, builds a certificate signed with that same key, and writes both as PEM
 * files. Failures to make, sign or write them are thrown as runtime_error.
 */
#include "support/certificate.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace morvelnet::test {

namespace {

// `write` must return 1 for success, as OpenSSL's PEM writers do. The file is closed on the
// throwing path too.
void write_pem(const std::filesystem::path& path, const auto& write) {
  const std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), std::fclose);
  if (!f || write(f.get()) != 1) throw std::runtime_error("couldn't write " + path.string());
}

}  // namespace

void write_certificate(const std::filesystem::path& cert, const std::filesystem::path& key, const char* name,
                       long serial, std::chrono::seconds from, std::chrono::seconds until) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!pkey || !x) throw std::runtime_error("couldn't make a key pair");
  // The stored version counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Offsets count from now: -7200 and -3600 seconds would give a certificate that ended an hour
  // ago.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(until.count()));
  X509_set_pubkey(x.get(), pkey.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(x.get(), subject);
  // Signing comes after all fields are set, because the signature covers them.
  if (X509_sign(x.get(), pkey.get(), EVP_sha256()) == 0) throw std::runtime_error("couldn't sign the certificate");
  write_pem(key, [&](FILE* f) { return PEM_write_PrivateKey(f, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  write_pem(cert, [&](FILE* f) { return PEM_write_X509(f, x.get()); });
}

}  // namespace morvelnet::test
