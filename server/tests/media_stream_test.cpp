// The audio stream through the real `morvel serve`: stored files with ranges and date conditions,
// conversions shared by simultaneous first requests, clients that leave, shutdowns and kills in
// the middle of a conversion, and eviction.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "media_serve.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvel_test::MediaServer;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::vector<pid_t> ffmpeg_pids(const MediaServer& s) {
  std::vector<pid_t> out;
  if (!fs::exists(s.ffmpeg_log())) return out;
  for (const auto& line : morvel_test::lines_of(s.ffmpeg_log())) out.push_back(std::stoi(line));
  return out;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// A library with a stored MP3, AIFF and FLAC (and 1 s AIFF `tones` of the given names in b3); ffmpeg is
// the logging stand-in.
struct StreamLibrary : MediaServer {
  explicit StreamLibrary(const std::string& then = "exec /usr/bin/ffmpeg \"$@\"", std::string stream = "",
                         const std::vector<std::string>& tones = {})
      : MediaServer(std::move(stream)) {
    for (const auto& name : tones) morvel_test::make_tone(library() / "b3" / name, 1.0);
    morvel_test::make_tone(library() / "b1" / "song.mp3", 4.0);
    morvel_test::make_tone(library() / "b1" / "long.aiff", 6.0);
    morvel_test::make_tone(library() / "b1" / "short.aif", 1.0);
    morvel_test::make_tone(library() / "b1" / "tone.flac", 1.0);
    std::string noise(10000, '\0');
    std::mt19937 rng(3);
    for (auto& ch : noise) ch = static_cast<char>(rng());
    dir.write("Library/b2/noise.aiff", noise);
    dir.write("Library/b2/empty.aiff", "");
    dir.write("Library/b2/cut.aiff", morvel_test::read_file(library() / "b1" / "short.aif").substr(0, 40));
    morvel_test::logging_ffmpeg(bin(), ffmpeg_log(), then);
    prepare();
    start();
    id = ids();
  }
  std::map<std::string, std::string> id;
  std::string stream_of(const std::string& name) const { return "/api/tracks/" + id.at(name) + "/stream"; }
};

