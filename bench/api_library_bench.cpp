// Makes the library that bench/api_lists.sh serves: a config.toml whose Inbox and Library folders
// lie in DIR, and DIR/data/morvel.db holding the generated 100,000-track library (80% in dated
// library batches, 20% Inbox tracks in some 3,600 releases, with kept, missing, pending and
// discarded rows). Usage: api_library_bench DIR [TRACKS]

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "db_library_gen.hpp"
#include "morvel_core/config.hpp"

namespace fs = std::filesystem;
namespace db = morvel_core::db;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: api_library_bench DIR [TRACKS]\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const std::size_t tracks = argc > 2 ? std::stoul(argv[2]) : 100'000;
  fs::create_directories(dir / "Inbox");
  fs::create_directories(dir / "Library");
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "data");
  std::string config = morvel_core::config::starter_config((dir / "Inbox").string(), (dir / "Library").string(), {});
  config.replace(config.find("127.0.0.1:8686"), 14, "127.0.0.1:0");
  config.replace(config.find("watch = true"), 12, "watch = false");
  std::ofstream(dir / "config" / "config.toml") << config;

  auto c = db::open((dir / "data" / "morvel.db").string());
  db_bench::insert_all(c, db_bench::LibraryGen().files(tracks));
  db_bench::LibraryGen::curate(c);
  c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::cout << "made " << tracks << " tracks in " << (dir / "data" / "morvel.db").string() << "\n";
  return 0;
}
