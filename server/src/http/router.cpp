/*
 * Stores routes as a tree with one level per path segment and turns it, wrapped in its layers,
 * into a single Handler. Each request goes through the layers to dispatch(), which tries nested
 * routers first, then the tree, then the fallback. The handler shares the table with the Router,
 * so routes added later still take effect, while layers are fixed when handler() is called.
 */
#include "http/router.hpp"

#include <map>
#include <stdexcept>

#include "http/query.hpp"
#include "http/rejection.hpp"
#include "morvel_core/text.hpp"

namespace morvel::http {

namespace {

// The names belong to the endpoint, not the node: GET "/t/{id}" and PATCH "/t/{key}" share one
// node, yet each handler sees its own name.
struct Endpoint {
  Method method;
  Handler handler;
  std::vector<std::string> param_names;
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::vector<Endpoint> endpoints;  // in the order they were added
};

struct Nested {
  std::string prefix;
  Handler handler;
};

// The path must not be empty, since its first character is dropped unchecked; callers test for the
// leading "/". The pieces are views into the caller's text.
std::vector<std::string_view> split_segments(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(pos));
      return out;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
}

// The node for the path with its parameter values, literal segments tried before the parameter.
const Node* match(const Node& node, const std::vector<std::string_view>& segs, std::size_t i,
                  std::vector<std::string_view>& values) {
  // A node without endpoints is only a step towards longer routes, so it counts as no match and
  // the caller can try another branch.
  if (i == segs.size()) return node.endpoints.empty() ? nullptr : &node;
  // A literal that fails further down isn't final: with "/a/b" and "/{x}/c", the path "/a/c"
  // enters "a", finds no "c", then matches with x = "a". Segments are compared with their
  // percent-escapes still in place.
  if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
    if (const Node* found = match(*it->second, segs, i + 1, values)) return found;
  }
  if (node.param && !segs[i].empty()) {
    values.push_back(segs[i]);
    if (const Node* found = match(*node.param, segs, i + 1, values)) return found;
    // Undone on failure, so `values` holds just the parameters of the branch that finally matches.
    values.pop_back();
  }
  return nullptr;
}

// Lists HEAD after GET unless HEAD has its own endpoint, matching what dispatch() accepts: GET and
// PATCH routes give GET, HEAD and PATCH.
std::string allow_header(const Node& node) {
  std::string allow;
  const auto add = [&](std::string_view m) {
    if (!allow.empty()) allow += ',';
    allow += m;
  };
  bool has_get = false;
  bool has_head = false;
  for (const auto& e : node.endpoints) {
    has_get = has_get || e.method == Method::get;
    has_head = has_head || e.method == Method::head;
  }
  for (const auto& e : node.endpoints) {
    add(method_name(e.method));
    if (e.method == Method::get && !has_head) add("HEAD");
  }
  return allow;
}

}  // namespace

struct Router::Table {
  Node root;
  std::vector<Nested> nested;
  Handler fallback;
};

// Decoding happens after the path is split, so "a%2Fb" remains one parameter with the value "a/b";
// a "+" stays a plus.
std::string decode_path_param(std::string_view raw) {
  std::string out = percent_decode(raw, false);
  if (!morvel_core::text::is_valid_utf8(out)) {
    throw Rejection(400, "Invalid URL: Cannot parse `" + morvel_core::text::lossy_utf8(raw) + "` to a UTF-8 string");
  }
  // A NUL would cut the text short wherever it reaches a C interface (file names, SQLite).
  if (out.find('\0') != std::string::npos) {
    throw Rejection(400, "Invalid URL: `" + morvel_core::text::lossy_utf8(raw) + "` decodes to a NUL character");
  }
  return out;
}

Router::Router() : table_(std::make_shared<Table>()) {}

