/*
 * Turns a request's content type and body into parsed JSON or a thrown Rejection carrying the
 * status and text for the client. Malformed text ends as 400, while well-formed JSON of the wrong
 * shape goes through reject_json_shape as 422.
 */
#include "http/json_body.hpp"


#include "http/headers.hpp"
#include "morvel_core/json_strict.hpp"
#include "morvel_core/text.hpp"

namespace morvel::http {
bool is_json_content_type(std::string_view value) {
  const std::size_t semi = value.find(';');
  std::string mime = morvel_core::text::ascii_lower(morvel_core::text::trim(value.substr(0, semi)));
  const std::size_t slash = mime.find('/');
  if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
  const std::string_view sub = std::string_view(mime).substr(slash + 1);
  // The size test refuses a bare "application/+json", whose subtype is just the 5-character
  // suffix; "application/vnd.api+json; charset=utf-8" passes, its parameters cut off above.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

void check_json_content_type(const std::optional<std::string_view>& content_type) {
  if (!content_type || !is_json_content_type(*content_type)) {
    throw Rejection(415, "Expected request with `Content-Type: application/json`");
  }
}

std::string json_reason(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    // Without a closing "] " the message is kept whole.
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Has to throw on every path: json_into and parse_json_body return nothing after calling it.
void reject_json_shape(std::string_view reason) {
  throw Rejection(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

nlohmann::json parse_json_body(std::string_view body) {
  try {
    // The handlers below run from specific to general: nlohmann's exception is the base of
    // parse_error and out_of_range, so catching it first would hide their messages.
    return morvel_core::json_strict::parse(body);
  } catch (const morvel_core::json_strict::DuplicateMember& e) {
    reject_json_shape(e.what());
  } catch (const nlohmann::json::parse_error& e) {
    throw Rejection(400, "Failed to parse the request body as JSON: " + json_reason(e));
  } catch (const nlohmann::json::out_of_range&) {
    // A number too large for a double (1e309): the parser's text names its own internals.
    throw Rejection(400, "Failed to parse the request body as JSON: a number is out of range");
  } catch (const nlohmann::json::exception&) {
    throw Rejection(400, "Failed to parse the request body as JSON: it can't be read");
  }
}

}  // namespace morvel::http
