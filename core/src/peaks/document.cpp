/*
 * Writes peaks as compact JSON by hand and reads them back through nlohmann::json, checking the
 * type and range of what it takes and reporting bad text as PeaksDocumentError.
 */
#include <nlohmann/json.hpp>

#include "morvel_core/peaks.hpp"

namespace morvel_core::peaks {

std::string Peaks::serialize() const {
  std::string out = "{\"peaks\":[";
  // Allows three digits and a comma per peak, so a long run of 255s doesn't regrow the string peak
  // by peak.
  out.reserve(out.size() + peaks.size() * 4 + 32);
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(peaks[i]);
  }
  out += "],\"duration_ms\":";
  out += std::to_string(duration_ms);
  out += '}';
  return out;
}

Peaks Peaks::deserialize(std::string_view text) {
  // The `false` turns parse exceptions off: malformed text comes back as a discarded value.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) throw PeaksDocumentError("peaks document is not valid JSON");
  if (!doc.is_object()) throw PeaksDocumentError("peaks document is not a JSON object");
  const auto peaks_it = doc.find("peaks");
  if (peaks_it == doc.end() || !peaks_it->is_array()) {
    throw PeaksDocumentError("peaks document has no `peaks` array");
  }
  const auto duration_it = doc.find("duration_ms");
  if (duration_it == doc.end() || !duration_it->is_number_unsigned()) {
    throw PeaksDocumentError("peaks document has no unsigned `duration_ms`");
  }
  Peaks out;
  out.peaks.reserve(peaks_it->size());
  for (const auto& v : *peaks_it) {
    // The range is checked at 64 bits, before narrowing: 256 is refused instead of becoming 0. -1
    // and 1.0 already fail the unsigned test.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) {
      throw PeaksDocumentError("peaks document holds a peak that is not a whole number from 0 to 255");
    }
    out.peaks.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
  }
  out.duration_ms = duration_it->get<std::uint64_t>();
  return out;
}

}  // namespace morvel_core::peaks
