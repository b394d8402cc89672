/*
 * Builds Response values: typed() fills in status, content type and body for the helpers that
 * carry one, and the json() overloads serialise through dump_json() first.
 */
#include "http/response.hpp"

namespace morvel::http {

namespace {
Response typed(unsigned status, std::string content_type, Body body) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}
}  // namespace

Response text(unsigned status, std::string body) {
  return typed(status, "text/plain; charset=utf-8", std::move(body));
}

Response json_text(unsigned status, std::string serialized_json) {
  return typed(status, "application/json", std::move(serialized_json));
}

// The default body is an empty std::string, the first alternative of Body; no Content-Type is set.
Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// Only the view is stored, so the bytes must outlive the response.
Response bytes(unsigned status, StaticBytes data, std::string content_type) {
  return typed(status, std::move(content_type), data);
}

std::string dump_json(const nlohmann::json& value) {
  // Indent -1 keeps it on one line and false leaves non-ASCII characters unescaped; the default
  // error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A separate overload, because converting to nlohmann::json would sort the keys and lose their
// insertion order.
std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response json(const nlohmann::json& value, unsigned status) { return json_text(status, dump_json(value)); }

Response json(const nlohmann::ordered_json& value, unsigned status) { return json_text(status, dump_json(value)); }

}  // namespace morvel::http