Router& Router::route(Method method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with \"/\": " + std::string(pattern));
  }
  Node* node = &table_->root;
  std::vector<std::string> names;
  for (const auto seg : split_segments(pattern)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      names.emplace_back(seg.substr(1, seg.size() - 2));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      // Braces must enclose the whole segment; "v{id}" is refused, not taken as a literal.
      if (seg.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("malformed route pattern: " + std::string(pattern));
      }
      auto& child = node->literals[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // Parameter names don't tell routes apart: "/t/{a}" and "/t/{b}" end at the same node and clash
  // for the same method.
  for (const auto& e : node->endpoints) {
    if (e.method == method) {
      throw std::invalid_argument("route added twice: " + std::string(method_name(method)) + " " +
                                  std::string(pattern));
    }
  }
  node->endpoints.push_back({method, std::move(handler), std::move(names)});
  return *this;
}

// Takes the inner handler now, so layers added to `inner` afterwards don't apply here. The prefix
// may not end in "/", because dispatch() looks for that character right after it.
Router& Router::nest(std::string_view prefix, const Router& inner) {
  if (prefix.size() < 2 || prefix.front() != '/' || prefix.back() == '/') {
    throw std::invalid_argument("nest prefix must look like \"/api\": " + std::string(prefix));
  }
  table_->nested.push_back({std::string(prefix), inner.handler()});
  return *this;
}

Router& Router::fallback(Handler handler) {
  table_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  return *this;
}

namespace {

// `table` is taken by value so that the coroutine keeps the routes alive while suspended; `req` is
// a reference and must outlive the call.
boost::asio::awaitable<Response> dispatch(std::shared_ptr<const Router::Table> table, Request& req) {
  const std::string_view path = req.route_path();
  for (const auto& n : table->nested) {
    // The next character is checked so "/api" takes "/api" and "/api/x" but not "/apiary". The
    // first matching prefix in order of adding decides, and the inner router's 404 is final: this
    // router's own routes and fallback aren't tried.
    if (path.starts_with(n.prefix) && (path.size() == n.prefix.size() || path[n.prefix.size()] == '/')) {
      const std::string_view rest = path.size() == n.prefix.size() ? std::string_view("/") : path.substr(n.prefix.size());
      req.set_route_path(rest);
      co_return co_await n.handler(req);
    }
  }
  const Node* node = nullptr;
  std::vector<std::string_view> values;
  // A target such as "*" has no leading "/" and goes straight to the fallback.
  if (!path.empty() && path.front() == '/') node = match(table->root, split_segments(path), 0, values);
  if (!node) {
    if (table->fallback) co_return co_await table->fallback(req);
    co_return empty(404);
  }
  const Endpoint* chosen = nullptr;
  for (const auto& e : node->endpoints) {
    if (e.method == req.method()) chosen = &e;
  }
  // An explicit HEAD endpoint has precedence; GET stands in only when there is none.
  if (!chosen && req.method() == Method::head) {
    for (const auto& e : node->endpoints) {
      if (e.method == Method::get) chosen = &e;
    }
  }
  if (!chosen) {
    Response r = empty(405);
    r.headers.add("Allow", allow_header(*node));
    co_return r;
  }
  std::vector<std::pair<std::string, std::string>> params;
  params.reserve(values.size());
  // Both lists have one entry per parameter node from the root, in the same order, so the index
  // fits. A value that doesn't decode throws before the handler runs.
  for (std::size_t i = 0; i < values.size(); ++i) {
    params.emplace_back(chosen->param_names[i], decode_path_param(values[i]));
  }
  req.set_params(std::move(params));
  co_return co_await chosen->handler(req);
}

}  // namespace

Handler Router::handler() const {
  std::shared_ptr<const Table> table = table_;
  Handler h = [table](Request& req) { return dispatch(table, req); };
  // Each layer wraps the handler built so far: adding A then B gives B(A(dispatch)). `next` is
  // passed by reference to the copy inside the closure, so the returned Handler must stay alive
  // until its awaitable has finished.
  for (const auto& mw : layers_) {
    h = [mw, next = std::move(h)](Request& req) { return mw(req, next); };
  }
  return h;
}

}  // namespace morvel::http
