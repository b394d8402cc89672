// The taxonomy.toml watcher in the real `morvel serve`: saves of every kind reload once, comment
// changes do nothing, broken files keep the taxonomy in use, aliases move tracks, and a file
// deleted and written anew is never replaced by the starter.

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "morvel_core/db.hpp"
#include "support/app_fixture.hpp"
#include "support/serve_process.hpp"
#include "support/track_rows.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string k_base = "# mine\n[[label]]\ntag = \"dub\"\nname = \"Dub\"\n";

struct WatchServe {
  WatchServe() {
    morvel_test::ConfigOptions o;
    o.edit = [](std::string& text) { text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0"); };
    dir.write("config/config.toml", morvel_test::config_text(dir, o));
    dir.write("config/taxonomy.toml", k_base);
    server.emplace(dir);
    server->wait_first_scans();
    events.emplace(server->port());
  }
  std::filesystem::path file() const { return dir / "config" / "taxonomy.toml"; }
  bool has_label(const std::string& tag) const {
    const json view = server->get_json("/api/taxonomy");
    for (const auto& l : view["labels"]) {
      if (l["tag"] == tag) return true;
    }
    return false;
  }
  std::size_t reloads() const { return server->count_in_log("taxonomy.toml reloaded"); }

  morvel_test::TempDir dir;
  std::optional<morvel_test::ServeProcess> server;
  std::optional<morvel_test::EventLog> events;
};

std::string with_label(const std::string& tag) {
  return k_base + "\n[[label]]\ntag = \"" + tag + "\"\nname = \"" + tag + "\"\n";
}

TEST(TaxonomyWatch, EveryKindOfSaveReloadsOnce) {
  WatchServe f;
  const auto in_place = [&](const std::string& text) { f.dir.write("config/taxonomy.toml", text); };
  const auto by_rename = [&](const std::string& text) {
    f.dir.write("config/.taxonomy.toml.swp", text);
    std::filesystem::rename(f.dir / "config/.taxonomy.toml.swp", f.file());
  };
  const auto delete_and_recreate = [&](const std::string& text) {
    std::filesystem::remove(f.file());
    std::this_thread::sleep_for(600ms);  // longer than the watcher's own wait
    f.dir.write("config/taxonomy.toml", text);
  };
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> saves{
      {"in place", in_place}, {"rename", by_rename}, {"delete and recreate", delete_and_recreate}};
  std::size_t n = 0;
  for (const auto& [name, save] : saves) {
    const std::string tag = "l" + std::to_string(n);
    save(with_label(tag));
    ASSERT_TRUE(f.events->wait_for("taxonomy.updated", 5s, ++n)) << name << "\n" << f.server->log();
    EXPECT_TRUE(f.has_label(tag)) << name;
    std::this_thread::sleep_for(1500ms);  // time for a second reload, which must not come
    EXPECT_EQ(f.reloads(), n) << name;
    EXPECT_EQ(morvel_test::read_file(f.file()), with_label(tag)) << name << ": never the starter over the user's text";
  }
  EXPECT_EQ(f.server->count_in_log("wrote the starter taxonomy"), 0u);
}

TEST(TaxonomyWatch, CommentsNothingBrokenFilesKeepTheTaxonomy) {
  WatchServe f;
  f.dir.write("config/taxonomy.toml", "# another comment\n" + k_base);
  std::this_thread::sleep_for(1200ms);  // time for a reload, which must not come
  EXPECT_TRUE(f.events->types().empty());
  EXPECT_EQ(f.reloads(), 0u);

  // Not TOML, then not UTF-8: a warning and "config.error", the file untouched, the taxonomy kept.
  for (const std::string& broken : {std::string("[[label]\n"), k_base + "# \xff\xfe\n"}) {
    f.events->clear();
    f.dir.write("config/taxonomy.toml", broken);
    ASSERT_TRUE(f.events->wait_for("config.error", 5s));
    EXPECT_EQ(morvel_test::read_file(f.file()), broken);
    EXPECT_TRUE(f.has_label("dub"));
  }
  EXPECT_GE(f.server->count_in_log("taxonomy.toml has an error; keeping the previous version"), 2u);
  f.dir.write("config/taxonomy.toml", with_label("fixed"));
  ASSERT_TRUE(f.events->wait_for("taxonomy.updated", 5s));
  EXPECT_TRUE(f.has_label("fixed"));
}

TEST(TaxonomyWatch, AnAliasMovesTracksAndPublishesOnlyTheUpdate) {
  WatchServe f;
  auto conn = morvel_core::db::Connection::open_file((f.dir / "data" / "morvel.db").string());
  auto row = morvel_test::track("t", "/elsewhere/t.mp3");
  row.folder = "Elsewhere";
  row.genre_code = "XOLD";
  morvel_test::insert(conn, row);
  f.dir.write("config/taxonomy.toml", "[aliases]\nXOLD = \"DNB\"\n" + k_base);
  ASSERT_TRUE(f.events->wait_for("taxonomy.updated", 5s)) << f.server->log();
  morvel_test::eventually([&] { return morvel_test::column(conn, "t", "genre_code") == "DNB"; });
  EXPECT_EQ(morvel_test::column(conn, "t", "genre_code"), "DNB");
  std::this_thread::sleep_for(300ms);  // time for another event, which must not come
  EXPECT_EQ(f.events->types(), std::vector<std::string>{"taxonomy.updated"});
}

TEST(TaxonomyWatch, AnApiEditReloadsNothing) {
  WatchServe f;
  ASSERT_EQ(f.server->send("POST", "/api/taxonomy/labels", json{{"tag", "api"}, {"name", "Api"}}).status, 200u);
  std::this_thread::sleep_for(1200ms);  // time for a reload by the watcher, which must not come
  EXPECT_EQ(f.events->types(), std::vector<std::string>{"taxonomy.updated"});
  EXPECT_EQ(f.reloads(), 0u);
}

}  // namespace
