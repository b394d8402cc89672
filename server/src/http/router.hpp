#pragma once
// Routing: one readable table of (method, path pattern, handler), e.g.
//
//   http::Router api;
//   api.get("/tracks/{id}", api::track)
//      .patch("/tracks/{id}", curation_api::patch_track)
//      .post("/tracks/bulk", curation_api::patch_bulk)
//      .fallback(api::not_found)
//      .layer(auth::require_login);
//   http::Router app;
//   app.nest("/api", api).fallback(assets::static_handler);
//
// A segment in braces is a parameter that matches exactly one whole, non-empty segment; literal
// segments win over parameters. A path with routes but none for the method gets 405 with an
// "Allow" header; a GET route also answers HEAD (the session drops the body). Paths without a
// route go to the fallback (404 without a body when none is set). Layers run before matching,
// for every request of the router, routed or not; the last one added runs first.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/method.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

class Router {
 public:
  Router();

  // Adds a route; the same method and pattern twice, or a malformed pattern, throws
  // std::invalid_argument (a mistake in the route table, found at start-up).
  Router& route(Method method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route(Method::get, pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route(Method::post, pattern, std::move(h)); }
  Router& patch(std::string_view pattern, Handler h) { return route(Method::patch, pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route(Method::delete_, pattern, std::move(h)); }

  // Requests whose path is `prefix` or starts with `prefix` + "/" go to `inner` with the prefix
  // removed from the path it routes on (Request::path() keeps the whole path).
  Router& nest(std::string_view prefix, const Router& inner);
  Router& fallback(Handler handler);
  Router& layer(Middleware middleware);

  // The router with its layers as one handler (the server's application).
  Handler handler() const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;
  std::vector<Middleware> layers_;
};

// A layer that attaches the application's state to every request, for `req.state<S>()`.
template <typename S>
Middleware attach_state(std::shared_ptr<const S> state) {
  return [state = std::move(state)](Request& req, const Handler& next) {
    req.set_state(state);
    return next(req);
  };
}

// Percent-decodes a path parameter; 400 "Invalid URL: ..." when the result is not UTF-8.
std::string decode_path_param(std::string_view raw);

}  // namespace morvel::http
