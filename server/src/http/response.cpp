#include "http/response.hpp"

#include <unistd.h>

namespace morvel::http {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response json_text(unsigned status, std::string serialized_json) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(serialized_json);
  return r;
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response bytes(unsigned status, StaticBytes data, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", std::move(content_type));
  r.body = data;
  return r;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response json(const nlohmann::json& value, unsigned status) { return json_text(status, dump_json(value)); }

Response json(const nlohmann::ordered_json& value, unsigned status) { return json_text(status, dump_json(value)); }

}  // namespace morvel::http
