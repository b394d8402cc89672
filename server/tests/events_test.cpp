// Events: their JSON documents, and the event stream as it produces its body: keep-alive
// comments, one "tracks.changed" for a client that fell behind, and the end at shutdown (over
// HTTP: http_streams_shutdown_test).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/timers.hpp"
#include "events/change.hpp"
#include "events/stream.hpp"
#include "jobs/job.hpp"
#include "morvel_core/log.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace asio = boost::asio;
using morvel::events::Event;
using namespace std::chrono_literals;

TEST(Event, Documents) {
  EXPECT_EQ(Event::tracks_changed().json(), R"({"type":"tracks.changed"})");
  EXPECT_EQ(Event::taxonomy_updated().json(), R"({"type":"taxonomy.updated"})");
  EXPECT_EQ(Event::rekordbox_exported().json(), R"({"type":"rekordbox.exported"})");
  EXPECT_EQ(Event::batch_created("20261019").json(), R"({"type":"batch.created","data":"20261019"})");
  EXPECT_EQ(Event::tag_error("t1", "disk full").json(), R"({"type":"tag.error","data":{"id":"t1","error":"disk full"}})");
  EXPECT_EQ(Event::delete_error("t2", "gone").json(), R"({"type":"delete.error","data":{"id":"t2","error":"gone"}})");
  EXPECT_EQ(Event::folder_move_error("Rel", "busy").json(),
            R"({"type":"folder_move.error","data":{"folder":"Rel","error":"busy"}})");
  EXPECT_EQ(Event::config_error("bad \"x\"\n").json(), R"({"type":"config.error","data":"bad \"x\"\n"})");
  EXPECT_EQ(Event::track_updated({{"id", "t3"}}).json(), R"({"type":"track.updated","data":{"id":"t3"}})");
  EXPECT_EQ(Event::config_error("\xff").json(), "{\"type\":\"config.error\",\"data\":\"\xef\xbf\xbd\"}");
  morvel::jobs::Job job{"j", "retag", "running", 1, 3, 0, std::nullopt};
  EXPECT_EQ(Event::job_progress(job).json(),
            R"({"type":"job.progress","data":{"id":"j","kind":"retag","status":"running","done":1,"total":3,"failed":0,"message":null}})");
  EXPECT_EQ(Event::job_progress(job).kind(), morvel::events::EventKind::job_progress);
}

TEST(Event, MembersThatSayWhatChangedFollowTheDocumentedOnes) {
  // Added after "type" and "data": a client that reads only those reads the same event.
  EXPECT_EQ(Event::tracks_changed({{"change", "keep"}, {"ids", {"a", "b"}}}).json(),
            R"({"type":"tracks.changed","change":"keep","ids":["a","b"]})");
  EXPECT_EQ(Event::track_updated({{"id", "t3"}}, {{"change", "edit"}, {"fields", {"rating"}}}).json(),
            R"({"type":"track.updated","data":{"id":"t3"},"change":"edit","fields":["rating"]})");
  // Members can't replace the documented ones.
  EXPECT_EQ(Event::tracks_changed({{"type", "x"}, {"data", 1}, {"change", "scan"}}).json(),
            R"({"type":"tracks.changed","change":"scan"})");
  EXPECT_EQ(Event::tracks_changed(nlohmann::ordered_json()).json(), R"({"type":"tracks.changed"})");
}

// Records what a stream writes, and may act on each write.
struct Recorder final : morvel::http::BodyWriter {
  std::vector<std::string> pieces;
  std::function<void()> on_write;
  asio::awaitable<void> write(std::string_view data) override {
    pieces.emplace_back(data);
    if (on_write) on_write();
    co_return;
  }
};

// Produces a stream's body on a fresh runtime until it ends or `stop_after` passes.
std::vector<std::string> produce(morvel::http::Response r, std::function<void()> on_write = {},
                                 std::chrono::milliseconds stop_after = 2000ms) {
  auto& body = std::get<morvel::http::StreamBody>(r.body);
  Recorder rec;
  rec.on_write = std::move(on_write);
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  auto done = asio::co_spawn(strand, morvel::async::with_timeout(body.produce(rec), stop_after), asio::use_future);
  ioc.run();
  done.get();
  return rec.pieces;
}

TEST(EventStream, ABusyChannelDoesNotHoldUpTheEnd) {
  morvel_test::StateFixture f;
  auto r = morvel::events::open_stream(f.state, 60s);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
  for (int i = 0; i < 300; ++i) f.state.publish(Event::batch_created(std::to_string(i)));
  // The flag turns true while 256 events are still held: the flag is looked at first on every
  // other turn, so the stream ends after one more message instead of sending all of them.
  const auto pieces = produce(std::move(r), [&] { f.state.shutdown->set(); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"data: {\"type\":\"tracks.changed\"}\n\n",
                                              "data: {\"type\":\"batch.created\",\"data\":\"44\"}\n\n"}));

  auto r2 = morvel::events::open_stream(f.state, 60s);  // opened after the flag: ends at once
  EXPECT_TRUE(produce(std::move(r2)).empty());
}

TEST(EventStream, LagThenTheHeldEventsOldestFirst) {
  morvel_test::StateFixture f;
  auto r = morvel::events::open_stream(f.state, 60s);
  for (int i = 0; i < 300; ++i) f.state.publish(Event::batch_created(std::to_string(i)));
  // Ended once the last held event is out (nothing more may follow it), or after a long wait.
  std::size_t written = 0;
  auto pieces = produce(std::move(r), [&] { if (++written == 257) f.state.shutdown->set(); }, 20s);
  ASSERT_EQ(pieces.size(), 257u);
  EXPECT_EQ(pieces[0], "data: {\"type\":\"tracks.changed\"}\n\n");
  EXPECT_EQ(pieces[1], "data: {\"type\":\"batch.created\",\"data\":\"44\"}\n\n");
  EXPECT_EQ(pieces[256], "data: {\"type\":\"batch.created\",\"data\":\"299\"}\n\n");
}