TEST(MediaStream, StoredFilesWithRangesAndDateConditions) {
  StreamLibrary s;
  const std::string bytes = morvel_test::read_file(s.library() / "b1" / "song.mp3");
  const std::string size = std::to_string(bytes.size());

  auto whole = s.get(s.stream_of("song.mp3"));
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("content-type"), "audio/mpeg");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-length"), size);
  const std::string modified = whole.header("last-modified");
  EXPECT_FALSE(modified.empty());

  auto two = s.get(s.stream_of("song.mp3"), {{"Range", "bytes=0-1"}});
  EXPECT_EQ(two.status, 206u);
  EXPECT_EQ(two.body, bytes.substr(0, 2));
  EXPECT_EQ(two.header("content-range"), "bytes 0-1/" + size);
  auto tail = s.get(s.stream_of("song.mp3"), {{"Range", "bytes=-100"}});
  EXPECT_EQ(tail.body, bytes.substr(bytes.size() - 100));

  std::string many = "bytes=";
  for (int i = 0; i < 1000; ++i) many += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
  many.pop_back();
  // Only a byte range set the file has none of is refused; what can't be used is ignored.
  const std::pair<std::string, unsigned> others[] = {
      {"bytes=abc", 200u}, {"bytes=5-2", 200u}, {"bytes=123456789012345678901-", 200u}, {"items=0-1", 200u},
      {"bytes=0-1,4-5", 200u}, {many, 200u}, {"bytes=-0", 416u}, {"bytes=" + size + "-", 416u},
  };
  for (const auto& [range, status] : others) {
    auto r = s.get(s.stream_of("song.mp3"), {{"Range", range}});
    EXPECT_EQ(r.status, status) << range.substr(0, 40);
    EXPECT_EQ(r.header("content-range"), status == 416u ? "bytes */" + size : "") << range.substr(0, 40);
    EXPECT_EQ(r.body, status == 416u ? "" : bytes) << range.substr(0, 40);
  }

  EXPECT_EQ(s.get(s.stream_of("song.mp3"), {{"If-Modified-Since", modified}}).status, 304u);
  EXPECT_EQ(s.get(s.stream_of("song.mp3"), {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 412u);
  for (const char* garbage : {"yesterday", "Sun, 06 Nov 1994 08:49:37 XYZ", "", "Sun, 99 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(s.get(s.stream_of("song.mp3"), {{"If-Modified-Since", garbage}}).status, 200u) << garbage;
  }

  // The stored AIFF when asked for the original; other spellings of it convert.
  for (const char* q : {"?x=2&original=1", "?original=%31"}) {
    auto original = s.get(s.stream_of("short.aif") + q);
    EXPECT_EQ(original.status, 200u) << q;
    EXPECT_EQ(original.header("content-type"), "audio/aiff") << q;
    EXPECT_EQ(original.body, morvel_test::read_file(s.library() / "b1" / "short.aif")) << q;
  }
  EXPECT_EQ(s.ffmpeg_runs(), 0u);
  for (const char* q : {"?original=true", "?ORIGINAL=1", "?original%3D1"}) {
    EXPECT_EQ(s.get(s.stream_of("short.aif") + q).header("content-type"), "audio/mpeg") << q;
  }
  EXPECT_EQ(s.ffmpeg_runs(), 1u);
  EXPECT_EQ(s.get(s.stream_of("tone.flac")).header("content-type"), "audio/flac");

  auto unknown = s.get("/api/tracks/no-such-id/stream");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_NE(unknown.body.find("track_not_found"), std::string::npos);
}

TEST(MediaStream, ValidatorsForStoredFilesAndConversions) {
  StreamLibrary s;
  const auto song = s.library() / "b1" / "song.mp3";
  const std::string bytes = morvel_test::read_file(song);
  const auto whole = s.get(s.stream_of("song.mp3"));
  const std::string tag = whole.header("etag");
  const std::string modified = whole.header("last-modified");
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');

  // If-Range: the same version gets its range, anything else the whole file (never a splice).
  const struct {
    std::string if_range;
    unsigned status;
  } resumes[] = {{tag, 206},         {modified, 206},      {"\"1-2-3-4.000000000\"", 200},
                 {"W/" + tag, 200},   {"Sun, 06 Nov 1994 08:49:37 GMT", 200}, {"garbage", 200}};
  for (const auto& c : resumes) {
    const auto r = s.get(s.stream_of("song.mp3"), {{"Range", "bytes=0-1"}, {"If-Range", c.if_range}});
    EXPECT_EQ(r.status, c.status) << c.if_range;
    EXPECT_EQ(r.body, c.status == 206 ? bytes.substr(0, 2) : bytes) << c.if_range;
  }
  // If-None-Match: the current tag (in a list, or weak, or "*") is not modified; it outranks a date.
  const struct {
    std::string none_match;
    unsigned status;
  } revalidations[] = {{tag, 304}, {"\"x\", " + tag, 304}, {"W/" + tag, 304}, {"*", 304}, {"\"x\"", 200}};
  for (const auto& c : revalidations) {
    const auto r = s.get(s.stream_of("song.mp3"), {{"If-None-Match", c.none_match}, {"If-Modified-Since", modified}});
    EXPECT_EQ(r.status, c.status) << c.none_match;
    if (c.status == 304) {
      EXPECT_EQ(r.header("etag"), tag) << c.none_match;
    }
  }

  // The tag writer's way of changing a file: a new file renamed over it, same size, same second.
  std::string changed = bytes;
  changed[bytes.size() / 2] ^= 0x55;
  s.dir.write("Library/b1/song.new", changed);
  fs::last_write_time(s.library() / "b1" / "song.new", fs::last_write_time(song));
  fs::rename(s.library() / "b1" / "song.new", song);
  const auto stale = s.get(s.stream_of("song.mp3"), {{"Range", "bytes=0-1"}, {"If-Range", tag}});
  EXPECT_EQ(stale.status, 200u);
  EXPECT_EQ(stale.body, changed);
  EXPECT_NE(stale.header("etag"), tag);
  EXPECT_EQ(s.get(s.stream_of("song.mp3"), {{"If-None-Match", tag}}).status, 200u);

  // A tag editor's way: the same file rewritten in place, its modification time put back. Only
  // the change time moves (touched again until the clock has visibly moved on).
  const std::string replaced_tag = stale.header("etag");
  struct stat before {};
  ASSERT_EQ(::stat(song.c_str(), &before), 0);
  const auto mtime = fs::last_write_time(song);
  std::string edited = changed;
  edited[bytes.size() / 3] ^= 0x33;
  {
    std::fstream f(song, std::ios::in | std::ios::out | std::ios::binary);
    f.write(edited.data(), static_cast<std::streamsize>(edited.size()));
  }
  struct stat after {};
  for (int i = 0; i < 5000; ++i) {
    fs::last_write_time(song, mtime);
    ASSERT_EQ(::stat(song.c_str(), &after), 0);
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
  }
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  const auto edited_resume = s.get(s.stream_of("song.mp3"), {{"Range", "bytes=0-1"}, {"If-Range", replaced_tag}});
  EXPECT_EQ(edited_resume.status, 200u);
  EXPECT_EQ(edited_resume.body, edited);
  EXPECT_NE(edited_resume.header("etag"), replaced_tag);

  // A conversion is named by its source version and settings: a cache hit (which moves the cache
  // file's own time) still revalidates and resumes.
  const auto converted = s.get(s.stream_of("long.aiff"));
  ASSERT_EQ(converted.status, 200u);
  const std::string converted_tag = converted.header("etag");
  EXPECT_TRUE(converted_tag.ends_with("-mp3-320\"")) << converted_tag;
  EXPECT_EQ(converted.header("last-modified"), s.get(s.stream_of("long.aiff") + "?original=1").header("last-modified"));
  std::this_thread::sleep_for(1100ms);  // the cache hit moves the cache file's time: let a second pass first
  const auto again = s.get(s.stream_of("long.aiff"), {{"If-None-Match", converted_tag}});
  EXPECT_EQ(again.status, 304u);
  EXPECT_EQ(again.header("last-modified"), converted.header("last-modified"));
  const auto resumed = s.get(s.stream_of("long.aiff"), {{"Range", "bytes=10-19"}, {"If-Range", converted_tag}});
  EXPECT_EQ(resumed.status, 206u);
  EXPECT_EQ(resumed.body, converted.body.substr(10, 10));
  EXPECT_EQ(s.ffmpeg_runs(), 1u);
}

TEST(MediaStream, AClientThatOnlyHalfClosesStillGetsItsAnswer) {
  StreamLibrary s;
  const std::string bytes = morvel_test::read_file(s.library() / "b1" / "song.mp3");
  const struct {
    std::string target, version;
  } cases[] = {{s.stream_of("song.mp3"), "1.1"},
               {s.stream_of("song.mp3"), "1.0"},
               {"/api/tracks/" + s.id.at("song.mp3") + "/peaks", "1.1"},
               {"/api/tracks/" + s.id.at("long.aiff") + "/peaks", "1.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " HTTP/" + c.version);
    morvel_test::RawConnection conn(s.port());
    conn.send("GET " + c.target + " HTTP/" + c.version + "\r\nHost: x\r\n\r\n");
    conn.finish_sending();  // said all it will; still reading
    EXPECT_TRUE(conn.read_to_close(30s));
    std::string got = conn.received;
    // Interim answers may come first (to HTTP/1.1 only); the final answer follows.
    while (c.version == "1.1" && got.starts_with("HTTP/1.1 100 ")) got.erase(0, got.find("\r\n\r\n") + 4);
    EXPECT_TRUE(got.starts_with("HTTP/" + c.version + " 200")) << got.substr(0, 200);
    if (c.target.ends_with("/stream")) {
      EXPECT_TRUE(got.ends_with(bytes)) << got.size();
    } else {
      EXPECT_NE(got.find("\"duration_ms\""), std::string::npos) << got.substr(0, 300);
    }
  }
}

TEST(MediaStream, ManyClientsReadingRandomRangesGetExactBytes) {
  StreamLibrary s;
  const std::string bytes = morvel_test::read_file(s.library() / "b1" / "song.mp3");
  const std::string target = s.stream_of("song.mp3");
  std::atomic<int> checked{0}, wrong{0};
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::vector<std::thread> clients;
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(c) + 1);
      morvel_test::Client client(s.port());
      while (std::chrono::steady_clock::now() < until) {
        const std::uint64_t first = rng() % bytes.size();
        const std::uint64_t last = std::min<std::uint64_t>(bytes.size() - 1, first + rng() % 70000);
        auto r = client.send({"GET", target, {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}},
                              std::nullopt});
        const bool ok = r.status == 206 && r.body == bytes.substr(first, last - first + 1) &&
                        r.header("content-range") == "bytes " + std::to_string(first) + "-" +
                                                         std::to_string(last) + "/" + std::to_string(bytes.size()) &&
                        r.header("content-length") == std::to_string(last - first + 1);
        ++(ok ? checked : wrong);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(checked, 50);
}

TEST(MediaStream, SimultaneousFirstRequestsShareOneConversion) {
  StreamLibrary s;
  std::vector<morvel_test::Reply> replies(10);
  std::vector<std::thread> clients;
  for (auto& r : replies) clients.emplace_back([&] { r = s.get(s.stream_of("long.aiff")); });
  for (auto& t : clients) t.join();
  EXPECT_EQ(s.ffmpeg_runs(), 1u);
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "audio/mpeg");
    EXPECT_EQ(r.body, replies[0].body);
  }
  const auto out = s.dir.write("converted.mp3", replies[0].body);
  EXPECT_NEAR(std::stod(morvel_test::probe(out, "format=duration")), 6.0, 0.1);
  auto range = s.get(s.stream_of("long.aiff"), {{"Range", "bytes=100-199"}});
  EXPECT_EQ(range.status, 206u);
  EXPECT_EQ(range.body, replies[0].body.substr(100, 100));
  EXPECT_EQ(s.ffmpeg_runs(), 1u);
  const auto cached = files_in(s.cache());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].extension(), ".mp3");
  EXPECT_NE(morvel_test::read_file(s.log()).find("converted for streaming"), std::string::npos);

}

