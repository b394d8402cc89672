#include "http/api_error.hpp"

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
  const std::string message = failure.what();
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
