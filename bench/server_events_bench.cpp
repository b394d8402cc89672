// 1,000 open event streams on the real application over loopback: the memory they hold and the
// time until one published event has reached every one of them. And what the members of
// "tracks.changed" (the touched folders' counts, read per event) cost a long scan.

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/time.h>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "api/router.hpp"
#include "db_library_gen.hpp"
#include "events/change.hpp"
#include "http/server.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/taxonomy.hpp"
#include "state/app_state.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Reads the process's resident memory from the kernel's status text, where the figure is in kB: a
// line with 204800 kB gives 200. A missing line, or a file that does not open, gives 0.
double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Opens one stream with blocking calls and returns once the response head is in, so the server has
// answered by then. The caller owns the descriptor returned and must close it.
int connect_stream(unsigned short port) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::address_v4::loopback(), port});
  const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string head;
  char buf[1024];
  // The whole head is searched after each read, because the blank line that ends it may be split
  // over two reads. Body bytes that come in the same read are dropped.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = s.read_some(asio::buffer(buf));
    head.append(buf, n);
  }
  // Takes the descriptor out of the socket object, whose destructor would otherwise close the
  // stream on return.
  return s.release();
}

// A scratch folder with an Inbox and a Library folder in it.
fs::path scratch_dir() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/morvel-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "Inbox");
  fs::create_directories(dir / "Library");
  return dir;
}

// The application's state over `conn`, configured with the scratch folder's Inbox and Library.
morvel::state::AppState::Created state_in(const fs::path& dir, morvel_core::db::Connection conn) {
  auto config = std::make_shared<const morvel_core::config::Config>(morvel_core::config::Config::parse(
      morvel_core::config::starter_config((dir / "Inbox").string(), (dir / "Library").string(), {}),
      dir / "config" / "config.toml", dir));
  return morvel::state::AppState::make(config, std::move(conn), dir,
                                       morvel_core::taxonomy::Taxonomy::parse("", dir / "taxonomy.toml"));
}

void BM_EventStreams(benchmark::State& bench) {
  const int streams = static_cast<int>(bench.range(0));
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Client and server ends live in this one process, so each stream takes two descriptors: 1,000
  // streams need over 2,000. The soft limit is therefore raised to the hard one.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const fs::path dir = scratch_dir();
  auto created = state_in(dir, morvel_core::db::open((dir / "morvel.db").string()));
  const morvel::state::AppState state = created.state;

  asio::io_context ioc;
  // Keeps run() from returning on the four threads while no handler is pending.
  auto work = asio::make_work_guard(ioc);
  morvel::http::ServerOptions options;
  options.max_connections = static_cast<std::size_t>(streams) + 16;
  morvel::http::Server server(ioc.get_executor(), morvel::app(state), options);
  // Port 0 lets the system pick a free port. The clients ask the server for it through
  // local_endpoint(), so listening has to come before the first connect_stream call.
  server.listen({asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await server.serve(); }, asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  // Both readings are taken around the connects alone. connect_stream frees its buffers on return,
  // so what stays on the client side is little more than a descriptor; socket buffers in the
  // kernel do not show in this figure.
  const double before = rss_mb();
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) fds.push_back(connect_stream(server.local_endpoint().port()));
  const double after = rss_mb();

  // One epoll set lets this single thread wait on all the client ends. It is level-triggered, so a
  // stream with bytes left unread is reported again by the next wait.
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
    // A wait hands back at most 256 streams, so 1,000 streams take at least four rounds.
    while (reached < streams) {
      const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 2000);
      // Two seconds without a ready stream, or a failed wait, ends the round; the check below then
      // marks the run as failed instead of hanging.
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
  // Shutdown is signalled while the io threads still run, and the pause gives the stream
  // coroutines time to end. Stopping the context first would leave their handlers unrun.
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
// The fixed iteration count keeps the library from calling the function again with growing counts
// to find one, which would open the 1,000 streams anew each time.
BENCHMARK(BM_EventStreams)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond);