TEST(MediaStream, AudioThatCannotBeConvertedGetsAShortFailure) {
  StreamLibrary s;
  for (const char* name : {"noise.aiff", "empty.aiff", "cut.aiff"}) {
    ASSERT_TRUE(s.id.count(name)) << name;
    auto r = s.get(s.stream_of(name));
    EXPECT_EQ(r.status, 500u) << name;
    EXPECT_NE(r.body.find("\"transcode_failed\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("ffmpeg failed: "), std::string::npos) << r.body;
    EXPECT_LT(r.body.size(), 1000u) << r.body;
    auto peaks = s.get("/api/tracks/" + s.id.at(name) + "/peaks");
    EXPECT_EQ(peaks.status, 422u) << name;
    EXPECT_NE(peaks.body.find("Couldn't read the audio: "), std::string::npos) << peaks.body;
  }
  EXPECT_EQ(s.ffmpeg_runs(), 0u);
  EXPECT_TRUE(files_in(s.cache()).empty());
  EXPECT_FALSE(fs::exists(s.data() / "peaks") && !fs::is_empty(s.data() / "peaks"));
  EXPECT_NE(morvel_test::read_file(s.log()).find("WARN morvel::api: couldn't convert for streaming"), std::string::npos);
}

// A stand-in that writes a partial output and then hangs, as a long conversion would.
const std::string k_hanging = "for last; do :; done; echo partial > \"$last\"; exec sleep 60";

TEST(MediaStreamShutdown, AClientThatLeavesMidConversionLeavesNothingBehind) {
  StreamLibrary s(k_hanging);
  {
    morvel_test::RawConnection c(s.port());
    c.send("GET " + s.stream_of("long.aiff") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    morvel_test::eventually([&] { return s.ffmpeg_runs() != 0; }, 30s, 10ms);
    ASSERT_EQ(s.ffmpeg_runs(), 1u);
    morvel_test::eventually([&] { return !files_in(s.cache()).empty(); }, 30s, 10ms);
  }
  const pid_t ffmpeg = ffmpeg_pids(s).at(0);
  morvel_test::eventually([&] { return !alive(ffmpeg); }, 30s, 10ms);
  EXPECT_FALSE(alive(ffmpeg));
  // The partial file goes just after the converter (the server reaps it first).
  morvel_test::eventually([&] { return files_in(s.cache()).empty(); }, 30s, 10ms);
  EXPECT_TRUE(files_in(s.cache()).empty());

  // SIGTERM while a conversion runs: a prompt exit, and no ffmpeg left.
  morvel_test::RawConnection c(s.port());
  c.send("GET " + s.stream_of("long.aiff") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  morvel_test::eventually([&] { return s.ffmpeg_runs() >= 2; }, 30s, 10ms);
  ASSERT_EQ(s.ffmpeg_runs(), 2u);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(s.stop(SIGTERM, 30s), 0) << morvel_test::read_file(s.log());
  // The request ends with the shutdown, not at the server's 3-second bound. The process's own exit
  // is bounded loosely: on a loaded machine the leak checker's scan at exit alone takes seconds.
  const std::string log = morvel_test::read_file(s.log());
  EXPECT_NE(log.find("error=\"the server is shutting down\""), std::string::npos) << log;
  EXPECT_EQ(log.find("stopped without waiting for open connections"), std::string::npos) << log;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 8s) << log;
  // The conversion was cut, not failed: the client is told to come back.
  c.read_to_close(5s);
  EXPECT_TRUE(c.received.starts_with("HTTP/1.1 503 ")) << c.received;
  EXPECT_NE(c.received.find(R"("code":"shutting_down")"), std::string::npos) << c.received;
  const pid_t second = ffmpeg_pids(s).at(1);
  morvel_test::eventually([&] { return !alive(second); }, 30s, 10ms);
  EXPECT_FALSE(alive(second));
  EXPECT_TRUE(files_in(s.cache()).empty());
}

// Every way a client may leave while its conversion runs stops the converter: counted by the
// converter processes still running after the client's whole close.
TEST(MediaStreamShutdown, EveryWayOfLeavingStopsTheConversion) {
  StreamLibrary s(k_hanging);
  const std::string convert = "GET " + s.stream_of("long.aiff") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string convert_10 = "GET " + s.stream_of("long.aiff") + " HTTP/1.0\r\n\r\n";
  const std::string first = "GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string pipelined;
  while (pipelined.size() < 70 * 1024) pipelined += "GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct Case {
    std::string name;
    std::string first;  // a request answered (and its answer read) before the conversion's
    std::string request;
    std::string behind;  // sent after the request, once the conversion runs
    bool half_close_first;
    std::string read_first = "";  // after the half-close, what it reads before it closes whole
  } cases[] = {
      {"second request of a kept-alive connection", first, convert, "", false},
      {"HTTP/1.0", "", convert_10, "", false},
      {"half-close, then a whole close", "", convert, "", true},
      {"70 KiB pipelined behind", "", convert, pipelined, false},
      // While the version, the only start every answer has, is still being sent.
      {"HTTP/1.0, half-close, read the version's first bytes, then a whole close", "", convert_10, "", true, "HTT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t runs = s.ffmpeg_runs();
    {
      morvel_test::RawConnection conn(s.port());
      if (!c.first.empty()) {
        ASSERT_TRUE(conn.send(c.first));
        conn.read_up_to(1 << 20, 1s);
        ASSERT_TRUE(conn.received.starts_with("HTTP/1.1 200 ")) << conn.received;
      }
      ASSERT_TRUE(conn.send(c.request));
      morvel_test::eventually([&] { return s.ffmpeg_runs() > runs; }, 30s, 10ms);
      ASSERT_EQ(s.ffmpeg_runs(), runs + 1);
      if (!c.behind.empty()) {
        ASSERT_TRUE(conn.send(c.behind));
      }
      if (c.half_close_first) {
        conn.finish_sending();
        if (c.read_first.empty()) {
          // Still there, still waiting: longer than a first look at the client would last.
          std::this_thread::sleep_for(4s);
        } else {
          conn.read_up_to(c.read_first.size(), 30s);
          EXPECT_EQ(conn.received, c.read_first);
        }
        EXPECT_TRUE(alive(ffmpeg_pids(s).back()));
      }
      // Whatever came meanwhile is read: the close is a plain one (FIN), not a reset.
      conn.read_up_to(1 << 20, 200ms);
    }
    const pid_t ffmpeg = ffmpeg_pids(s).back();
    morvel_test::eventually([&] { return !alive(ffmpeg); }, 8s, 10ms);
    EXPECT_FALSE(alive(ffmpeg));
  }
}

// An HTTP/1.0 client that ended its sending side and reads on gets its answer whole however long the
// conversion takes, after the start of the status line the server sent while asking it whether it
// still read.
TEST(MediaStream, AHalfClosedHttp10ClientGetsItsLongConversionWhole) {
  morvel_test::TempDir gate_dir;
  const fs::path gate = gate_dir.path() / "go";
  // Writes a little now and then (never stalled) until the test lets it convert.
  StreamLibrary s("for last; do :; done\nwhile [ ! -e '" + gate.string() +
                  "' ]; do printf x >> \"$last\"; sleep 0.2; done\nexec /usr/bin/ffmpeg \"$@\"");
  morvel_test::RawConnection conn(s.port());
  ASSERT_TRUE(conn.send("GET " + s.stream_of("long.aiff") + " HTTP/1.0\r\n\r\n"));
  conn.finish_sending();
  conn.read_up_to(3, 30s);
  ASSERT_EQ(conn.received, "HTT");
  std::ofstream(gate) << "go";
  ASSERT_TRUE(conn.read_to_close(60s));
  const std::string& got = conn.received;
  ASSERT_TRUE(got.starts_with("HTTP/1.0 200 OK\r\n")) << got.substr(0, 300);
  const auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = got.substr(0, head_end);
  const std::string body = got.substr(head_end + 4);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size())), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: audio/mpeg"), std::string::npos) << head;
  const auto out = s.dir.write("converted.mp3", body);
  EXPECT_NEAR(std::stod(morvel_test::probe(out, "format=duration")), 6.0, 0.1);
}

// Nothing of a status goes to a client before its answer has it: a half-closed HTTP/1.0 client whose
// conversion takes seconds and then fails is told the failure, never a success. The stand-in
// ffmpeg, by file: one that writes a little and hangs (ended as stalled: 500, to GET and HEAD), one
// that fails after 4 s (500), a slow one past whose converted file a range starts (416), and one
// that runs until the server stops (503). And such a client's event stream is not begun.
TEST(MediaStream, AHalfClosedHttp10ClientIsToldTheStatusItsAnswerHas) {
  StreamLibrary s(R"(for last; do :; done
case "$*" in
  *hangs*) echo partial > "$last"; exec sleep 60 ;;
  *fails*) sleep 4; echo 'the input is damaged' >&2; exit 1 ;;
  *slow*) i=0; while [ $i -lt 20 ]; do printf x >> "$last"; sleep 0.2; i=$((i + 1)); done
          exec /usr/bin/ffmpeg "$@" ;;
  *stop*) while :; do printf x >> "$last"; sleep 0.2; done ;;
  *) exec /usr/bin/ffmpeg "$@" ;;
