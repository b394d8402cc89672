/*
 * Splits the target into path and query when the request is built, and fetches the body on first
 * demand, keeping it for later calls.
 */
#include "http/request.hpp"

namespace morvel::http {

Request::Request(Method method, std::string method_text, std::string target, Headers headers,
                 std::optional<Peer> peer, BodySource* body)
    : method_(method),
      method_text_(std::move(method_text)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      peer_(std::move(peer)),
      body_source_(body) {
  // The views must point into the member, since `target` has been moved from. Only the first "?"
  // splits: "/a?b=1?c" gives path "/a" and query "b=1?c".
  const std::string_view t = target_;
  const std::size_t q = t.find('?');
  path_ = t.substr(0, q);
  if (q != std::string_view::npos) query_ = t.substr(q + 1);
  route_path_ = path_;
  // Without a source the body counts as read and empty, so read_body_once() doesn't touch the null
  // pointer.
  if (!body_source_) body_done_ = true;
}

const std::string& Request::param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) return v;
  }
  throw std::logic_error("the route has no path parameter named " + std::string(name));
}

boost::asio::awaitable<void> Request::read_body_once() {
  if (body_done_) co_return;
  body_ = co_await body_source_->read();
  body_done_ = true;
}

boost::asio::awaitable<std::string> Request::body() {
  co_await read_body_once();
  co_return body_;
}

boost::asio::awaitable<nlohmann::json> Request::json_value() {
  // Checked first, so a refused content type leaves the body unread.
  check_json_content_type(header("Content-Type"));
  co_await read_body_once();
  co_return parse_json_body(body_);
}

}  // namespace morvel::http
