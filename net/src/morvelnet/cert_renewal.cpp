/*
 * Reads the validity dates of the first certificate in a PEM text and decides from them whether a
 * new one is due.
 */
#include "morvelnet/cert_renewal.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace morvelnet {

namespace {

std::chrono::system_clock::time_point time_of(const ASN1_TIME* t) {
  int days = 0;
  int seconds = 0;
  // The difference from the epoch, as the library counts it (no time zone or calendar of ours).
  const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(ASN1_TIME_set(nullptr, 0), ASN1_TIME_free);
  // The difference comes as whole days plus remaining seconds, both negative for a time before the
  // epoch.
  if (!epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), t) != 1) {
    throw std::runtime_error("the certificate's validity can't be read");
  }
  return std::chrono::system_clock::time_point{} + std::chrono::days(days) + std::chrono::seconds(seconds);
}

}  // namespace

Validity validity_of(const std::string& cert_pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                                      BIO_free);
  // One call reads one certificate, so the rest of a chain is ignored. The dates taken from it
  // below belong to it and are converted while it lives.
  const std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) throw std::runtime_error("the certificate's text holds no certificate");
  return Validity{time_of(X509_get0_notBefore(cert.get())), time_of(X509_get0_notAfter(cert.get()))};
}

bool renewal_due(const Validity& v, std::chrono::system_clock::time_point now) {
  // With 90 days of validity the last 30 count, so renewal is due from day 60 on.
  return now >= v.not_after - (v.not_after - v.not_before) / 3;
}

}  // namespace morvelnet