esac)",
                  "", {"hangs.aiff", "hangs-head.aiff", "fails.aiff", "slow.aiff", "stop.aiff"});
  const auto ask = [&](const std::string& method, const std::string& name, const std::string& fields) {
    auto conn = std::make_unique<morvel_test::RawConnection>(s.port());
    EXPECT_TRUE(conn->send(method + " " + s.stream_of(name) + " HTTP/1.0\r\n" + fields + "\r\n"));
    conn->finish_sending();
    return conn;
  };
  const auto check = [](const std::string& got, const std::string& line, bool body) {
    EXPECT_TRUE(got.starts_with(line)) << got.substr(0, 300);
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got.substr(0, 300);
    EXPECT_EQ(got.size() > head_end + 4, body) << got.substr(0, 300);
  };
  const struct Case {
    std::string name, method, file, fields, line;
  } cases[] = {
      {"a stalled conversion", "GET", "hangs.aiff", "", "HTTP/1.0 500 Internal Server Error\r\n"},
      {"a stalled conversion, to HEAD", "HEAD", "hangs-head.aiff", "", "HTTP/1.0 500 Internal Server Error\r\n"},
      {"a failed conversion", "GET", "fails.aiff", "", "HTTP/1.0 500 Internal Server Error\r\n"},
      {"a range past the converted file", "GET", "slow.aiff", "Range: bytes=99999999-\r\n",
       "HTTP/1.0 416 Range Not Satisfiable\r\n"},
  };
  std::vector<std::thread> clients;
  for (const auto& c : cases) {
    clients.emplace_back([&] {
      SCOPED_TRACE(c.name);
      auto conn = ask(c.method, c.file, c.fields);
      ASSERT_TRUE(conn->read_to_close(90s));
      check(conn->received, c.line, c.method == "GET" && c.fields.empty());
      if (c.line.find(" 500 ") != std::string::npos && c.method == "GET") {
        EXPECT_NE(conn->received.find(R"("code":"transcode_failed")"), std::string::npos) << conn->received;
      }
    });
  }
  for (auto& t : clients) t.join();

  {
    SCOPED_TRACE("an event stream");
    morvel_test::RawConnection conn(s.port());
    ASSERT_TRUE(conn.send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    conn.finish_sending();
    ASSERT_TRUE(conn.read_to_close(10s));
    EXPECT_TRUE(conn.received.empty() || conn.received.ends_with("\r\n\r\n0\r\n\r\n")) << conn.received;
  }

  SCOPED_TRACE("the server stops");
  const std::size_t runs = s.ffmpeg_runs();
  auto conn = ask("GET", "stop.aiff", "");
  morvel_test::eventually([&] { return s.ffmpeg_runs() > runs; }, 30s, 10ms);
  // Longer than the version and a status line would take to go out a byte at a time.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(s.stop(SIGTERM, 30s), 0) << morvel_test::read_file(s.log());
  ASSERT_TRUE(conn->read_to_close(10s));
  check(conn->received, "HTTP/1.0 503 Service Unavailable\r\n", true);
}

