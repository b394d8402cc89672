// The tag writer: repeated requests collapse into one write (waiting at most a few seconds from
// the first), streamed tracks wait (up to their limit), only "ok" library tracks in library
// folders are written, an unchanged file is left alone, failures are recorded and published (a
// write that failed after its rename is recorded once its file is found holding it), one write at
// a time, and shutdown ends the task.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "morvel_core/curation/owed.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/tagwrite.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/manual_clock.hpp"
#include "writer/writer.hpp"

namespace {

namespace asio = boost::asio;
namespace db = morvel_core::db;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct WriterWorld : morvel_test::StateFixture {
  WriterWorld() : morvel_test::StateFixture(options()) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~WriterWorld() {
    state.shutdown->set();
    work.reset();
    for (auto& t : threads) t.join();
    morvel::async::wait_blocking_idle(5s);
  }

  // A file modified less than a second ago may still be being written: the writer waits.
  static morvel_test::ConfigOptions options() {
    morvel_test::ConfigOptions o;
    o.edit = [](std::string& text) {
      const std::string settle = "settle_seconds = 10";
      text.replace(text.find(settle), settle.size(), "settle_seconds = 1");
    };
    return o;
  }

  void start() { morvel::writer::spawn(ioc.get_executor(), state, state.writer_tx, clock); }

  // Owes the track's write, as an edit does in its own transaction.
  void owe(const std::string& id) {
    state.database->writer.with([&](db::Connection& c) { morvel_core::curation::owe_tag_writes(c, {id}, {}); });
  }
  // Asks the writer task for the track's write, owed as every caller owes it.
  void ask(const std::string& id) {
    owe(id);
    state.request_tag_write(id);
  }
  // The write itself, owed first.
  std::optional<std::string> write_now(const std::string& id, std::vector<std::string> extra = {}) {
    owe(id);
    return asio::co_spawn(ioc, morvel::writer::write_now(state, id, std::move(extra)), asio::use_future).get();
  }

  template <typename F>
  auto with_db(F f) {
    return state.database->writer.with(f);
  }

  // A tone in the library (or wherever `rel` says) with a row of the given role, genre DNB.LIQ E4.
  std::string track(const std::string& rel, const std::string& role = "library", const std::string& format = "mp3",
                    bool make_file = true) {
    const fs::path path = dir / rel;
    if (!make_file) {
    } else if (format == "mp3") {
      morvel_test::AudioSpec spec;
      spec.format = "mp3";
      spec.name = path.filename();
      spec.seconds = 0.2;
      spec.metadata = {{"album", "Some Release"}};
      morvel_test::make_audio(path.parent_path(), spec);
    } else {
      dir.write(fs::relative(path, dir.path()), "not audio at all");
    }
    // Saved long before the edit that owes its write: a file saved after it is another program's change.
    if (fs::is_regular_file(path)) fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
    db::ScannedFile f;
    f.path = path.string();
    // The file as a scan records it (the writer leaves a file that differs from its row).
    if (const auto stamp = db::stamp_of(path)) f.stamp = *stamp;
    f.format = format;
    f.folder = role == "library" ? "Library" : "Inbox";
    f.role = role;
    f.rel_path = path.filename().string();
    return with_db([&](db::Connection& c) {
      db::upsert_scanned(c, f, 1000);
      c.prepare("UPDATE tracks SET genre_code = 'DNB.LIQ', energy = 4, labels = 'vocal' WHERE path = ?1")
          .bind_all(f.path)
          .run();
      auto st = c.prepare("SELECT id FROM tracks WHERE path = ?1");
      st.bind(1, f.path);
      st.step();
      return st.row().get<std::string>(0);
    });
  }

  std::int64_t writes(const std::string& id) {
    return with_db([&](db::Connection& c) {
      // Writes with their outcome recorded (a write under way has a row already).
      auto st = c.prepare(
          "SELECT count(*) FROM tag_writes WHERE track_id = ?1 AND (written_at IS NOT NULL OR error IS NOT NULL)");
      st.bind(1, id);
      st.step();
      return st.row().get<std::int64_t>(0);
    });
  }

