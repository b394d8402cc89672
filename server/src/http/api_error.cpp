#include "http/api_error.hpp"

#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/log.hpp"

namespace morvel::http {

std::string ApiError::body() const {
  nlohmann::ordered_json error;
  error["code"] = code_;
  error["message"] = what();
  nlohmann::ordered_json doc;
  doc["error"] = std::move(error);
  return dump_json(doc);
}

Response ApiError::to_response() const { return json_text(status_, body()); }

ApiError internal_error(const std::exception& failure) {
  // A database failure's what() carries the statement: clients and the log get SQLite's message
  // alone, the statement only a DEBUG line.
  std::string message = failure.what();
  if (const auto* db_error = dynamic_cast<const morvel_core::db::DbError*>(&failure)) {
    message = db_error->message();
    if (!db_error->sql().empty()) {
      morvel_core::log::debug("morvel::api", "failed statement", {{"sql", db_error->sql()}});
    }
  }
  morvel_core::log::error("morvel::api", "request failed", {{"error", message}});
  return ApiError(500, "internal", message);
}

ApiError internal_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return internal_error(e);
  } catch (...) {
    return internal_error(std::runtime_error("unknown failure"));
  }
}

}  // namespace morvel::http