// A converter that computes a long while before its first write (a slow start on a loaded machine)
// is working, not stuck: it runs on past the time one that neither writes nor computes is given,
// and its conversion comes whole.
TEST(MediaStream, AConverterThatComputesBeforeItWritesIsNotEnded) {
  morvel_test::TempDir gate_dir;
  const fs::path gate = gate_dir.path() / "go";
  StreamLibrary s("while [ ! -e '" + gate.string() + "' ]; do :; done\nexec /usr/bin/ffmpeg \"$@\"");
  morvel_test::Reply r;
  std::thread client([&] { r = s.get(s.stream_of("long.aiff")); });
  morvel_test::eventually([&] { return s.ffmpeg_runs() == 1; }, 30s, 10ms);
  // Past the 10 s a converter that neither writes nor computes is given.
  std::this_thread::sleep_for(13s);
  std::ofstream(gate) << "go";
  client.join();
  EXPECT_EQ(r.status, 200u) << r.body.substr(0, 300);
  const auto out = s.dir.write("converted.mp3", r.body);
  EXPECT_NEAR(std::stod(morvel_test::probe(out, "format=duration")), 6.0, 0.1);
  EXPECT_EQ(s.ffmpeg_runs(), 1u);
}

// A converter runs as long as it keeps writing, however slowly (a starved machine): only one that
// stops writing is ended. The slow one writes a byte a second for longer than any fixed bound a
// file of its size would get, then converts; the hung one writes a partial output and stops.
TEST(MediaStream, AConverterIsEndedOnlyWhenItStopsWriting) {
  StreamLibrary s(R"(for last; do :; done
case "$*" in
  *long.aiff*) i=0; while [ $i -lt 13 ]; do printf x >> "$last"; sleep 1; i=$((i + 1)); done
               exec /usr/bin/ffmpeg "$@" ;;
  *) echo partial > "$last"; exec sleep 60 ;;
