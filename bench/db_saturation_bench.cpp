// A server whose database calls are slow, for bench/db_saturation.sh: while many requests wait on
// the database, how fast does a 64 KiB byte range of a file still come back?
//
//   db_saturation_bench PORT
// serves on 127.0.0.1:PORT (0: any) until SIGTERM or SIGINT:
//   /api/slow-write  a write that holds the writer connection for 50 ms (a scan chunk, a keep)
//   /api/slow-read   a read that holds a read connection for 50 ms
//   /api/slow-job    50 ms of plain blocking-pool work, taken before any turn: what every database
//                    call did when it waited for the database mutex on a pool thread
//   /api/file        a 4 MiB file, with byte ranges

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/signals.hpp"
#include "http/file_response.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/taxonomy.hpp"
#include "state/app_state.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvel::http;
using morvel_core::db::Connection;
constexpr auto k_slow = std::chrono::milliseconds(50);

morvel::state::AppState make_state(const fs::path& dir) {
  fs::create_directories(dir / "Library");
  const std::string text = morvel_core::config::starter_config(std::nullopt, (dir / "Library").string(), {});
  auto config = std::make_shared<const morvel_core::config::Config>(
      morvel_core::config::Config::parse(text, dir / "config" / "config.toml", dir));
  auto tax = morvel_core::taxonomy::Taxonomy::parse("", dir / "taxonomy.toml");
  return morvel::state::AppState::make(config, morvel_core::db::open((dir / "morvel.db").string()), dir, tax).state;
}

fs::path make_file(const fs::path& dir) {
  const fs::path p = dir / "file.bin";
  std::ofstream out(p, std::ios::binary);
  const std::string block(1024 * 1024, 'x');
  for (int i = 0; i < 4; ++i) out << block;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc >= 2 ? std::atoi(argv[1]) : 0);
  char tmpl[] = "/tmp/morvel-saturation-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const auto state = std::make_shared<const morvel::state::AppState>(make_state(dir));
  const fs::path file = make_file(dir);

  Router api;
  api.get("/slow-write",
          [state](Request&) -> asio::awaitable<Response> {
            co_await state->db([](Connection&) { std::this_thread::sleep_for(k_slow); });
            co_return text(200, "written");
          })
      .get("/slow-read",
           [state](Request&) -> asio::awaitable<Response> {
             co_await state->read([](Connection&) { std::this_thread::sleep_for(k_slow); });
             co_return text(200, "read");
           })
      .get("/slow-job",
           [](Request&) -> asio::awaitable<Response> {
             co_await morvel::async::blocking([] { std::this_thread::sleep_for(k_slow); });
             co_return text(200, "done");
           })
      .get("/file", [file](Request& req) -> asio::awaitable<Response> {
        co_return co_await morvel::http::file(req, file, "application/octet-stream");
      });
  Router app;
  app.nest("/api", api);

  asio::io_context ioc;
  Server server(ioc.get_executor(), app.handler());
  server.listen({asio::ip::address_v4::loopback(), port});
  std::cout << "listening on " << server.local_endpoint().port() << std::endl;
  asio::co_spawn(ioc, server.serve(), asio::detached);
  asio::co_spawn(
      ioc,
      [&server]() -> asio::awaitable<void> {
        co_await morvel::async::termination_signal();
        server.shutdown();
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    threads.emplace_back([&] { ioc.run(); });
  }
  ioc.run();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
  return 0;
}
