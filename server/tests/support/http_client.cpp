// The tests' blocking HTTP/1.1 client, on Beast.

#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/http_test_server.hpp"

namespace morvel_test {

namespace bhttp = boost::beast::http;

// Sends a request with one blocking write and reads the answer either as a whole parsed message or
// as raw bytes. Both ways of reading share one buffer that outlives each call, so bytes a parsed
// read took beyond its message wait there for the next read. The socket is built on ioc, which
// therefore has to be declared before it.
struct Client::Connection {
  asio::io_context ioc;
  asio::ip::tcp::socket socket{ioc};
  boost::beast::flat_buffer buffer;
};

Client::Client(unsigned short port, std::chrono::milliseconds timeout) : c_(std::make_unique<Connection>()) {
  c_->socket.connect({asio::ip::address_v4::loopback(), port});
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  // The remainder goes here because tv_usec must stay below a million: 1500 ms becomes 1 s and
  // 500000 us.
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  ::setsockopt(c_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Client::~Client() = default;

asio::ip::tcp::socket& Client::socket() { return c_->socket; }

void Client::write_request(const Send& s) {
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(s.method), s.target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  // set() replaces, so a caller's Host overrides the one above, and of a repeated name only the
  // last value is sent.
  for (const auto& [n, v] : s.headers) req.set(n, v);
  // An empty string still counts as a body: a POST then carries Content-Length: 0, while nullopt
  // adds no length.
  if (s.body) {
    req.body() = *s.body;
    req.prepare_payload();
  }
  bhttp::write(c_->socket, req);
}

Reply Client::read_reply(bool head_request) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a length but has no body; without this the read would wait for
  // it.
  parser.skip(head_request);
  bhttp::read(c_->socket, c_->buffer, parser);
  auto& m = parser.get();
  Reply r;
  r.status = m.result_int();
  for (const auto& f : m) {
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // When a header repeats, the last value wins.
    r.headers[name] = std::string(f.value());
  }
  r.body = m.body();
  r.keep_alive = m.keep_alive();
  return r;
}

std::string Client::read_some() {
  auto& buffer = c_->buffer;
  // Buffered bytes came before anything still in the socket, so they go out first.
  if (buffer.size() > 0) {
    std::string out(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    return out;
  }
  char buf[4096];
  boost::system::error_code ec;
  const std::size_t n = c_->socket.read_some(asio::buffer(buf), ec);
  // An error looks the same to the caller as the end of the connection.
  if (ec) return {};
  return std::string(buf, n);
}

std::string Client::read_until(const std::string& needle) {
  std::string all;
  // Searching all the text finds a needle split between two chunks; whatever follows it in the
  // last chunk is returned too.
  while (all.find(needle) == std::string::npos) {
    const std::string more = read_some();
    if (more.empty()) break;
    all += more;
  }
  return all;
}

}  // namespace morvel_test
