#pragma once
// Reading a JSON request body: the content type check, strict parsing (a member given twice in
// one object is refused) and the conversion into the handler's record, each failure with its
// plain-text refusal (415, 400, 422; a `Rejection`).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/rejection.hpp"

namespace morvel::http {

// Thrown by a record's from_json for a value of the right JSON type that the record refuses
// (an unknown word, for example); becomes 422 like a type mismatch.
class JsonShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "application/json" or any "application/...+json", parameters allowed, case ignored.
bool is_json_content_type(std::string_view value);

// 415 when the content type is missing or not JSON.
void check_json_content_type(const std::optional<std::string_view>& content_type);

// Parses the body; 400 "Failed to parse the request body as JSON: ..." for malformed JSON and
// 422 "Failed to deserialize the JSON body into the target type: duplicate field `x`" for a
// member repeated within one object.
nlohmann::json parse_json_body(std::string_view body);

[[noreturn]] void reject_json_shape(std::string_view reason);

// nlohmann's message without its "[json.exception.type_error.302] " prefix.
std::string json_reason(const nlohmann::json::exception& e);

template <typename T>
T json_into(const nlohmann::json& value) {
  try {
    return value.get<T>();
  } catch (const nlohmann::json::exception& e) {
    reject_json_shape(json_reason(e));
  } catch (const JsonShapeError& e) {
    reject_json_shape(e.what());
  }
}

}  // namespace morvel::http