  std::int64_t total_writes() {
    return with_db([&](db::Connection& c) {
      auto st = c.prepare("SELECT count(*) FROM tag_writes WHERE written_at IS NOT NULL OR error IS NOT NULL");
      st.step();
      return st.row().get<std::int64_t>(0);
    });
  }

  // Waits up to 30 s for `n` tag_writes rows of the track.
  bool wait_writes(const std::string& id, std::int64_t n) {
    return morvel_test::eventually([&] { return writes(id) >= n; }, 30s, 5ms);
  }

  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    while (auto got = events.try_receive()) {
      if (const auto* e = std::get_if<morvel::events::Event>(&*got)) out.emplace_back(e->type());
    }
    return out;
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  std::shared_ptr<morvel_test::ManualClock> clock = std::make_shared<morvel_test::ManualClock>();
  morvel::async::Broadcast<morvel::events::Event>::Receiver events = state.events->subscribe();
};

TEST(Writer, RepeatedRequestsBecomeOneWriteAfterTheLast) {
  WriterWorld w;
  const auto id = w.track("Library/a.mp3");
  w.start();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) w.clock->advance(1s);
    w.ask(id);
    ASSERT_TRUE(w.clock->wait_sleeping_for(1500ms)) << i;
  }
  w.clock->advance(1400ms);
  std::this_thread::sleep_for(100ms);  // a write now would be early: the time lets it show that none comes
  EXPECT_EQ(w.writes(id), 0);
  w.clock->advance(100ms);
  ASSERT_TRUE(w.wait_writes(id, 1));
  std::this_thread::sleep_for(100ms);  // time for a second write, which must not come
  EXPECT_EQ(w.writes(id), 1);
  const auto tags = morvel_core::tagwrite::read_written(w.dir / "Library/a.mp3");
  EXPECT_EQ(tags.album, "09 DNB.LIQ E4 Drum & Bass (Liquid)");
  EXPECT_EQ(tags.comment, "#vocal");
  EXPECT_EQ(w.event_types(), std::vector<std::string>{"tracks.changed"});
  EXPECT_TRUE(w.with_db([&](db::Connection& c) { return db::track_detail(c, id)->tags_written_at.has_value(); }));
}

// A user editing steadily (a request each second, closer together than the pause that collapses
// them) still gets the file written: once the first request has waited its longest, and again so
// for the requests after that write.
TEST(Writer, SteadyRequestsAreWrittenAtTheLongestWaitAfterTheFirst) {
  WriterWorld w;
  const auto id = w.track("Library/a.mp3");
  w.start();
  const morvel::writer::Timing timing;
  ASSERT_GT(timing.coalesce, 1s);
  for (std::int64_t written = 1; written <= 2; ++written) {
    // Each run of requests asks for other tags than the file holds.
    w.with_db([&](db::Connection& c) {
      c.prepare("UPDATE tracks SET energy = ?2 WHERE id = ?1").bind_all(id, written + 1).run();
    });
    for (std::chrono::milliseconds waited{0};; waited += 1s) {
      w.ask(id);
      const auto left = timing.coalesce_most - waited;
      ASSERT_TRUE(w.clock->wait_sleeping_for(std::min(timing.coalesce, left))) << waited.count();
      EXPECT_EQ(w.writes(id), written - 1);
      if (left <= 1s) {
        w.clock->advance(left);
        break;
      }
      w.clock->advance(1s);
    }
    ASSERT_TRUE(w.wait_writes(id, written)) << written;
  }
  EXPECT_EQ(morvel_core::tagwrite::read_written(w.dir / "Library/a.mp3").album, "09 DNB.LIQ E3 Drum & Bass (Liquid)");
}

