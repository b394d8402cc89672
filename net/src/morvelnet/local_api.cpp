/*
 * Carries out the node's operations by speaking HTTP to the tailnet daemon over its Unix socket,
 * in blocking calls. call() borrows a socket from Connections and gives it back after a whole
 * answer; expect() adds the check of the status code, and the daemon requests go through it.
 * start() notes which socket file it found before it asks for anything, and daemon_may_be_there()
 * compares against that later. listen() asks the daemon only for the node's addresses and opens
 * ordinary TCP acceptors on them itself. Failures reach the caller as exceptions, with NoDaemon
 * when connecting finds no daemon.
 */
#include "morvelnet/local_api.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "morvelnet/node_json.hpp"
#include "morvelnet/text.hpp"

namespace morvelnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int k_timeout_seconds = 30;
// The parser fails on a body over this many bytes, and call() then throws instead of holding an
// endless answer in memory.
constexpr std::uint64_t k_answer_limit = 8 * 1024 * 1024;
// Bounds the idle connections only: more calls than this may run at once, each on a socket of its
// own.
constexpr std::size_t k_kept_connections = 4;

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

// The certificates and the private key of a PEM text, checked and written again by the TLS library
// (anything else in the text is left out). Empty texts when either is missing or unreadable.
TlsPair parse_pair(const std::string& pem) {
  // The BIO reads straight from pem's memory without a copy, so it must not outlive pem. Each pass
  // below makes its own, because reading uses it up and both passes start at the top of the text.
  const auto bio_of = [&] { return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free); };
  const auto text_of = [](BIO* out) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
  };
  // A key with a passphrase is not ours to unlock: no prompt, just a failure.
  const auto no_passphrase = [](char*, int, int, void*) { return 0; };
  TlsPair pair;
  {
    auto in = bio_of();
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    // The reader passes over blocks of other kinds, so a key standing before or between the
    // certificates does no harm. The certificates are written out in the order they came.
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, no_passphrase, nullptr)) {
      PEM_write_bio_X509(out.get(), cert);
      X509_free(cert);
    }
    pair.cert_pem = text_of(out.get());
  }
  {
    auto in = bio_of();
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    // Only the first private key is taken. It is written without a cipher, so key_pem is a plain
    // PEM key that needs no passphrase to load.
    if (EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr)) {
      PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      EVP_PKEY_free(key);
    }
    pair.key_pem = text_of(out.get());
  }
  // The error queue belongs to the thread, and an entry left in it could be taken for the failure
  // of a later TLS call there.
  ERR_clear_error();  // the end of the text shows as an error of the last read
  return pair;
}

}  // namespace

