// 1,000 open event streams on the real application over loopback: the memory they hold and the
// time until one published event has reached every one of them.

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "api/router.hpp"
#include "http/server.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/taxonomy.hpp"
#include "state/app_state.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

int connect_stream(unsigned short port) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::address_v4::loopback(), port});
  const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = s.read_some(asio::buffer(buf));
    head.append(buf, n);
  }
  return s.release();
}

void BM_EventStreams(benchmark::State& bench) {
  const int streams = static_cast<int>(bench.range(0));
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  char tmpl[] = "/tmp/morvel-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "Inbox");
  fs::create_directories(dir / "Library");
  auto config = std::make_shared<const morvel_core::config::Config>(morvel_core::config::Config::parse(
      morvel_core::config::starter_config((dir / "Inbox").string(), (dir / "Library").string(), {}),
      dir / "config" / "config.toml", dir));
  auto created = morvel::state::AppState::make(config, morvel_core::db::open((dir / "morvel.db").string()), dir,
                                               morvel_core::taxonomy::Taxonomy::parse("", dir / "taxonomy.toml"));
  const morvel::state::AppState state = created.state;

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  morvel::http::ServerOptions options;
  options.max_connections = static_cast<std::size_t>(streams) + 16;
  morvel::http::Server server(ioc.get_executor(), morvel::app(state), options);
  server.listen({asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await server.serve(); }, asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  const double before = rss_mb();
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) fds.push_back(connect_stream(server.local_endpoint().port()));
  const double after = rss_mb();

  const int ep = ::epoll_create1(0);
  for (const int fd : fds) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  double worst_ms = 0;
  for (auto _ : bench) {
    const auto t0 = std::chrono::steady_clock::now();
    state.publish(morvel::events::Event::tracks_changed());
    int reached = 0;
    std::vector<epoll_event> ready(256);
    char buf[4096];
    while (reached < streams) {
      const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 2000);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (::read(ready[i].data.fd, buf, sizeof buf) > 0) ++reached;
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst_ms = std::max(worst_ms, ms);
    if (reached < streams) bench.SkipWithError("an event did not reach every stream");
  }
  bench.counters["streams"] = streams;
  bench.counters["rss_mb_for_streams"] = after - before;
  bench.counters["rss_mb_total"] = after;
  bench.counters["worst_ms_to_reach_all"] = worst_ms;

  ::close(ep);
  state.shutdown->set();
  server.shutdown();
  for (const int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  morvel::async::wait_blocking_idle(std::chrono::seconds(5));
  fs::remove_all(dir);
}
BENCHMARK(BM_EventStreams)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
