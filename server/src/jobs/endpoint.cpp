/*
 * Looks up the job named by the request's "id" parameter in the shared registry and answers with
 * it as JSON; an unknown id leaves as a thrown 404 error.
 */
#include "jobs/endpoint.hpp"

#include "http/api_error.hpp"
#include "jobs/registry.hpp"
#include "state/app_state.hpp"

namespace morvel::jobs {

boost::asio::awaitable<http::Response> show(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const std::string& id = req.param("id");
  auto job = state.jobs->read([&](const Registry& registry) { return registry.find(id, Registry::Clock::now()); });
  if (!job) throw http::ApiError(404, "job_not_found", "No job with that id.");
  co_return http::json(nlohmann::ordered_json(*job));
}

}  // namespace morvel::jobs
