/*
 * Builds the taxonomy's exceptions through one named function per kind, each filling in only the
 * parts that its kind has. The constructor composes the text for what() once, with the file's path
 * in front or inside where the kind concerns a file. The bare message is kept beside it, so a
 * caller can wrap it in another error without repeating the path, as commit does. A second,
 * structured text for diagnostics is made on demand by debug().
 */
#include "morvel_core/taxonomy/error.hpp"

#include <fmt/format.h>

#include "morvel_core/escape.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::taxonomy {
namespace {

using Kind = TaxonomyError::Kind;

std::string display(Kind kind, const std::filesystem::path& file, const std::string& message) {
  switch (kind) {
    case Kind::Read: return fmt::format("{}: can't read it: {}", text::path_text(file), message);
    case Kind::Parse: return fmt::format("{}: {}", text::path_text(file), message);
    case Kind::Write: return fmt::format("can't save {}: {}", text::path_text(file), message);
    // These two kinds carry no file, so their message stands alone.
    case Kind::Invalid:
    case Kind::NotFound: break;
  }
  return message;
}

}  // namespace

// The base class is initialised before the members, so display() reads file and message before
// they are moved from.
TaxonomyError::TaxonomyError(Kind kind, std::filesystem::path file, std::string message, std::error_code code)
    : std::runtime_error(display(kind, file, message)),
      kind_(kind),
      file_(std::move(file)),
      message_(std::move(message)),
      code_(code) {}

TaxonomyError TaxonomyError::read(std::filesystem::path file, std::string cause, std::error_code code) {
  return TaxonomyError(Kind::Read, std::move(file), std::move(cause), code);
}
// Without a cause of its own, the error code's text becomes the message.
TaxonomyError TaxonomyError::read(std::filesystem::path file, std::error_code code) {
  return read(std::move(file), code.message(), code);
}
TaxonomyError TaxonomyError::parse(std::filesystem::path file, std::string message) {
  return TaxonomyError(Kind::Parse, std::move(file), std::move(message), {});
}
TaxonomyError TaxonomyError::invalid(std::string message) {
  return TaxonomyError(Kind::Invalid, {}, std::move(message), {});
}
TaxonomyError TaxonomyError::not_found(std::string message) {
  return TaxonomyError(Kind::NotFound, {}, std::move(message), {});
}
TaxonomyError TaxonomyError::write(std::filesystem::path file, std::string cause, std::error_code code) {
  return TaxonomyError(Kind::Write, std::move(file), std::move(cause), code);
}
TaxonomyError TaxonomyError::write(std::filesystem::path file, std::error_code code) {
  return write(std::move(file), code.message(), code);
}

// Uses the bare message, not what(), as the file is a field of its own. Doubled braces in the
// formats print as single ones.
std::string TaxonomyError::debug() const {
  const std::string file = text::escape(text::path_text(file_), {.quoted = true});
  const std::string message = text::escape(message_, {.quoted = true});
  switch (kind_) {
    case Kind::Read: return fmt::format("Read {{ file: {}, source: {} }}", file, message);
    case Kind::Parse: return fmt::format("Parse {{ file: {}, message: {} }}", file, message);
    case Kind::Invalid: return fmt::format("Invalid({})", message);
    case Kind::NotFound: return fmt::format("NotFound({})", message);
    case Kind::Write: return fmt::format("Write {{ file: {}, source: {} }}", file, message);
  }
  return message;
}

}  // namespace morvel_core::taxonomy