// The writes of one run are told as one "tracks.changed" naming their tracks, not one event a file.
TEST(Writer, ARunOfWritesIsOneChangeNamingItsTracks) {
  WriterWorld w;
  std::vector<std::string> ids{w.track("Library/t0.mp3")};
  for (int i = 1; i < 6; ++i) {
    const auto name = "Library/t" + std::to_string(i) + ".mp3";
    fs::copy_file(w.dir / "Library/t0.mp3", w.dir / name);
    ids.push_back(w.track(name, "library", "mp3", false));
  }
  w.start();
  // Owed first, then asked for all at once: the task takes them in before it sleeps.
  for (const auto& id : ids) w.owe(id);
  for (const auto& id : ids) w.state.request_tag_write(id);
  const auto& queue = *w.state.writer_tx;
  ASSERT_TRUE(morvel_test::eventually([&] { return queue.size() == 0; }));
  ASSERT_TRUE(w.clock->wait_sleeping_for(1500ms));
  w.clock->advance(1500ms);
  for (const auto& id : ids) ASSERT_TRUE(w.wait_writes(id, 1));
  std::vector<nlohmann::ordered_json> told;
  ASSERT_TRUE(morvel_test::eventually([&] {
    while (auto got = w.events.try_receive()) {
      if (const auto* e = std::get_if<morvel::events::Event>(&*got)) {
        EXPECT_EQ(e->type(), "tracks.changed");
        told.push_back(nlohmann::ordered_json::parse(e->json()));
      }
    }
    return !told.empty();
  }));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["change"], "tags");
  EXPECT_EQ(told[0]["fields"], nlohmann::ordered_json::array());
  auto named = told[0]["ids"].get<std::vector<std::string>>();
  std::sort(named.begin(), named.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(named, ids);
}

TEST(Writer, TheNewsOfAWriteCarriesALaterRevisionThanTheEditBeforeIt) {
  WriterWorld w;
  const auto id = w.track("Library/a.mp3");
  const std::int64_t edited = w.with_db([&](db::Connection& c) {
    c.prepare("UPDATE tracks SET labels = 'vocal dub' WHERE id = ?1").bind_all(id).run();
    return db::get_track(c, id)->revision;
  });
  ASSERT_EQ(w.write_now(id), std::nullopt);
  std::optional<std::int64_t> published;
  while (auto got = w.events.try_receive()) {
    if (const auto* e = std::get_if<morvel::events::Event>(&*got); e && e->kind() == morvel::events::EventKind::track_updated) {
      published = (*e->data())["revision"].get<std::int64_t>();
    }
  }
  ASSERT_TRUE(published);
  EXPECT_GT(*published, edited);
  EXPECT_EQ(*published, w.with_db([&](db::Connection& c) { return db::get_track(c, id)->revision; }));
}

// A forget drops what waits for the track; a request after it stands.
TEST(Writer, AForgetDropsOnlyTheRequestsBeforeIt) {
  WriterWorld w;
  const auto dropped = w.track("Library/a.mp3");
  const auto kept = w.track("Library/b.mp3");
  w.start();
  w.ask(dropped);
  w.ask(kept);
  w.state.forget_tag_writes(dropped);
  w.state.forget_tag_writes(kept);
  w.ask(kept);
  // All five taken off the queue before the clock moves: the writer waits for more.
  const auto& queue = *w.state.writer_tx;
  ASSERT_TRUE(morvel_test::eventually([&] { return queue.size() == 0 && queue.receivers_waiting() == 1; }));
  ASSERT_TRUE(w.clock->wait_sleeping_for(1500ms));
  w.clock->advance(1500ms);
  ASSERT_TRUE(w.wait_writes(kept, 1));
  std::this_thread::sleep_for(100ms);  // time for a write of the dropped track, which must not come
  EXPECT_EQ(w.writes(dropped), 0);
}

