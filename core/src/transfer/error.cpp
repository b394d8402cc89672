// The failures of a transfer and their texts.

#include "morvel_core/transfer.hpp"
#include "transfer/fd.hpp"

namespace morvel_core::transfer {

// Builds the errors of a transfer, each pairing a kind and a short detail with a full sentence for
// what(). The factories return the error and leave throwing to the caller. Only system() carries
// an error code; the others pass an empty one.
TransferError::TransferError(Kind kind, std::string detail, std::error_code ec, const std::string& text)
    : std::runtime_error(text), kind_(kind), detail_(std::move(detail)), code_(ec) {}

TransferError TransferError::exists(const std::filesystem::path& to) {
  auto shown = detail::shown(to);
  const auto message = shown + " already exists";
  return {Kind::Exists, std::move(shown), {}, message};
}

TransferError TransferError::copy_mismatch(std::uint64_t original_bytes, std::uint64_t copy_bytes) {
  auto detail = std::to_string(original_bytes) + " vs " + std::to_string(copy_bytes) + " bytes";
  // Composed before `detail` is moved into the result. Sizes 10 and 8 give the detail "10 vs 8
  // bytes", which the sentence repeats in parentheses.
  const auto message = "the copy didn't match the original (" + detail + ")";
  return {Kind::CopyMismatch, std::move(detail), {}, message};
}

TransferError TransferError::changed(const std::filesystem::path& from) {
  auto shown = detail::shown(from);
  const auto message = shown + " changed while it was copied; it was left as it is";
  return {Kind::Changed, std::move(shown), {}, message};
}

TransferError TransferError::system(std::string context, std::error_code ec) {
  const auto message = context + ": " + system_error_text(ec);
  return {Kind::System, std::move(context), ec, message};
}

}  // namespace morvel_core::transfer