// A window fifty keep-alives long: a loaded machine may hold the stream's thread back for a while.
TEST(EventStream, QuietStreamSendsKeepAliveComments) {
  morvel_test::StateFixture f;
  const auto pieces = produce(morvel::events::open_stream(f.state, 30ms), {}, 1500ms);
  ASSERT_GE(pieces.size(), 2u);
  for (const auto& p : pieces) EXPECT_EQ(p, ":\n\n");
}


// When what a change touched can't be read, the plain event goes out (every client reloads what it
// shows) and the failure is logged at WARN once while reads keep failing, again after one worked.
TEST(EventMembers, AFailedReadGivesThePlainEventAndIsSaidOncePerSpellOfFailures) {
  morvel_test::StateFixture f;
  auto events = f.state.events->subscribe();
  const auto run = [&](auto work) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    done.get();
  };
  const auto sql = [&](std::string statement) {
    run(f.state.db([statement](morvel_core::db::Connection& c) { c.exec(statement); }));
  };
  // Publishes a skip in the Inbox (its counts read), or a keep of a track read before it; the event.
  const auto change = [&](bool keep) {
    run([&]() -> asio::awaitable<void> {
      if (keep) {
        const std::vector<std::string> ids{"t1"};
        auto before = co_await morvel::events::read_touched(f.state, ids);
        co_await morvel::events::publish_change(f.state, "keep", ids, std::move(before));
      } else {
        morvel::events::Touched where;
        where.folders.insert("Inbox");
        co_await morvel::events::publish_change(f.state, "skip", std::move(where));
      }
    }());
    auto got = events.try_receive();
    return got && got->index() == 0 ? std::get<0>(*got).json() : std::string("(none)");
  };
  const std::string plain = R"({"type":"tracks.changed"})";
  std::string captured;
  morvel_core::log::capture_for_tests(&captured);
  const auto warnings = [&] {
    std::size_t n = 0;
    for (auto at = captured.find("WARN morvel::events: couldn't read what a change touched"); at != std::string::npos;
         at = captured.find("WARN morvel::events:", at + 1)) {
      ++n;
    }
    return n;
  };

  EXPECT_NE(change(false), plain);
  sql("ALTER TABLE tracks RENAME TO tracks_away");
  EXPECT_EQ(change(false), plain);
  EXPECT_EQ(change(true), plain);
  EXPECT_EQ(change(false), plain);
  EXPECT_EQ(warnings(), 1u) << captured;
  EXPECT_NE(captured.find("read=\"the members of a skip event\" error=\"no such table: tracks"), std::string::npos)
      << captured;

  sql("ALTER TABLE tracks_away RENAME TO tracks");
  EXPECT_NE(change(true), plain);
  EXPECT_NE(change(false), plain);
  sql("ALTER TABLE tracks RENAME TO tracks_away");
  EXPECT_EQ(change(true), plain);
  EXPECT_EQ(change(false), plain);
  morvel_core::log::capture_for_tests(nullptr);
  EXPECT_EQ(warnings(), 2u) << captured;
  EXPECT_NE(captured.find("read=\"where the tracks were before the change\""), std::string::npos) << captured;
}

// Two changes one after the other whose event reads overlap: the first read is held back past the
// second change's commit. The events go out in commit order, and the last one a client gets holds
// the counts after both.
TEST(EventMembers, EventsGoOutInCommitOrderWhenTheFirstReadIsHeldBack) {
  morvel_test::StateFixture f;
  auto events = f.state.events->subscribe();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const auto add_inbox_track = [&](const std::string& id) {
    asio::co_spawn(io,
                   f.state.db([id](morvel_core::db::Connection& c) {
                     c.prepare(
                          "INSERT INTO tracks (id, path, size, mtime, format, folder, role, first_seen_at) "
                          "VALUES (?1, ?2, 1, 1, 'mp3', 'Inbox', 'inbox', 1)")
                         .bind_all(id, "/m/Inbox/" + id + ".mp3")
                         .run();
                   }),
                   asio::use_future)
        .get();
  };
  std::promise<void> first_read;
  std::promise<void> go_on;
  auto held = go_on.get_future().share();
  std::atomic<int> reads{0};
  morvel::events::PublishOptions options;
  options.after_members_read = [&, held] {
    if (++reads != 1) return;
    first_read.set_value();
    held.wait();
  };
  const auto publish = [&](const std::string& id) {
    return asio::co_spawn(io, morvel::events::publish_change(f.state, "skip", {id}, {}, options), asio::use_future);
  };
  add_inbox_track("a");
  auto first = publish("a");
  first_read.get_future().wait();
  add_inbox_track("b");
  auto second = publish("b");
  // Without an order the second event would go out now, and the first (one track) after it.
  std::this_thread::sleep_for(300ms);
  go_on.set_value();
  first.get();
  second.get();
  work.reset();
  runner.join();

  std::vector<nlohmann::json> got;
  while (auto e = events.try_receive()) {
    if (e->index() == 0) got.push_back(nlohmann::json::parse(std::get<0>(*e).json()));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["ids"], nlohmann::json::array({"a"}));
  EXPECT_EQ(got[1]["ids"], nlohmann::json::array({"b"}));
  EXPECT_EQ(got[1]["folders"][0]["counts"]["tracks"], 2) << got[1].dump();
}

}  // namespace
