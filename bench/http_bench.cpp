// The HTTP layer on loopback: round trips of a tiny JSON route behind a realistic route table and
// a layer (one keep-alive connection), and a 4 MiB file sent whole or as a range.
// `http_bench --serve [PORT]` only runs the server, for bench/http_load.sh (wrk).

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>

#include "../server/tests/support/http_test_server.hpp"
#include "async/signals.hpp"
#include "http/file_response.hpp"
#include "http/router.hpp"

namespace {

namespace asio = boost::asio;
using namespace morvel::http;

// The lambda runs once, on the first call, and later calls return the stored path. The stream is
// closed as the lambda returns, so the file is complete on disk before the path is handed out. A
// run truncates and rewrites a file left by an earlier one.
std::filesystem::path bench_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "morvel-http-bench.bin";
    std::ofstream out(p, std::ios::binary);
    const std::string block(1024 * 1024, 'x');
    // Four blocks of 1 MiB make 4,194,304 bytes. The byte count in BM_FileWhole4MiB and the range
    // in BM_FileRange64KiB rely on this size.
    for (int i = 0; i < 4; ++i) out << block;
    return p;
  }();
  return path;
}

Handler make_app() {
  // Shared by the routes that only fill the table. It captures nothing, so its coroutine can't
  // outlive anything it refers to.
  const Handler ok = [](Request&) -> asio::awaitable<Response> { co_return text(200, "ok"); };
  Router api;
  // A table the size of the real one, so that matching costs what it will cost.
  for (const char* p : {"/me", "/devices/last-remote", "/devices/last-denied", "/net", "/config", "/folders",
                        "/library/counts", "/tag-queue", "/inbox/destinations", "/taxonomy", "/rekordbox", "/events",
                        "/batches", "/inbox/releases", "/inbox/release", "/inbox/cover"}) {
    api.get(p, ok);
  }
  for (const char* p : {"/tracks/{id}/stream", "/tracks/{id}/art", "/tracks/{id}/detail", "/tracks/{id}/peaks",
                        "/taxonomy/genres/{code}/references", "/jobs/{id}"}) {
    api.get(p, ok);
  }
  api.get("/tracks/{id}",
          [](Request& req) -> asio::awaitable<Response> {
            co_return json(nlohmann::json{{"id", req.param("id")}, {"title", "Sine 440"}, {"energy", 3}});
          })
      .patch("/tracks/{id}", ok)
      .del("/tracks/{id}", ok)
      .post("/tracks/bulk", ok)
      .get("/ping",
           [](Request&) -> asio::awaitable<Response> {
             co_return json(nlohmann::json{{"ok", true}, {"service", "tavernel"}});
           })
      .get("/file", [](Request& req) -> asio::awaitable<Response> {
        co_return co_await file(req, bench_file(), "application/octet-stream");
      });
  api.fallback([](Request&) -> asio::awaitable<Response> { co_return empty(404); })
      .layer([](Request& req, const Handler& next) -> asio::awaitable<Response> {
        // Set before next() so that the route's handler already finds an identity on the request.
        req.set_identity(std::string("local"));
        co_return co_await next(req);
      });
  Router app;
  // The prefix is added here, so "/file" above is requested as "/api/file".
  app.nest("/api", api);
  return app.handler();
}

morvel_test::TestServer& server() {
  // Started by the first benchmark that asks for it and shared by the others, so starting it stays
  // outside their timed loops.
  static morvel_test::TestServer s(make_app(), {}, 2);
  return s;
}

void BM_JsonRoundTrip(benchmark::State& state) {
  morvel_test::Client c(server().port());
  const morvel_test::Send s{"GET", "/api/tracks/0f8c2b9e-4a4f-4b7e-9d4e-2b1c3d4e5f60", {}, std::nullopt};
  for (auto _ : state) {
    auto r = c.send(s);
    benchmark::DoNotOptimize(r);
    if (r.status != 200) state.SkipWithError("unexpected status");
  }
  state.SetItemsProcessed(state.iterations());
}
// The request is handled on the server's side while the client waits, so CPU time of the benchmark
// thread would leave out much of the round trip.
BENCHMARK(BM_JsonRoundTrip)->UseRealTime();

void BM_FileWhole4MiB(benchmark::State& state) {
  morvel_test::Client c(server().port());
  for (auto _ : state) {
    auto r = c.send({"GET", "/api/file", {}, std::nullopt});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 4 * 1024 * 1024);
}
BENCHMARK(BM_FileWhole4MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FileRange64KiB(benchmark::State& state) {
  morvel_test::Client c(server().port());
  for (auto _ : state) {
    // Both ends of a byte range are inclusive: 1114111 - 1048576 + 1 = 65,536 bytes, the 64 KiB
    // counted below, starting 1 MiB into the file.
    auto r = c.send({"GET", "/api/file", {{"Range", "bytes=1048576-1114111"}}, std::nullopt});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
}
BENCHMARK(BM_FileRange64KiB)->UseRealTime();

// Port 0 lets the system choose a free port, which is why the bound endpoint is printed and not
// the argument.
int serve(unsigned short port, int threads) {
  asio::io_context ioc;
  Server s(ioc.get_executor(), make_app());
  s.listen({asio::ip::address_v4::loopback(), port});
  std::cout << "listening on " << s.local_endpoint().port() << std::endl;
  asio::co_spawn(ioc, s.serve(), asio::detached);
  asio::co_spawn(
      ioc,
      [&s]() -> asio::awaitable<void> {
        co_await morvel::async::termination_signal();
        s.shutdown();
      },
      asio::detached);
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread also runs the context: 2 threads mean one in
  // the pool and this one.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  // The pool refers to ioc, and destroying a joinable std::thread ends the program, so the threads
  // are joined before the locals go.
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace

// `--serve` is handled before the benchmark library sees the arguments. A third argument sets the
// number of threads: `--serve 8080 4` listens on port 8080 with four.
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) {
    const auto port = static_cast<unsigned short>(argc >= 3 ? std::atoi(argv[2]) : 0);
    const int threads = argc >= 4 ? std::atoi(argv[3]) : 2;
    return serve(port, threads);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
