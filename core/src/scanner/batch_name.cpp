/*
 * Accepts a name as a batch only when it parses as a date that formats back to the same text.
 */
#include "morvel_core/dates.hpp"
#include "morvel_core/scanner.hpp"

namespace morvel_core::scanner {

bool is_batch_name(std::string_view name, std::string_view batch_format) {
  const auto date = dates::parse(name, batch_format);
  if (!date) return false;
  try {
    return dates::format(*date, batch_format) == name;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace morvel_core::scanner
