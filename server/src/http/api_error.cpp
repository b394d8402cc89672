/*
 * Turns failures into API errors and their JSON text. A caught exception pointer is rethrown to
 * recover its type and then goes through the std::exception overload, so both ways in share one
 * logging rule and one 500 answer.
 */
#include "http/api_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "morvel_core/log.hpp"

namespace morvel::http {

std::string ApiError::body() const {
  // An ordered object keeps insertion order, so "code" is written before "message".
  nlohmann::ordered_json error;
  error["code"] = code_;
  error["message"] = message_;
  nlohmann::ordered_json doc;
  doc["error"] = std::move(error);
  return dump_json(doc);
}

Response ApiError::to_response() const { return json_text(status_, body()); }

bool is_cancellation(const std::exception& failure) {
  // The pointer form of the cast yields null for another exception type, so such a failure simply
  // counts as no cancellation.
  const auto* system = dynamic_cast<const boost::system::system_error*>(&failure);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

ApiError internal_error(const std::exception& failure) {
  // A database failure's what() is SQLite's message alone; its statement went to a DEBUG line.
  const std::string message = failure.what();
  if (is_cancellation(failure)) {
    morvel_core::log::debug("morvel::api", "request abandoned", {{"error", message}});
  } else {
    morvel_core::log::error("morvel::api", "request failed", {{"error", message}});
  }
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
