// GET /api/me: who the caller is.

#include <stdexcept>
#include <string>

#include "api/router.hpp"
#include "auth/identity.hpp"
#include "http/response.hpp"

namespace morvel::api {

boost::asio::awaitable<http::Response> me(http::Request& req) {
  const auto* identity = req.identity<auth::Identity>();
  if (identity == nullptr) throw std::logic_error("no identity attached to the request");
  // The caller on this computer always gets the same document: it is made once.
  if (*identity == auth::local_identity()) {
    static const std::string local = http::dump_json(nlohmann::ordered_json(*identity));
    co_return http::bytes(200, http::StaticBytes{local}, "application/json");
  }
  co_return http::json(nlohmann::ordered_json(*identity));
}

}  // namespace morvel::api
