// The listening sockets: TCP, the tailnet helper's Unix socket and the handoff socket, and the
// Unix sockets' files, removed when accepting ends.

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>

#include "http/server_impl.hpp"
#include "morvel_core/text.hpp"

namespace morvel::http {

void Server::listen(const asio::ip::tcp::endpoint& endpoint) {
  if (impl_->listening) throw std::logic_error("Server::listen called twice");
  const Protocol::endpoint ep(endpoint);
  auto l = std::make_shared<Listening>(impl_->ex, ep.protocol());
  auto& a = l->acceptor;
  boost::system::error_code ec;
  if (!a.open(ep.protocol(), ec) && !a.set_option(asio::socket_base::reuse_address(true), ec) && !a.bind(ep, ec) &&
      !a.listen(asio::socket_base::max_listen_connections, ec) && !a.non_blocking(true, ec)) {
    const auto at = a.local_endpoint(ec);
    if (!ec) {
      impl_->bound = tcp_endpoint_of(at).value_or(asio::ip::tcp::endpoint());
      impl_->listening = std::move(l);
      return;
    }
  }
  boost::system::error_code ignored;
  a.close(ignored);
  throw std::runtime_error(ec.message());  // the caller adds which address
}

namespace {

// Listens on a Unix socket at `path`, noting the file in `noted` (removed when accepting ends);
// throws naming the path.
void listen_private(Server::Impl& s, Acceptor& a, const std::filesystem::path& path, std::filesystem::path& noted) {
  boost::system::error_code ec;
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) ec = asio::error::name_too_long;
  if (!ec && !a.open(Protocol(AF_UNIX, 0), ec) &&
      !a.bind(Protocol::endpoint(asio::local::stream_protocol::endpoint(path.native())), ec)) {
    // The file, made by bind, is ours to remove from now on. Nobody can connect before listen, by
    // when it is closed to other users (as its folder is).
    {
      std::lock_guard lock(s.mutex);
      noted = path;
    }
    if (::chmod(path.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) a.non_blocking(true, ec);
  }
  if (!ec) return;
  boost::system::error_code ignored;
  a.close(ignored);
  // Only the file this call made goes: the other socket may be listening on its own.
  std::filesystem::path made;
  {
    std::lock_guard lock(s.mutex);
    made.swap(noted);
  }
  if (!made.empty()) ::unlink(made.c_str());
  throw std::runtime_error(morvel_core::text::path_text(path) + ": " + ec.message());
}

}  // namespace

void Server::listen_local(const std::filesystem::path& path, std::size_t max_connections) {
  auto& s = *impl_;
  if (s.local_listening) throw std::logic_error("Server::listen_local called twice");
  auto l = std::make_shared<Listening>(s.ex, Protocol(AF_UNIX, 0));
  listen_private(s, l->acceptor, path, s.local_path);
  s.local_listening = std::move(l);
  s.local_limit = std::max<std::size_t>(max_connections, 1);
  s.local_slots.emplace(s.local_limit);
}

void Server::listen_handoff(const std::filesystem::path& path, HandoffCheck check) {
  auto& s = *impl_;
  if (s.handoff_acceptor.is_open()) throw std::logic_error("Server::listen_handoff called twice");
  if (!s.local_listening) throw std::logic_error("Server::listen_handoff called before listen_local");
  listen_private(s, s.handoff_acceptor, path, s.handoff_path);
  s.handoff_check = std::move(check);
}

void Server::Impl::remove_local_file() {
  std::filesystem::path paths[2];
  {
    std::lock_guard lock(mutex);
    paths[0].swap(local_path);
    paths[1].swap(handoff_path);
  }
  for (const auto& path : paths) {
    if (!path.empty()) ::unlink(path.c_str());
  }
}

asio::ip::tcp::endpoint Server::local_endpoint() const { return impl_->bound; }

}  // namespace morvel::http
