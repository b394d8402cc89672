#pragma once
// The request as a handler sees it: method, path, path parameters, raw query, header fields,
// the peer address, the caller's identity (attached by the authentication step), the
// application's state handle, and lazy extractors: `req.query<T>()` and `co_await req.json<T>()`.
// The body is read from the connection only when a handler asks for it.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "http/headers.hpp"
#include "http/json_body.hpp"
#include "http/method.hpp"
#include "http/query.hpp"

namespace morvel::http {

// The largest request body the server reads (2 MiB); longer bodies are refused with 413.
inline constexpr std::size_t k_body_limit = 2 * 1024 * 1024;

struct Peer {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

// Reads the body from the connection (the session implements it); called at most once.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body; throws a `Rejection` (413 beyond the limit, 400 when it cannot be read).
  virtual boost::asio::awaitable<std::string> read() = 0;
};

class Request {
 public:
  Request(Method method, std::string method_text, std::string target, Headers headers, std::optional<Peer> peer,
          BodySource* body = nullptr);
  // Views into the target are kept: a request stays where the session made it.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Method method() const { return method_; }
  std::string_view method_text() const { return method_text_; }
  // The request target as it arrived (path and query).
  std::string_view target() const { return target_; }
  // The path without the query, percent-escapes kept.
  std::string_view path() const { return path_; }
  // The query text after "?" (empty when none), not decoded.
  std::string_view raw_query() const { return query_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  const std::optional<Peer>& peer() const { return peer_; }

  // A path parameter of the matched route, percent-decoded. Asking for a name the route does not
  // have is a programming error (std::logic_error).
  const std::string& param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }

  // The query record, read through its from_query hook; 400 when it cannot be read.
  template <typename T>
  T query() const {
    QueryReader reader(query_);
    T out{};
    from_query(reader, out);
    return out;
  }

  // The body as JSON read into T (through its from_json); 415, 413, 400 or 422 when it fails.
  template <typename T>
  boost::asio::awaitable<T> json() {
    const nlohmann::json value = co_await json_value();
    co_return json_into<T>(value);
  }
  boost::asio::awaitable<nlohmann::json> json_value();
  // The raw body (read once; later calls return the same bytes).
  boost::asio::awaitable<std::string> body();

  // The caller's identity, attached by the authentication step.
  template <typename T>
  void set_identity(T identity) {
    identity_ = std::move(identity);
  }
  template <typename T>
  const T* identity() const {
    return std::any_cast<T>(&identity_);
  }

  // What the connection was handed over with (see HandedOff::attach), or nullptr.
  template <typename T>
  void set_handed_over(std::shared_ptr<const T> what) {
    handed_over_type_ = &typeid(T);
    handed_over_ = std::move(what);
  }
  template <typename T>
  const T* handed_over() const {
    if (handed_over_ == nullptr || *handed_over_type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(handed_over_.get());
  }

  // The application's state, shared by every request and attached by the application before
  // routing: one reference count per request, not a copy.
  template <typename T>
  void set_state(std::shared_ptr<const T> state) {
    state_type_ = &typeid(T);
    state_ = std::move(state);
  }
  template <typename T>
  const T& state() const {
    if (state_ == nullptr || *state_type_ != typeid(T)) {
      throw std::logic_error("the request carries no application state of that type");
    }
    return *static_cast<const T*>(state_.get());
  }

  // Used by the router.
  std::string_view route_path() const { return route_path_; }
  void set_route_path(std::string_view p) { route_path_ = p; }
  void set_params(std::vector<std::pair<std::string, std::string>> p) { params_ = std::move(p); }

 private:
  Method method_;
  std::string method_text_;
  std::string target_;
  std::string_view path_;
  std::string_view query_;
  std::string_view route_path_;
  Headers headers_;
  std::optional<Peer> peer_;
  std::vector<std::pair<std::string, std::string>> params_;
  boost::asio::awaitable<void> read_body_once();

  BodySource* body_source_;  // owned by the session, which outlives the request
  std::string body_;
  bool body_done_ = false;
  std::any identity_;
  std::shared_ptr<const void> state_;
  std::shared_ptr<const void> handed_over_;
  const std::type_info* handed_over_type_ = nullptr;
  const std::type_info* state_type_ = nullptr;
};

}  // namespace morvel::http