TEST(Writer, AStreamedTrackWaitsUntilPlayingStopsOrItsLimitPasses) {
  WriterWorld w;
  const auto id = w.track("Library/a.mp3");
  const auto streamed_now = [&] { w.state.streaming->with([&](auto& m) { m[id] = morvel::state::Clock::now(); }); };
  streamed_now();
  w.start();
  w.ask(id);
  ASSERT_TRUE(w.clock->wait_sleeping_for(1500ms));
  w.clock->advance(1500ms);
  ASSERT_TRUE(w.clock->wait_sleeping_for(5s));  // put off
  EXPECT_EQ(w.writes(id), 0);
  // Still playing: put off again and again, until 900 s after the first request.
  for (int i = 0; i < 179; ++i) {
    streamed_now();
    w.clock->advance(5s);
    ASSERT_TRUE(w.clock->wait_sleeping_for(5s)) << i;
  }
  EXPECT_EQ(w.writes(id), 0);  // 896.5 s after the first request
  streamed_now();
  w.clock->advance(5s);
  ASSERT_TRUE(w.wait_writes(id, 1));

  // A track nobody plays any more is written at its next look.
  const auto other = w.track("Library/b.mp3");
  w.state.streaming->with([&](auto& m) { m[other] = morvel::state::Clock::now() - 20s; });
  w.ask(other);
  ASSERT_TRUE(w.clock->wait_sleeping_for(1500ms));
  w.clock->advance(1500ms);
  ASSERT_TRUE(w.wait_writes(other, 1));
}

TEST(Writer, OnlyOkLibraryTracksInLibraryFoldersAreWritten) {
  WriterWorld w;
  const auto inbox = w.track("Inbox/in.mp3", "inbox");
  const auto missing = w.track("Library/missing.mp3");
  const auto outside = w.track("Elsewhere/out.mp3");
  const auto ok = w.track("Library/ok.mp3");
  w.with_db([&](db::Connection& c) {
    c.prepare("UPDATE tracks SET state = 'missing' WHERE id = ?1").bind_all(missing).run();
  });
  const auto before = morvel_test::read_file(w.dir / "Inbox/in.mp3");
  for (const auto& id : {inbox, outside, std::string("no-such-id")}) {
    EXPECT_EQ(w.write_now(id), std::nullopt) << id;
    EXPECT_EQ(w.writes(id), 0) << id;
  }
  EXPECT_EQ(morvel_test::read_file(w.dir / "Inbox/in.mp3"), before);
  EXPECT_TRUE(w.event_types().empty());
  // A library track whose file a scan found gone is refused as gone, and said so.
  fs::remove(w.dir / "Library/missing.mp3");
  std::string logged;
  morvel_core::log::capture_for_tests(&logged);
  EXPECT_EQ(w.write_now(missing), (w.dir / "Library/missing.mp3").string() +
                                      " is gone (moved, renamed or deleted); no tags were written");
  EXPECT_EQ(w.writes(missing), 1);
  EXPECT_EQ(w.event_types(), std::vector<std::string>{"tag.error"});
  // Its write stays owed; a later try that finds it still gone adds no record, no news and no
  // WARN line (a drive away for a day is tried again every ten minutes).
  EXPECT_EQ(w.write_now(missing), (w.dir / "Library/missing.mp3").string() +
                                      " is gone (moved, renamed or deleted); no tags were written");
  morvel_core::log::capture_for_tests(nullptr);
  EXPECT_EQ(w.writes(missing), 1);
  EXPECT_TRUE(w.event_types().empty());
  const auto lines_with = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines_with("WARN morvel::writer: tag write refused track=" + missing), 1u) << logged;
  EXPECT_EQ(lines_with("WARN morvel::writer: tag write failed track=" + missing), 1u) << logged;
  EXPECT_NE(logged.find("reason=\"the file is gone\""), std::string::npos) << logged;

  EXPECT_EQ(w.write_now(ok), std::nullopt);
  EXPECT_EQ(w.writes(ok), 1);
  // The file holds the wanted tags now: nothing is written, recorded or published again.
  const auto written = morvel_test::read_file(w.dir / "Library/ok.mp3");
  EXPECT_EQ(w.write_now(ok), std::nullopt);
  EXPECT_EQ(w.writes(ok), 1);
  EXPECT_EQ(morvel_test::read_file(w.dir / "Library/ok.mp3"), written);
  EXPECT_EQ(w.event_types(), std::vector<std::string>{"track.updated"});
}