esac)");
  morvel_test::Reply slow;
  std::thread slow_client([&] { slow = s.get(s.stream_of("long.aiff")); });
  const auto sent = std::chrono::steady_clock::now();
  const auto hung = s.get(s.stream_of("short.aif"));
  const auto took = std::chrono::steady_clock::now() - sent;
  slow_client.join();

  EXPECT_EQ(slow.status, 200u) << slow.body.substr(0, 300);
  const auto out = s.dir.write("slow.mp3", slow.body);
  EXPECT_NEAR(std::stod(morvel_test::probe(out, "format=duration")), 6.0, 0.1);

  EXPECT_EQ(hung.status, 500u);
  EXPECT_NE(hung.body.find(R"("code":"transcode_failed")"), std::string::npos) << hung.body;
  EXPECT_NE(hung.body.find("ffmpeg failed: it wrote nothing and used no processor time for 10 s"), std::string::npos)
      << hung.body;
  EXPECT_GE(took, 10s);
  // Killed and reaped (a zombie would still answer kill 0), its partial file gone, the slot free.
  const std::string log = morvel_test::read_file(s.ffmpeg_log());
  const pid_t ffmpeg = std::stoi(log.substr(log.find_last_of('\n', log.find("short.aif")) + 1));
  morvel_test::eventually([&] { return !alive(ffmpeg); }, 30s, 10ms);
  EXPECT_FALSE(alive(ffmpeg));
  for (const auto& f : files_in(s.cache())) EXPECT_NE(f.extension(), ".part") << f;
  EXPECT_NE(morvel_test::read_file(s.log()).find("conversion stopped making progress and was ended"),
            std::string::npos);
}

