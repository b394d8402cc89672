#pragma once
// Self-signed certificates for the tailnet's stand-in, valid over a chosen stretch of time.

#include <chrono>
#include <filesystem>

namespace morvelnet::test {

// Writes a P-256 key and a certificate for `name` with the serial number, valid from `from` to
// `until` (both relative to now), as PEM files.
void write_certificate(const std::filesystem::path& cert, const std::filesystem::path& key, const char* name,
                       long serial, std::chrono::seconds from, std::chrono::seconds until);

}  // namespace morvelnet::test