TEST(Writer, AFailedWriteIsLoggedRecordedAndPublished) {
  WriterWorld w;
  const auto id = w.track("Library/x.ogg", "library", "ogg");
  std::string logged;
  morvel_core::log::capture_for_tests(&logged);
  const auto result = w.write_now(id);
  morvel_core::log::capture_for_tests(nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "can't write tags to .ogg files");
  EXPECT_NE(logged.find("WARN morvel::writer: tag write failed track=" + id), std::string::npos) << logged;
  EXPECT_EQ(w.event_types(), std::vector<std::string>{"tag.error"});
  EXPECT_EQ(w.with_db([&](db::Connection& c) {
              auto st = c.prepare("SELECT error FROM tag_writes WHERE track_id = ?1");
              st.bind(1, id);
              st.step();
              return st.row().get<std::optional<std::string>>(0);
            }),
            "can't write tags to .ogg files");
}

// A write whose folder's flush failed after its rename may have landed: found holding the edit at
// the next look, whether its file is read again then or a scan recorded it meanwhile, it is
// recorded as written and its failure no longer shows.
TEST(Writer, AWriteThatFailedAfterItsRenameIsRecordedOnceItsFileIsFoundHoldingIt) {
  WriterWorld w;
  morvel_core::tagwrite::WriteHooks flush_fails;
  flush_fails.placed = [](const fs::path&) {
    throw morvel_core::tagwrite::TagWriteError::io(std::make_error_code(std::errc::io_error));
  };
  for (const bool scanned : {false, true}) {
    SCOPED_TRACE(scanned ? "scanned meanwhile" : "read again");
    const auto path = w.dir / (scanned ? "Library/s.mp3" : "Library/r.mp3");
    const auto id = w.track(fs::relative(path, w.dir.path()).string());
    w.owe(id);
    const auto failed =
        asio::co_spawn(w.ioc, morvel::writer::write_once(w.state, id, {}, flush_fails, false), asio::use_future).get();
    ASSERT_EQ(failed.error, "Input/output error (os error 5)");
    if (scanned) {
      const auto tax = w.state.tax();
      const auto reading = morvel_core::scanner::read_file(*w.state.config, tax.get(), path);
      w.with_db([&](db::Connection& c) { morvel_core::scanner::record_file(c, reading, 2000); });
    }
    EXPECT_EQ(w.write_now(id), std::nullopt);
    const auto d = w.with_db([&](db::Connection& c) { return db::track_detail(c, id); });
    EXPECT_EQ(d->tag_error, std::nullopt);
    EXPECT_TRUE(d->tags_written_at.has_value());
    EXPECT_EQ(morvel_core::tagwrite::read_written(path).album, "09 DNB.LIQ E4 Drum & Bass (Liquid)");
  }
}

// Two requests for one write (the edit's, and a scan's that found the file changed): the first
// finds another program's later change and leaves the file to it; the second, owing nothing now,
// writes nothing over it.
TEST(Writer, ARequestForAWriteSettledMeanwhileLeavesTheFileAlone) {
  WriterWorld w;
  const auto id = w.track("Library/a.mp3");
  // The Album the file had before a first write of ours, kept to be given back with the genre.
  w.with_db([&](db::Connection& c) {
    c.prepare("UPDATE tracks SET original_album = 'Some Release' WHERE id = ?1").bind_all(id).run();
  });
  w.owe(id);
  const auto path = w.dir / "Library/a.mp3";
  morvel_core::tagwrite::write(path, {"Their Album", std::nullopt, std::nullopt}, true);
  // Each request as the writer task serves it, owing nothing more.
  const auto serve = [&] {
    return asio::co_spawn(w.ioc, morvel::writer::write_now(w.state, id, {}), asio::use_future).get();
  };
  // Their file is read once it has stopped changing.
  ASSERT_TRUE(morvel_test::eventually(
      [&] {
        const auto refused = serve();
        return refused && refused->ends_with("changed since it was last read; it was left as it is");
      },
      30s, 50ms));
  ASSERT_EQ(morvel_core::tagwrite::read_written(path).album, "Their Album");
  (void)w.event_types();
  const auto before = fs::last_write_time(path);
  EXPECT_EQ(serve(), std::nullopt);
  EXPECT_EQ(morvel_core::tagwrite::read_written(path).album, "Their Album") << "their change was written over";
  EXPECT_EQ(fs::last_write_time(path), before);
  EXPECT_TRUE(w.event_types().empty());
}