std::string find_daemon_socket(const std::string& dir) {
  // The environment variable wins even when nothing exists at its path. After it come the socket
  // in dir, then the usual places. With none found the last line still names a path, so that
  // connecting fails as NoDaemon and daemon_may_be_there() has a file to watch for.
  if (const char* env = std::getenv(k_socket_env); env && *env) return env;
  std::error_code ec;
  const auto own = std::filesystem::path(dir) / "tailscaled.sock";
  // With an empty dir, `own` would be a relative name looked up in the working directory.
  if (!dir.empty() && std::filesystem::exists(own, ec)) return own.string();
  for (const char* candidate : {"/run/tailscale/tailscaled.sock", "/var/run/tailscale/tailscaled.sock",
                                "/var/run/tailscaled.socket"}) {
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return "/var/run/tailscale/tailscaled.sock";
}

LocalApiBackend::LocalApiBackend(std::string socket_path, LogFunction log)
    : socket_path_(std::move(socket_path)), log_(std::move(log)), connections_(std::make_unique<Connections>()) {}

LocalApiBackend::~LocalApiBackend() = default;

// The daemon's connections kept open between calls, each used by one call at a time.
struct LocalApiBackend::Connections {
  using Socket = asio::local::stream_protocol::socket;
  asio::io_context io;  // only for blocking calls: never run
  std::mutex mutex;
  // Declared after io, so the sockets are destroyed before the io_context they belong to.
  std::vector<std::unique_ptr<Socket>> idle;

  // A kept connection that the daemon hasn't closed (reused true), else a new one.
  std::pair<std::unique_ptr<Socket>, bool> take(const std::string& path) {
    {
      const std::lock_guard lock(mutex);
      // The connection given back last is tried first. One that shows anything readable was closed
      // by the daemon or holds bytes no call asked for; it is dropped and the next is tried.
      while (!idle.empty()) {
        auto socket = std::move(idle.back());
        idle.pop_back();
        pollfd p{socket->native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) return {std::move(socket), true};  // nothing readable: still open
      }
    }
    // The lock is released by now, so a slow connect doesn't hold up other calls.
    auto socket = std::make_unique<Socket>(io);
    socket->connect(asio::local::stream_protocol::endpoint(path));
    const timeval limit{k_timeout_seconds, 0};
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return {std::move(socket), false};
  }
  void give_back(std::unique_ptr<Socket> socket) {
    const std::lock_guard lock(mutex);
    // With four already idle, the socket is closed as the parameter goes out of scope.
    if (idle.size() < k_kept_connections) idle.push_back(std::move(socket));
  }
};

LocalApiBackend::Answer LocalApiBackend::call(const char* method, const std::string& target, const std::string& body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "local-tailscaled.sock");
  req.set("Sec-Tailscale", "localapi");
  req.keep_alive(true);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  for (int attempt = 0;; ++attempt) {
    // Both are declared outside the try so that the handler can tell how far the call got: `sent`
    // stays false while connecting or writing fails.
    bool reused = false;
    bool sent = false;
    try {
      auto [socket, was_reused] = connections_->take(socket_path_);
      reused = was_reused;
      http::write(*socket, req);
      sent = true;
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      parser.body_limit(k_answer_limit);
      http::read(*socket, buffer, parser);
      // The body stays out of the log: for certificate() it holds the private key.
      if (log_) log_(std::string("localapi: ") + method + " " + target + " " + std::to_string(parser.get().result_int()));
      // Bytes left in the buffer would be lost with it, and the next call on this socket would
      // start reading in the middle of something. A socket whose call threw is never given back,
      // since it is destroyed on the way out.
      if (parser.get().keep_alive() && buffer.size() == 0) connections_->give_back(std::move(socket));
      return Answer{parser.get().result_int(), std::move(parser.get().body())};
    } catch (const boost::system::system_error& e) {
      // A kept connection that the daemon closed as the call went out: the daemon never got it.
      const auto ec = e.code();
      const bool unsent = !sent || ec == http::error::end_of_stream || ec == asio::error::connection_reset;
      if (reused && unsent && attempt == 0) continue;
      // Refused means a socket file with no one listening behind it, the other that there is no
      // file. The type matters: start_node() waits and tries again on NoDaemon, but lets other
      // failures end the program.
      if (!sent && (ec == asio::error::connection_refused || ec == boost::system::errc::no_such_file_or_directory)) {
        throw NoDaemon("no tailnet daemon at " + socket_path_ + ": is tailscaled running?");
      }
      // The code's own message: what() also names Boost's source file.
      throw std::runtime_error("tailnet daemon at " + socket_path_ + ": " + method + " " + target + ": " +
                               ec.message());
    } catch (const std::exception& e) {
      // Reached only by exceptions from the try block. What the handler above throws, NoDaemon
      // included, passes by unchanged.
      throw std::runtime_error("tailnet daemon at " + socket_path_ + ": " + method + " " + target + ": " + e.what());
    }
  }
}

LocalApiBackend::Answer LocalApiBackend::expect(const char* method, const std::string& target, unsigned expected,
                                                const std::string& body) {
  Answer a = call(method, target, body);
  // The match is exact: a 200 where 204 is expected counts as a failure. The error quotes up to
  // 200 bytes of the answer, without the line end that would break the message.
  if (a.status != expected) {
    std::string said = a.body.substr(0, 200);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
    throw std::runtime_error(std::string(method) + " " + target + ": status " + std::to_string(a.status) +
                             (said.empty() ? "" : ": " + said));
  }
  return a;
}