TEST(MediaStream, AKilledServerLeavesNoPartialFileToServe) {
  StreamLibrary s(k_hanging);
  morvel_test::RawConnection c(s.port());
  c.send("GET " + s.stream_of("long.aiff") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  morvel_test::eventually([&] { return !files_in(s.cache()).empty(); }, 30s, 10ms);
  ASSERT_EQ(files_in(s.cache()).size(), 1u);
  EXPECT_EQ(s.stop(SIGKILL, 5s), 128 + SIGKILL);
  // The converter dies with the server.
  const pid_t ffmpeg = ffmpeg_pids(s).at(0);
  morvel_test::eventually([&] { return !alive(ffmpeg); }, 30s, 10ms);
  EXPECT_FALSE(alive(ffmpeg));

  morvel_test::logging_ffmpeg(s.bin(), s.ffmpeg_log());  // the real one from now on
  s.start();
  auto r = s.get(s.stream_of("long.aiff"));
  EXPECT_EQ(r.status, 200u);
  const auto out = s.dir.write("converted.mp3", r.body);
  EXPECT_NEAR(std::stod(morvel_test::probe(out, "format=duration")), 6.0, 0.1);
  for (const auto& f : files_in(s.cache())) EXPECT_NE(f.extension(), ".part") << f;
}

TEST(MediaStream, EvictionAfterAConversion) {
  StreamLibrary s("exec /usr/bin/ffmpeg \"$@\"", "cache_max_gb = 0.1");
  const auto plant = [&](const std::string& name, std::uint64_t size, int age) {
    morvel_test::plant_sparse(s.cache() / name, size, age);
  };
  plant("00000000000000a1.mp3", 40'000'000, 300);
  plant("00000000000000a2.mp3", 40'000'000, 200);
  plant("00000000000000a3.mp3", 40'000'000, 100);
  plant("00000000000000a4.part", 40'000'000, 400);
  plant("sub/00000000000000a5.mp3", 40'000'000, 400);
  // 120 MB and the new file: the oldest goes, which brings the total under 90 MB.
  EXPECT_EQ(s.get(s.stream_of("short.aif")).status, 200u);
  EXPECT_FALSE(fs::exists(s.cache() / "00000000000000a1.mp3"));
  EXPECT_TRUE(fs::exists(s.cache() / "00000000000000a2.mp3"));
  EXPECT_TRUE(fs::exists(s.cache() / "00000000000000a3.mp3"));
  EXPECT_TRUE(fs::exists(s.cache() / "00000000000000a4.part"));
  EXPECT_TRUE(fs::exists(s.cache() / "sub" / "00000000000000a5.mp3"));
}

TEST(MediaStream, FilesThatChangeUnderTheServer) {
  StreamLibrary s;
  // A file cut short while it is sent: the connection closes early, never padded or held open.
  const auto big = s.library() / "b1" / "song.mp3";
  const std::string bytes = morvel_test::read_file(big);
  std::string grown = bytes;
  while (grown.size() < 30'000'000) grown += bytes;
  s.dir.write("Library/b1/song.mp3", grown);
  morvel_test::RawConnection c(s.port(), 4096);
  c.send("GET " + s.stream_of("song.mp3") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer has begun: the file is open and its length promised.
  ASSERT_GT(c.read_up_to(1, 20s), 0u);
  fs::resize_file(big, 1000);
  EXPECT_TRUE(c.read_to_close(20s));
  EXPECT_LT(c.received.size(), grown.size());

  // A FIFO in a track's place: answered at once, no thread held.
  fs::remove(big);
  ASSERT_EQ(::mkfifo(big.c_str(), 0644), 0);
  EXPECT_EQ(s.get(s.stream_of("song.mp3")).status, 404u);
  auto peaks = s.get("/api/tracks/" + s.id.at("song.mp3") + "/peaks");
  EXPECT_EQ(peaks.status, 422u);
  EXPECT_EQ(s.get("/api/tracks/" + s.id.at("song.mp3") + "/art").status, 404u);
  fs::remove(big);
  auto gone = s.get(s.stream_of("song.mp3"));
  EXPECT_EQ(gone.status, 404u);
  EXPECT_NE(gone.body.find("file_missing"), std::string::npos);
}

// A stream's head and first bytes leave from the thread that opened its file, the rest from the
// connection's loop: a file much larger than that first part arrives whole, and the connection
// goes on to its next request.
TEST(MediaStream, AStoredFileLargerThanItsFirstSendArrivesWholeOnAKeptConnection) {
  StreamLibrary s;
  std::string big = morvel_test::read_file(s.library() / "b1" / "song.mp3");
  while (big.size() < 3'000'000) big += big;
  s.dir.write("Library/b1/song.mp3", big);
  morvel_test::Client client(s.port());
  const auto whole = client.send({"GET", s.stream_of("song.mp3"), {}, std::nullopt});
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(whole.body == big) << whole.body.size() << " bytes of " << big.size();
  const auto part = client.send({"GET", s.stream_of("song.mp3"), {{"Range", "bytes=1000000-2999999"}}, std::nullopt});
  EXPECT_EQ(part.status, 206u);
  EXPECT_TRUE(part.body == big.substr(1000000, 2000000)) << part.body.size() << " bytes";
  const auto head = client.send({"HEAD", s.stream_of("song.mp3"), {}, std::nullopt});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
}

TEST(MediaStream, TheStreamingRecordForgetsIdsPastTheGraceTime) {
  morvel_test::StateFixture app;
  app.state.stream_grace = 1s;
  morvel_test::TestServer server(morvel::app(app.state));
  const auto get = [&](const std::string& target) {
    return morvel_test::request(server.port(), {"GET", target, {}, std::nullopt});
  };
  EXPECT_EQ(get("/api/tracks/first/stream").status, 404u);  // recorded before the lookup
  EXPECT_TRUE(app.state.is_streaming("first"));
  std::this_thread::sleep_for(1100ms);  // past the 1 s a stream counts as going on: this lets that time pass
  EXPECT_FALSE(app.state.is_streaming("first"));
  get("/api/tracks/second/stream");
  const auto size = app.state.streaming->with([](const auto& m) { return m.size(); });
  EXPECT_EQ(size, 1u);
  EXPECT_TRUE(app.state.is_streaming("second"));
  app.state.shutdown->set();
}

}  // namespace
