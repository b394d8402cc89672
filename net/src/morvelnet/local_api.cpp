#include "morvelnet/local_api.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "morvelnet/node_json.hpp"
#include "morvelnet/text.hpp"

namespace morvelnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int k_timeout_seconds = 30;
constexpr std::uint64_t k_answer_limit = 8 * 1024 * 1024;

// Percent-encodes everything but unreserved characters, for a query value.
std::string query_escape(std::string_view s) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += k_hex[u >> 4];
      out += k_hex[u & 0x0F];
    }
  }
  return out;
}

// A DNS name as a certificate domain: letters, digits, hyphens and dots only.
bool plain_domain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  for (const char c : d) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

// The PEM blocks of a text whose label contains the word.
std::string pem_blocks(std::string_view pem, std::string_view word) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto begin = pem.find("-----BEGIN ", at);
    if (begin == std::string_view::npos) break;
    const auto label_end = pem.find("-----", begin + 11);
    if (label_end == std::string_view::npos) break;
    const std::string_view label = pem.substr(begin + 11, label_end - begin - 11);
    const std::string end_marker = "-----END " + std::string(label) + "-----";
    const auto end = pem.find(end_marker, label_end);
    if (end == std::string_view::npos) break;
    const auto stop = end + end_marker.size();
    if (label.find(word) != std::string_view::npos) {
      out.append(pem.substr(begin, stop - begin));
      out += '\n';
    }
    at = stop;
  }
  return out;
}

}  // namespace

std::string find_daemon_socket(const std::string& dir) {
  if (const char* env = std::getenv(k_socket_env); env && *env) return env;
  std::error_code ec;
  const auto own = std::filesystem::path(dir) / "tailscaled.sock";
  if (!dir.empty() && std::filesystem::exists(own, ec)) return own.string();
  for (const char* candidate : {"/run/tailscale/tailscaled.sock", "/var/run/tailscale/tailscaled.sock",
                                "/var/run/tailscaled.socket"}) {
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return "/var/run/tailscale/tailscaled.sock";
}

LocalApiBackend::LocalApiBackend(std::string socket_path, LogFunction logf)
    : socket_path_(std::move(socket_path)), logf_(std::move(logf)) {}

LocalApiBackend::Answer LocalApiBackend::call(const char* method, const std::string& target, const std::string& body) {
  try {
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    socket.connect(asio::local::stream_protocol::endpoint(socket_path_));
    const timeval limit{k_timeout_seconds, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "local-tailscaled.sock");
    req.set("Sec-Tailscale", "localapi");
    req.keep_alive(false);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(k_answer_limit);
    http::read(socket, buffer, parser);
    if (logf_) logf_(std::string("localapi: ") + method + " " + target + " " + std::to_string(parser.get().result_int()));
    return Answer{parser.get().result_int(), std::move(parser.get().body())};
  } catch (const boost::system::system_error& e) {
    // The code's own message: what() also names Boost's source file.
    throw std::runtime_error("tailnet daemon at " + socket_path_ + ": " + method + " " + target + ": " +
                             e.code().message());
  } catch (const std::exception& e) {
    throw std::runtime_error("tailnet daemon at " + socket_path_ + ": " + method + " " + target + ": " + e.what());
  }
}

LocalApiBackend::Answer LocalApiBackend::expect(const char* method, const std::string& target, unsigned expected,
                                                const std::string& body) {
  Answer a = call(method, target, body);
  if (a.status != expected) {
    std::string said = a.body.substr(0, 200);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
    throw std::runtime_error(std::string(method) + " " + target + ": status " + std::to_string(a.status) +
                             (said.empty() ? "" : ": " + said));
  }
  return a;
}

void LocalApiBackend::start() {
  const NodeStatus s = status();
  // A node that has never signed in shows a sign-in page only once an interactive login began.
  if ((s.backend_state == "NeedsLogin") && s.auth_url.empty()) login_interactive();
}

NodeStatus LocalApiBackend::status() {
  const auto a = expect("GET", "/localapi/v0/status?peers=false", 200);
  return parse_status(parse_json(a.body, "status"));
}

WhoIs LocalApiBackend::who_is(const tcp::endpoint& remote) {
  const std::string address = remote.address().is_v6()
                                  ? "[" + remote.address().to_string() + "]:" + std::to_string(remote.port())
                                  : remote.address().to_string() + ":" + std::to_string(remote.port());
  const auto a = expect("GET", "/localapi/v0/whois?addr=" + query_escape(address), 200);
  return parse_who_is(parse_json(a.body, "whois"));
}

void LocalApiBackend::logout() { expect("POST", "/localapi/v0/logout", 204); }

void LocalApiBackend::new_profile() { expect("PUT", "/localapi/v0/profiles/", 201); }

void LocalApiBackend::start_with_prefs(const Prefs& prefs) {
  const nlohmann::json options = {
      {"UpdatePrefs",
       {{"ControlURL", prefs.control_url}, {"Hostname", prefs.hostname}, {"WantRunning", prefs.want_running}}}};
  expect("POST", "/localapi/v0/start", 204, options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void LocalApiBackend::login_interactive() { expect("POST", "/localapi/v0/login-interactive", 204); }

std::vector<tcp::acceptor> LocalApiBackend::listen(const asio::any_io_executor& ex, std::uint16_t port) {
  const NodeStatus s = status();
  if (!s.self || s.self->addresses.empty()) throw std::runtime_error("the node has no tailnet address yet");
  std::vector<tcp::acceptor> out;
  std::string failures;
  for (const auto& text : s.self->addresses) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) continue;
    tcp::acceptor acceptor(ex);
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      failures += (failures.empty() ? "" : "; ") + endpoint.address().to_string() + ": " + ec.message();
      continue;
    }
    out.push_back(std::move(acceptor));
  }
  if (out.empty()) throw std::runtime_error("listen on port " + std::to_string(port) + ": " + failures);
  return out;
}

TlsPair LocalApiBackend::certificate(const std::string& domain) {
  if (!plain_domain(domain)) throw std::runtime_error("certificate domain \"" + log_escape(domain) + "\" isn't a plain name");
  const auto a = expect("GET", "/localapi/v0/cert/" + domain + "?type=pair", 200);
  TlsPair pair{pem_blocks(a.body, "CERTIFICATE"), pem_blocks(a.body, "PRIVATE KEY")};
  if (pair.cert_pem.empty() || pair.key_pem.empty()) throw std::runtime_error("certificate for " + domain + ": no key pair in the answer");
  return pair;
}

void LocalApiBackend::close() {
  // The daemon keeps running for the rest of the computer; the relay's listeners end with the process.
}

}  // namespace morvelnet
