#pragma once
// When the certificate port 443 serves is fetched again: the tailnet renews a certificate when it
// is asked for one nearing its end, and the helper may run for longer than a certificate lasts.

#include <chrono>
#include <string>

namespace morvelnet {

// The first certificate of a PEM chain: from when to when it is valid.
struct Validity {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// Throws std::runtime_error when the text holds no certificate.
Validity validity_of(const std::string& cert_pem);

// True once the last third of its validity has begun (and after its end).
bool renewal_due(const Validity& v, std::chrono::system_clock::time_point now);

}  // namespace morvelnet
