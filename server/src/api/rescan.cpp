/*
 * Turns an optional JSON body into folder names and puts them on the scan queue. A named folder is
 * looked up in the configuration first, so an unknown one fails before anything is queued. The
 * answer lists the names handed to the queue and does not tell whether a scan ran.
 */
#include "api/rescan.hpp"

#include <vector>

#include "http/api_error.hpp"
#include "http/json_body.hpp"
#include "state/app_state.hpp"

namespace morvel::api {

namespace {

std::optional<std::string> folder_value(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    throw http::JsonShapeError(std::string("folder: invalid type: ") + v.type_name() + ", expected a string");
  }
  return v.get<std::string>();
}

}  // namespace

void from_json(const nlohmann::json& j, RescanBody& out) {
  // {}, {"folder": null} and [null] all leave the folder absent, which means all folders; [] and
  // ["a", "b"] are refused for their length.
  if (j.is_object()) {
    const auto it = j.find("folder");
    out.folder = it == j.end() ? std::nullopt : folder_value(*it);
  } else if (j.is_array()) {
    if (j.size() != 1) {
      throw http::JsonShapeError("invalid length " + std::to_string(j.size()) +
                                 ", expected struct RescanBody with 1 element");
    }
    out.folder = folder_value(j.front());
  } else {
    throw http::JsonShapeError(std::string("invalid type: ") + j.type_name() + ", expected struct RescanBody");
  }
}

boost::asio::awaitable<http::Response> rescan(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  RescanBody body;
  // Without the header `folder` stays absent, so a bare POST queues all configured folders.
  if (req.header("Content-Type")) body = co_await req.json<RescanBody>();
  std::vector<std::string> names;
  if (body.folder) {
    if (state.config->folder(*body.folder) == nullptr) {
      throw http::ApiError(404, "folder_not_found", "No [[folder]] is named \"" + *body.folder + "\".");
    }
    names.push_back(*body.folder);
  } else {
    for (const auto& f : state.config->folders) names.push_back(f.name);
  }
  // Dropped without an error when the scan worker has stopped.
  for (const auto& name : names) state.scan_tx->send(name);
  nlohmann::ordered_json doc;
  doc["folders"] = names;
  co_return http::json(doc);
}

}  // namespace morvel::api
