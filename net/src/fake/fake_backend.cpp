/*
 * Plays a tailnet node out of a JSON scenario file, which supplies its status, caller identities,
 * ports, certificate paths and failures. Starting, polling the status and asking for the daemon
 * read the file again; the other calls use the copy last read, so start() has to come first. One
 * mutex guards that copy and the sign-in flags, and the private helpers expect it to be held. A
 * sign-out remembers the scenario's text, and status() reports the signed-out state until a reload
 * finds a different text.
 */
#include "fake/fake_backend.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "morvelnet/node_json.hpp"

namespace morvelnet::fake {
namespace {

using json = nlohmann::json;
namespace ip = boost::asio::ip;

// Callers known when the scenario has no "whois", keyed by address without the port. A "whois" in
// the scenario replaces this table as a whole; the two are not merged.
const json k_default_who_is = {
    {"127.0.0.2",
     {{"Node", {{"Name", "phone.tail-example.ts.net."}, {"Tags", nullptr}}},
      {"UserProfile",
       {{"ID", 7},
        {"LoginName", "dj@example.com"},
        {"DisplayName", "DJ Example"},
        {"ProfilePicURL", "https://example.com/dj.png"}}}}},
    {"127.0.0.3",
     {{"Node", {{"Name", "server.tail-example.ts.net."}, {"Tags", {"tag:server"}}}},
      {"UserProfile", {{"ID", 9}, {"LoginName", "tagged-devices"}, {"DisplayName", "Tagged Devices"}}}}},
};

const json k_default_after_logout = {{"BackendState", "NeedsLogin"},
                                     {"AuthURL", "https://login.example.invalid/a/after-logout"}};

// The bytes are kept as they are in the file. When it can't be opened, `what` starts the error
// text and tells which kind of file was meant.
std::string read_file(const std::filesystem::path& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(what + " " + path.string() + " can't be read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

FakeBackend::FakeBackend(std::filesystem::path scenario) : path_(std::move(scenario)) {}

// What can fail comes before the first member is changed, so a scenario caught half written throws
// and leaves the last good one in force.
void FakeBackend::reload() {
  std::string text = read_file(path_, "scenario");
  json doc = parse_json(text, "scenario " + path_.string());
  if (!doc.is_object()) throw std::runtime_error("scenario " + path_.string() + ": not a JSON object");
  // The raw text is compared, not its meaning: a changed space ends the signed-out state, while
  // writing the same bytes again doesn't.
  if (signed_out_ && text != logged_out_text_) signed_out_ = false;  // the test moved on
  scenario_ = std::move(doc);
  text_ = std::move(text);
}

// The journal is optional and its failures are ignored, so it never changes the result of a call.
void FakeBackend::note(const std::string& entry) {
  const auto it = scenario_.find("journal");
  if (it == scenario_.end() || !it->is_string()) return;
  const std::string path = it->get<std::string>();
  // Opened anew for each entry, as a reload may have named another journal.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The line break goes out in the same write as the entry, so that appending writers don't split
  // a line.
  const std::string line = entry + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// A scenario can make a call fail by naming its status: with "localapi": {"logout": 500}, logout()
// journals "logout 500" and throws "POST /localapi/v0/logout: status 500 (expected 204)". A key
// that is missing or not an integer counts as success. The entry is written before the throw, so
// refused calls are journaled too.
void FakeBackend::outcome(const char* key, const char* method, const char* path, int expected) {
  int status = expected;
  if (const auto api = scenario_.find("localapi"); api != scenario_.end() && api->is_object()) {
    if (const auto it = api->find(key); it != api->end() && it->is_number_integer()) status = it->get<int>();
  }
  note(std::string(key) + " " + std::to_string(status));
  if (status != expected) {
    throw std::runtime_error(std::string(method) + " " + path + ": status " + std::to_string(status) +
                             " (expected " + std::to_string(expected) + ")");
  }
}

void FakeBackend::start() {
  const std::lock_guard lock(mutex_);
  reload();
  note("start");
  // Any existing file at this path passes for the daemon. This check comes before "start_error",
  // so a missing daemon is reported as NoDaemon even when both are set.
  if (const auto it = scenario_.find("daemon"); it != scenario_.end() && it->is_string()) {
    if (!std::filesystem::exists(it->get<std::string>())) {
      throw NoDaemon("no tailnet daemon at " + it->get<std::string>() + ": is tailscaled running?");
    }
  }
  if (const auto it = scenario_.find("start_error"); it != scenario_.end() && it->is_string()) {
    throw std::runtime_error(it->get<std::string>());
  }
}

bool FakeBackend::daemon_may_be_there() {
  const std::lock_guard lock(mutex_);
  try {
    reload();
  } catch (const std::exception&) {
    return true;  // starting says what is wrong
  }
  const auto it = scenario_.find("daemon");
  // The same condition as in start(): if the two differed, a waiting caller would retry in vain or
  // not at all.
  return it == scenario_.end() || !it->is_string() || std::filesystem::exists(it->get<std::string>());
}

NodeStatus FakeBackend::status() {
  const std::lock_guard lock(mutex_);
  // Read before the flags are looked at, since this may clear signed_out_.
  reload();
  if (const auto it = scenario_.find("status_error"); it != scenario_.end() && it->is_string()) {
    throw std::runtime_error(it->get<std::string>());
  }
  if (signed_out_) {
    const auto it = scenario_.find("after_logout");
    NodeStatus s = parse_status(it != scenario_.end() ? *it : k_default_after_logout);
    // A signed-out node shows no sign-in address until login_interactive() has succeeded.
    if (!sign_in_started_) s.auth_url.clear();
    return s;
  }
  const auto it = scenario_.find("status");
  if (it == scenario_.end()) throw std::runtime_error("scenario " + path_.string() + ": no status");
  return parse_status(*it);
}

WhoIs FakeBackend::who_is(const ip::tcp::endpoint& remote) {
  const std::lock_guard lock(mutex_);
  const std::string address = remote.address().to_string();
  note("whois " + address);
  const auto configured = scenario_.find("whois");
  // Looked up in the scenario as last read; this call doesn't reload it. A "whois" that isn't an
  // object matches nobody.
  const json& table = configured != scenario_.end() ? *configured : k_default_who_is;
  const auto it = table.is_object() ? table.find(address) : table.end();
  if (it == table.end()) {
    throw std::runtime_error("no match for IP:port " + remote.address().to_string() + ":" +
                             std::to_string(remote.port()));
  }
  return parse_who_is(*it);
}

void FakeBackend::sign_out(const char* key, const char* method, const char* path, int expected) {
  const std::lock_guard lock(mutex_);
  // Throws when the scenario refuses the call, which leaves the node signed in as before.
  outcome(key, method, path, expected);
  signed_out_ = true;
  sign_in_started_ = false;
  // This is the text last loaded, not what the file holds now: an edit made since then counts as a
  // change at the next reload.
  logged_out_text_ = text_;
}

void FakeBackend::logout() { sign_out("logout", "POST", "/localapi/v0/logout", 204); }

// Leaves the node in the same state as logout(); only the scenario key, the request named in
// errors and the expected status differ.
void FakeBackend::new_profile() { sign_out("profiles", "PUT", "/localapi/v0/profiles/", 201); }

void FakeBackend::start_with_prefs(const Prefs& prefs) {
  const std::lock_guard lock(mutex_);
  // Journaled ahead of the outcome, so a test sees the preferences even when the start is refused.
  // They have no other effect here.
  note("prefs hostname=" + prefs.hostname + " want_running=" + (prefs.want_running ? "true" : "false") +
       " control_url=" + prefs.control_url);
  outcome("start", "POST", "/localapi/v0/start", 204);
}

void FakeBackend::login_interactive() {
  const std::lock_guard lock(mutex_);
  outcome("login_interactive", "POST", "/localapi/v0/login-interactive", 204);
  sign_in_started_ = true;
}

std::vector<ip::tcp::acceptor> FakeBackend::listen(const boost::asio::any_io_executor& ex, std::uint16_t port) {
  const std::lock_guard lock(mutex_);
  const std::string key = std::to_string(port);
  // Errors are set per tailnet port: {"443": "text"} makes only port 443 fail, with that text.
  if (const auto errors = scenario_.find("listen_error"); errors != scenario_.end() && errors->is_object()) {
    if (const auto it = errors->find(key); it != errors->end() && it->is_string()) {
      note("listen " + key + " error");
      throw std::runtime_error(it->get<std::string>());
    }
  }
  // Zero lets the system pick a free port.
  unsigned local = 0;
  if (const auto ports = scenario_.find("ports"); ports != scenario_.end() && ports->is_object()) {
    if (const auto it = ports->find(key); it != ports->end()) {
      // The type is checked first, so text, fractions and negative numbers are refused before the
      // conversion.
      if (!it->is_number_unsigned() || it->get<unsigned>() > 65535) {
        throw std::runtime_error("scenario: ports." + key + " is not a port number");
      }
      local = it->get<unsigned>();
    }
  }
  // The node's own addresses where they are loopback ones (a test gives the node addresses it can
  // listen on); else 127.0.0.1, where a port listened on again keeps the local port it had.
  std::vector<ip::address> at;
  if (const auto self = scenario_.find("status"); self != scenario_.end() && self->is_object()) {
    const json ips = self->value("Self", json::object()).value("TailscaleIPs", json::array());
    for (const auto& ip : ips.is_array() ? ips : json::array()) {
      boost::system::error_code ec;
      // An entry that isn't text becomes the unspecified address, which is not loopback and is
      // dropped below.
      const auto address = ip.is_string() ? ip::make_address(ip.get<std::string>(), ec) : ip::address();
      if (!ec && address.is_loopback()) at.push_back(address);
    }
  }
  const bool own = !at.empty();
  if (!own) {
    at.push_back(ip::address_v4::loopback());
    // A port from the scenario wins over the remembered one. Without either, tailnet port 443
    // might get local port 40123; listening on 443 again then binds 40123, so addresses a test
    // already holds stay valid.
    if (const auto it = ports_.find(port); local == 0 && it != ports_.end()) local = it->second;
  }
  std::vector<ip::tcp::acceptor> out;
  for (const auto& address : at) {
    ip::tcp::acceptor acceptor(ex);
    const ip::tcp::endpoint endpoint(address, static_cast<std::uint16_t>(local));
    acceptor.open(endpoint.protocol());
    // Lets the same port be bound again while connections of an earlier listener are still winding
    // down.
    acceptor.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Asked of the socket, because after binding to port 0 only the system knows the number. The
    // journal entry below passes it on to the test.
    const auto bound = acceptor.local_endpoint();
    if (!own) ports_[port] = bound.port();
    note("listen " + key + " " + bound.address().to_string() + ":" + std::to_string(bound.port()));
    out.push_back(std::move(acceptor));
  }
  return out;
}

TlsPair FakeBackend::certificate(const std::string& domain) {
  std::string cert, key;
  {
    const std::lock_guard lock(mutex_);
    note("cert " + domain);
    const auto tls = scenario_.find("tls");
    // Presence is tested before the lookups by [], which would add a missing key to the scenario.
    if (tls == scenario_.end() || !tls->is_object() || !tls->contains("cert") || !tls->contains("key") ||
        !(*tls)["cert"].is_string() || !(*tls)["key"].is_string()) {
      throw std::runtime_error("no certificate for " + domain);
    }
    // The paths are copied out while the lock is held, because a reload may replace the scenario
    // once it is released.
    cert = (*tls)["cert"].get<std::string>();
    key = (*tls)["key"].get<std::string>();
  }
  // Read with no lock, as the daemon answers each call on a connection of its own: a certificate
  // that takes long to come (a named pipe nobody writes yet) holds up no other call.
  return TlsPair{read_file(cert, "certificate"), read_file(key, "key")};
}

// Only leaves a journal entry: the listening sockets were handed to the caller by listen().
void FakeBackend::close() {
  const std::lock_guard lock(mutex_);
  note("close");
}

}  // namespace morvelnet::fake
