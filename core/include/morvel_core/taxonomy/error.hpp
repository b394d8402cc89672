#pragma once
// TaxonomyError: the one error of every taxonomy operation.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace morvel_core::taxonomy {

class TaxonomyError : public std::runtime_error {
 public:
  enum class Kind { Read, Parse, Invalid, NotFound, Write };

  // "{file}: can't read it: {cause}"
  static TaxonomyError read(std::filesystem::path file, std::string cause, std::error_code code = {});
  static TaxonomyError read(std::filesystem::path file, std::error_code code);
  // "{file}: {message}"
  static TaxonomyError parse(std::filesystem::path file, std::string message);
  // "{message}"
  static TaxonomyError invalid(std::string message);
  static TaxonomyError not_found(std::string message);
  // "can't save {file}: {cause}"
  static TaxonomyError write(std::filesystem::path file, std::string cause, std::error_code code = {});
  static TaxonomyError write(std::filesystem::path file, std::error_code code);

  Kind kind() const noexcept { return kind_; }
  // Empty for Invalid and NotFound.
  const std::filesystem::path& file() const noexcept { return file_; }
  // Parse, Invalid, NotFound: the message. Read, Write: the text of the underlying I/O error.
  const std::string& message() const noexcept { return message_; }
  // The underlying I/O error of Read and Write, when there is one.
  std::error_code code() const noexcept { return code_; }

  // The diagnostic form: the kind and its fields, such as Parse { file: "...", message: "..." }.
  std::string debug() const;

 private:
  TaxonomyError(Kind kind, std::filesystem::path file, std::string message, std::error_code code);

  Kind kind_;
  std::filesystem::path file_;
  std::string message_;
  std::error_code code_;
};

}  // namespace morvel_core::taxonomy