// A keep's tags wait for its undo window whoever asks for them sooner (a scan that read the kept
// file): an undo within the window finds the file as it was kept.
TEST(Writer, AKeepsTagsWaitForItsUndoWindow) {
  WriterWorld w;
  const auto id = w.track("Library/a.mp3");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  w.with_db([&](db::Connection& c) {
    morvel_core::curation::owe_tag_writes(c, {id}, {now + 8, std::string("a-keep"), std::nullopt, {}});
    return 0;
  });
  const auto ask = [&] {
    return asio::co_spawn(w.ioc, morvel::writer::write_now(w.state, id, {}), asio::use_future).get();
  };
  EXPECT_EQ(ask(), std::nullopt);
  EXPECT_EQ(w.writes(id), 0);
  EXPECT_EQ(morvel_core::tagwrite::read_written(w.dir / "Library/a.mp3").album, "Some Release");
  // Past the window, the keep's own request writes them.
  w.with_db([&](db::Connection& c) {
    c.prepare("UPDATE owed_tag_writes SET due_at = ?2 WHERE track_id = ?1").bind_all(id, now - 1).run();
    return 0;
  });
  EXPECT_EQ(ask(), std::nullopt);
  EXPECT_EQ(w.writes(id), 1);
  EXPECT_EQ(morvel_core::tagwrite::read_written(w.dir / "Library/a.mp3").album, "09 DNB.LIQ E4 Drum & Bass (Liquid)");
}

TEST(Writer, WritesWaitForTheOneTagWritePermit) {
  WriterWorld w;
  const auto id = w.track("Library/a.mp3");
  auto held = w.state.tag_write->try_acquire();
  ASSERT_TRUE(held);
  w.owe(id);
  auto pending = asio::co_spawn(w.ioc, morvel::writer::write_now(w.state, id, {}), asio::use_future);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(w.writes(id), 0);
  held.reset();
  EXPECT_EQ(pending.get(), std::nullopt);
  EXPECT_EQ(w.writes(id), 1);
}

TEST(Writer, ManyRequestsForManyTracksGiveOneWriteEach) {
  WriterWorld w;
  const auto first = w.track("Library/t0.mp3");
  std::vector<std::string> ids{first};
  for (int i = 1; i < 10; ++i) {
    const auto name = "Library/t" + std::to_string(i) + ".mp3";
    fs::copy_file(w.dir / "Library/t0.mp3", w.dir / name);
    ids.push_back(w.track(name, "library", "mp3", false));
  }
  w.start();
  for (int round = 0; round < 5; ++round) {
    if (round > 0) w.clock->advance(200ms);
    for (const auto& id : ids) w.ask(id);
  }
  // Requests read late are due later; a write of a file that holds its tags already records nothing.
  for (int i = 0; i < 12000 && w.total_writes() < static_cast<std::int64_t>(ids.size()); ++i) {
    if (i % 20 == 0) w.clock->advance(1500ms);
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 5; ++i) {
    w.clock->advance(1500ms);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(w.total_writes(), static_cast<std::int64_t>(ids.size()));
  for (const auto& id : ids) EXPECT_EQ(w.writes(id), 1) << id;
}

TEST(Writer, ShutdownEndsTheTaskAndDropsWaitingRequests) {
  WriterWorld w;
  const auto id = w.track("Library/a.mp3");
  w.start();
  w.ask(id);
  ASSERT_TRUE(w.clock->wait_sleeping_for(1500ms));
  w.state.shutdown->set();
  morvel_test::eventually([&] { return !w.state.request_tag_write("x"); }, 30s, 5ms);
  EXPECT_FALSE(w.state.request_tag_write(id));
  w.clock->advance(10s);
  std::this_thread::sleep_for(100ms);  // time for a write after the shutdown, which must not come
  EXPECT_EQ(w.writes(id), 0);
}

}  // namespace