// User plus system time of all the process's threads, so work on the io threads counts too, not
// just the caller's.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A scan's database part over 10,000 Inbox files (every one changed since the last pass, written
// 200 at a time on the writer, as a scan's steps are) in a library of 100,000 tracks, while events
// of changes in the Inbox go out: none (0), "tracks.changed" with its members back to back (1:
// the worst case, one event's read after the other), or with members 10 times a second (2: a phone
// keeping releases quickly). Counters: the scan's files/s, events/s, CPU per event (the process's
// CPU beyond mode 0's, per event).
void BM_ChangeEventsDuringAScan(benchmark::State& bench) {
  const int mode = static_cast<int>(bench.range(0));
  const fs::path dir = scratch_dir();
  auto conn = morvel_core::db::open((dir / "morvel.db").string());
  db_bench::LibraryGen gen;
  auto library = gen.files(100'000);
  // The generated paths are replaced by ones under the scratch folder, to agree with the folders
  // that state_in configures.
  for (auto& f : library) {
    if (f.folder == "Inbox") f.path = (dir / "Inbox" / f.rel_path).string();
    if (f.folder == "Library") f.path = (dir / "Library" / f.rel_path).string();
  }
  morvel_core::db::upsert_scanned_all(conn, library, 1'790'000'000);
  std::vector<morvel_core::db::ScannedFile> scanned;
  for (const auto& f : library) {
    if (f.folder == "Inbox" && scanned.size() < 10'000) scanned.push_back(f);
  }
  // The connection moves into the state here; from now on the database is reached through
  // state.db.
  auto created = state_in(dir, std::move(conn));
  const morvel::state::AppState state = created.state;
  auto listener = state.events->subscribe();  // events are built and sent, as with a client open

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

  double scan_s = 0, cpu_s = 0;
  std::size_t events = 0, files = 0;
  int pass = 0;
  for (auto _ : bench) {
    ++pass;
    // The pass number in the title makes every row differ from what the last pass stored: a
    // 24-character path gives "Title 3 24" in pass 3. This happens before the clock starts.
    for (auto& f : scanned) f.title = fmt::format("Title {} {}", pass, f.rel_path.size());
    std::atomic<bool> scanning{true};
    std::atomic<std::size_t> sent{0};
    // The coroutine holds references to locals of this iteration, so its future must be waited for
    // before the iteration ends. In mode 0 its loop is never entered and it finishes at once.
    auto publisher = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer pace(co_await asio::this_coro::executor);
          while (mode != 0 && scanning) {
            morvel::events::Touched where;
            where.folders.insert("Inbox");
            co_await morvel::events::publish_change(state, "skip", std::move(where));
            ++sent;
            // Empties the listener after each event, so that unread events do not pile up over the
            // run.
            while (listener.try_receive()) {
            }
            if (mode == 2) {
              // The wait starts after the publish is done, so the rate stays somewhat under 10 a
              // second.
              pace.expires_after(std::chrono::milliseconds(100));
              co_await pace.async_wait(asio::use_awaitable);
            }
          }
        },
        asio::use_future);
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto scan = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          // 10,000 files make 50 steps, each awaited before the next begins. The spans point into
          // `scanned`, which must not change until the scan's future is ready.
          for (std::size_t from = 0; from < scanned.size(); from += 200) {
            const std::span<const morvel_core::db::ScannedFile> chunk(scanned.data() + from,
                                                                      std::min<std::size_t>(200, scanned.size() - from));
            co_await state.db([&](morvel_core::db::Connection& c) {
              morvel_core::db::upsert_scanned_all(c, chunk, 1'790'000'000 + pass);
            });
          }
        },
        asio::use_future);
    scan.get();
    // Both clocks are read before the publisher is told to stop, since in mode 2 it may sleep for
    // up to another 100 ms that is no part of the scan.
    scan_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_s += cpu_seconds() - cpu0;
    scanning = false;
    // Once this returns, no coroutine uses this iteration's locals and `sent` is final.
    publisher.get();
    events += sent;
    files += scanned.size();
  }
  bench.counters["scan_files_per_s"] = static_cast<double>(files) / scan_s;
  bench.counters["events_per_s"] = static_cast<double>(events) / scan_s;
  // Mode 0 is the baseline for CPU per event: with 2.0 s there, and 2.5 s and 100 events per scan
  // in another mode, an event costs 5 ms.
  bench.counters["cpu_s_per_scan"] = cpu_s / static_cast<double>(bench.iterations());
  bench.counters["events_per_scan"] = static_cast<double>(events) / static_cast<double>(bench.iterations());

  state.shutdown->set();
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  morvel::async::wait_blocking_idle(std::chrono::seconds(5));
  fs::remove_all(dir);
}
BENCHMARK(BM_ChangeEventsDuringAScan)->Arg(0)->Arg(1)->Arg(2)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