namespace {
// A file made again (even under a reused inode number) differs in its change time.
std::optional<std::tuple<dev_t, ino_t, long, long>> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::tuple<dev_t, ino_t, long, long>(st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}
}  // namespace

bool LocalApiBackend::daemon_may_be_there() {
  const auto now = file_identity(socket_path_);
  // A socket file left by a daemon that has gone keeps its identity and gives false, until a
  // daemon makes the file anew. If there was no file at the start, whatever appears at the path
  // counts.
  return now && now != missing_socket_;
}

void LocalApiBackend::start() {
  // Taken before the first call: if a daemon made its socket just after a failed attempt, noting
  // it then would record the new file as the dead one, and the wait would overlook it.
  missing_socket_ = file_identity(socket_path_);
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
  const auto a = expect("GET", "/localapi/v0/whois?addr=" + boost::urls::encode(address, boost::urls::unreserved_chars), 200);
  return parse_who_is(parse_json(a.body, "whois"));
}

void LocalApiBackend::logout() { expect("POST", "/localapi/v0/logout", 204); }

void LocalApiBackend::new_profile() { expect("PUT", "/localapi/v0/profiles/", 201); }

void LocalApiBackend::start_with_prefs(const Prefs& prefs) {
  const nlohmann::json options = {
      {"UpdatePrefs",
       {{"ControlURL", prefs.control_url}, {"Hostname", prefs.hostname}, {"WantRunning", prefs.want_running}}}};
  // With the replace handler, a hostname that isn't valid UTF-8 is sent with U+FFFD in place of
  // the bad bytes; the default handler would throw.
  expect("POST", "/localapi/v0/start", 204, options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void LocalApiBackend::login_interactive() { expect("POST", "/localapi/v0/login-interactive", 204); }

std::vector<tcp::acceptor> LocalApiBackend::listen(const asio::any_io_executor& ex, std::uint16_t port) {
  const NodeStatus s = status();
  if (!s.self || s.self->addresses.empty()) throw std::runtime_error("the node has no tailnet address yet");
  // One acceptor for each address of the node, not one for the wildcard address, so the port isn't
  // opened on the computer's other networks.
  std::vector<tcp::acceptor> out;
  std::string failures;
  for (const auto& text : s.self->addresses) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) continue;
    tcp::acceptor acceptor(ex);
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    // The options have to be set before bind() to count for it. Each step runs only if those
    // before it succeeded, so ec keeps the first error.
    if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // One address that fails doesn't stop the rest: if IPv4 binds and IPv6 doesn't, the caller
      // gets one acceptor. The collected texts are used only when none could be opened.
      failures += (failures.empty() ? "" : "; ") + endpoint.address().to_string() + ": " + ec.message();
      continue;
    }
    out.push_back(std::move(acceptor));
  }
  if (out.empty()) throw std::runtime_error("listen on port " + std::to_string(port) + ": " + failures);
  return out;
}

TlsPair LocalApiBackend::certificate(const std::string& domain) {
  // The name goes into the request's path as it is, so a "/" or "?" in it would change what is
  // asked for.
  if (!plain_domain(domain)) throw std::runtime_error("certificate domain \"" + log_escape(domain) + "\" isn't a plain name");
  const auto a = expect("GET", "/localapi/v0/cert/" + domain + "?type=pair", 200);
  TlsPair pair = parse_pair(a.body);
  // Half a pair is of no use to a TLS server, so a missing certificate and a missing key are the
  // same failure.
  if (pair.cert_pem.empty() || pair.key_pem.empty()) throw std::runtime_error("certificate for " + domain + ": no key pair in the answer");
  return pair;
}

void LocalApiBackend::close() {
  // The daemon keeps running for the rest of the computer; the relay's listeners end with the process.
}

}  // namespace morvelnet
