// The transcoder on its own: ffmpeg's argument vector, cache names, eviction, one conversion per
// output however many wait, failures that leave nothing behind, and a cancelled wait that kills
// ffmpeg and removes its partial file.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/blocking.hpp"
#include "cache_name/cache_name.hpp"
#include "http/file_response.hpp"
#include "media_support.hpp"
#include "support/eventually.hpp"
#include "transcode/child.hpp"
#include "transcode/transcoder.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvel::transcode::Transcoder;
using morvel_core::config::Codec;
using morvel_core::config::StreamConfig;

// Checks the transcoder directly, with no server around it, in temporary folders. Argument
// vectors, cache names and eviction are asked for by plain calls; conversions go through
// Runtime::get, which starts the coroutine and hands back a future for the test thread to wait on.
// Where the number of ffmpeg runs matters, a wrapper script stands in for ffmpeg and adds a line
// per run to a log, so a cache hit shows as an unchanged line count. The folder is declared before
// the Runtime in those tests, so the threads are joined before the folder goes.
StreamConfig settings(const fs::path& cache, Codec codec = Codec::mp3, std::uint64_t bound = 10'000'000'000ULL) {
  StreamConfig s;
  s.transcode_extensions = {"aiff", "aif"};
  s.transcode_codec = codec;
  s.transcode_bitrate_kbps = 320;
  s.cache_dir = cache;
  s.cache_max_bytes = bound;
  return s;
}

// An io_context on two threads for the coroutines under test.
struct Runtime {
  // The work guard below is initialised before this body runs, so run() finds outstanding work and
  // doesn't return before the first coroutine is spawned.
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  // Dropping the guard lets run() return once the spawned coroutines have finished, so a
  // conversion that never ended would hang the join here.
  ~Runtime() {
    work.reset();
    for (auto& t : threads) t.join();
    morvel::async::wait_blocking_idle(5s);
  }
  // Each coroutine gets a strand of its own because two threads run the context. What the
  // coroutine throws is stored in the future and comes out of its get().
  std::future<morvel::transcode::Converted> get(std::shared_ptr<const Transcoder> t, fs::path src) {
    return asio::co_spawn(asio::make_strand(ioc), Transcoder::get(std::move(t), std::move(src)), asio::use_future);
  }
  asio::io_context ioc;
  // Declared after ioc, which it is made from, and before the threads that depend on it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
};

// Takes the result out of the future, so it can be called once per future. The fallback text makes
// an unexpected success fail the caller's comparison.
std::string error_of(std::future<morvel::transcode::Converted>& f) {
  try {
    f.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Signal 0 delivers nothing and only checks that the process exists. A killed child that nobody
// has waited for still counts as existing, so false means it was reaped too.
bool transcoder_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(MediaTranscode, ArgumentVectorsByCodec) {
  auto mp3 = settings("/c");
  // The path with a space stays one element, with no quoting. The format is named with -f because
  // ffmpeg can't tell it from an output ending in .part.
  EXPECT_EQ(morvel::transcode::ffmpeg_arguments(mp3, "/M/a b.aiff", "/c/0123456789abcdef.part"),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-y", "-i", "/M/a b.aiff", "-map", "0:a:0", "-vn",
                                      "-map_metadata", "-1", "-c:a", "libmp3lame", "-b:a", "320k", "-f", "mp3",
                                      "/c/0123456789abcdef.part"}));
  auto aac = settings("/c", Codec::aac);
  aac.transcode_bitrate_kbps = 256;
  // Only this codec gets -movflags +faststart, which puts the MP4 index ahead of the audio so
  // playback can begin before the whole file has arrived.
  EXPECT_EQ(morvel::transcode::ffmpeg_arguments(aac, "/M/a.aiff", "/c/x.part"),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-y", "-i", "/M/a.aiff", "-map", "0:a:0", "-vn",
                                      "-map_metadata", "-1", "-c:a", "aac", "-b:a", "256k", "-movflags",
                                      "+faststart", "-f", "mp4", "/c/x.part"}));
}

TEST(MediaTranscode, NamesFollowTheSourceVersionAndTheCodec) {
  morvel_test::TempDir dir;
  const auto src = dir.write("a.aiff", "0123456789");
  const Transcoder mp3(settings(dir / "cache"), "/usr/bin/ffmpeg");
  const Transcoder aac(settings(dir / "cache", Codec::aac), "/usr/bin/ffmpeg");
  const fs::path first = mp3.output_for(src);
  EXPECT_EQ(first.parent_path(), dir / "cache");
  EXPECT_EQ(first.extension(), ".mp3");
  // Sixteen characters is also the stem length that eviction recognises as the cache's own.
  EXPECT_EQ(first.stem().string().size(), 16u);
  EXPECT_EQ(aac.output_for(src).extension(), ".m4a");
  // The codec changes the stem as well, not just the extension.
  EXPECT_NE(aac.output_for(src).stem(), first.stem());

  // The name follows the source's entity tag: another modification time, within the same second
  // too, is another version.
  EXPECT_EQ(mp3.output_for(src), first);
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  EXPECT_EQ(first.stem(), morvel::cache_name::transcode_name(src, morvel::http::file_etag(st), true, 320));
  // Both changes below are measured from this original time. The step of 1 ms would go unnoticed
  // if the name were built from whole seconds.
  const auto at = fs::last_write_time(src);
  fs::last_write_time(src, at + 1ms);
  EXPECT_NE(mp3.output_for(src), first);
  fs::last_write_time(src, at + 2s);
  EXPECT_NE(mp3.output_for(src), first);
  // A name needs the source's metadata, so a missing source throws instead of giving a name.
  EXPECT_THROW(mp3.output_for(dir / "gone.aiff"), std::system_error);

  EXPECT_TRUE(mp3.handles("aiff"));
  // The match against the configured list is exact; upper case isn't folded here.
  EXPECT_FALSE(mp3.handles("AIFF"));
  EXPECT_FALSE(mp3.handles("mp3"));
  // Without an ffmpeg even a configured extension isn't handled.
  EXPECT_FALSE(Transcoder(settings(dir / "cache"), std::nullopt).handles("aiff"));
}

using morvel_test::plant_sparse;

TEST(MediaTranscode, EvictionKeepsTheCacheUnderItsBound) {
  morvel_test::TempDir dir;
  const auto cache = dir / "cache";
  const Transcoder t(settings(cache, Codec::mp3, 100'000'000), "/usr/bin/ffmpeg");
  plant_sparse(cache / "aaaaaaaaaaaaaaa1.mp3", 40'000'000, 300);
  plant_sparse(cache / "aaaaaaaaaaaaaaa2.mp3", 40'000'000, 200);
  plant_sparse(cache / "aaaaaaaaaaaaaaa3.mp3", 40'000'000, 100);
  plant_sparse(cache / "aaaaaaaaaaaaaaa4.part", 90'000'000, 1000);  // neither counted nor deleted
  plant_sparse(cache / "sub" / "old.mp3", 90'000'000, 1000);
  plant_sparse(cache / "aaaaaaaaaaaaaaa5.mp3", 30'000'000, 0);
  // Counted are 40 + 40 + 40 + 30 = 150 MB against a bound of 100 MB. Deleting the oldest leaves
  // 110, still too much; deleting the next leaves 70, so the third stays.
  t.evict(cache / "aaaaaaaaaaaaaaa5.mp3");
  EXPECT_FALSE(fs::exists(cache / "aaaaaaaaaaaaaaa1.mp3"));
  EXPECT_FALSE(fs::exists(cache / "aaaaaaaaaaaaaaa2.mp3"));
  // Had the 90 MB .part or the file in the subfolder been counted, this one would have had to go
  // as well.
  EXPECT_TRUE(fs::exists(cache / "aaaaaaaaaaaaaaa3.mp3"));
  EXPECT_TRUE(fs::exists(cache / "aaaaaaaaaaaaaaa4.part"));
  EXPECT_TRUE(fs::exists(cache / "sub" / "old.mp3"));
  EXPECT_TRUE(fs::exists(cache / "aaaaaaaaaaaaaaa5.mp3"));

  // A new file larger than the bound: everything else goes, it stays.
  plant_sparse(cache / "aaaaaaaaaaaaaaa6.m4a", 120'000'000, 0);
  // The start is 40 + 30 + 120 = 190 MB. Without the two older files 120 MB remain, still over the
  // bound, but the file named in the call is exempt.
  t.evict(cache / "aaaaaaaaaaaaaaa6.m4a");
  EXPECT_FALSE(fs::exists(cache / "aaaaaaaaaaaaaaa3.mp3"));
  EXPECT_FALSE(fs::exists(cache / "aaaaaaaaaaaaaaa5.mp3"));
  EXPECT_TRUE(fs::exists(cache / "aaaaaaaaaaaaaaa6.m4a"));
  EXPECT_TRUE(fs::exists(cache / "aaaaaaaaaaaaaaa4.part"));

  // An unreadable cache folder: nothing happens.
  const Transcoder missing(settings(dir / "nowhere", Codec::mp3, 1), "/usr/bin/ffmpeg");
  // The check is that this returns without throwing although the folder doesn't exist.
  missing.evict(dir / "nowhere" / "x.mp3");
}

TEST(MediaTranscode, EvictionDeletesOnlyTheCachesOwnFiles) {
  // A cache folder that also holds a DJ's files: a bound of one byte asks for everything to go.
  morvel_test::TempDir dir;
  const auto cache = dir / "cache";
  const Transcoder t(settings(cache, Codec::mp3, 1), "/usr/bin/ffmpeg");
  // Each name misses the cache's pattern of 16 lower-case hex digits plus a known extension: by
  // upper case, by 15 or 17 digits, by a letter g, by a leading dot, or by a missing, added or
  // different extension.
  const char* foreign[] = {"track.mp3",         "rekordbox.xml",        "0123456789ABCDEF.mp3", "0123456789abcdef.mp3.bak",
                           "0123456789abcde.mp3", "0123456789abcdef0.m4a", "0123456789abcdeg.mp3", ".0123456789abcdef.mp3",
                           "0123456789abcdef",  "0123456789abcdef.flac"};
  for (const char* name : foreign) plant_sparse(cache / name, 1000, 5000);
  plant_sparse(cache / "0123456789abcdef.mp3", 1000, 5000);
  // An .m4a goes too although this transcoder makes mp3, so files from a former codec setting
  // don't stay behind.
  plant_sparse(cache / "1123456789abcdef.m4a", 1000, 5000);
  plant_sparse(cache / "2123456789abcdef.part", 1000, 2 * 3600);  // left by a killed conversion
  plant_sparse(cache / "3123456789abcdef.part", 1000, 60);         // a conversion being written
  plant_sparse(cache / "4123456789abcdef.mp3", 1000, 0);
  t.evict(cache / "4123456789abcdef.mp3");
  for (const char* name : foreign) EXPECT_TRUE(fs::exists(cache / name)) << name;
  EXPECT_FALSE(fs::exists(cache / "0123456789abcdef.mp3"));
  EXPECT_FALSE(fs::exists(cache / "1123456789abcdef.m4a"));
  // Age decides for partial files: 7200 goes here, while 60 here and 1000 in the test above stay.
  EXPECT_FALSE(fs::exists(cache / "2123456789abcdef.part"));
  EXPECT_TRUE(fs::exists(cache / "3123456789abcdef.part"));
  EXPECT_TRUE(fs::exists(cache / "4123456789abcdef.mp3"));
}

TEST(MediaTranscode, AnEmptyOrCutShortCacheFileIsConvertedAgain) {
  morvel_test::TempDir dir;
  const auto log = dir / "runs.log";
  const auto ffmpeg = morvel_test::logging_ffmpeg(dir / "bin", log);
  const auto src = morvel_test::make_tone(dir / "music" / "a.aiff", 3.0);
  Runtime rt;
  for (const Codec codec : {Codec::mp3, Codec::aac}) {
    // Lets each codec count its runs from zero. On the first pass there is no log yet, which
    // remove() doesn't treat as an error.
    fs::remove(log);
    auto t = std::make_shared<const Transcoder>(settings(dir / "cache", codec), ffmpeg);
    const fs::path out = rt.get(t, src).get().path;
    const std::string whole = morvel_test::read_file(out);
    // Makes sure the fixed lengths used below, up to 300 bytes, really are cuts.
    ASSERT_GT(whole.size(), 4000u);
    rt.get(t, src).get();
    EXPECT_EQ(morvel_test::lines_of(log).size(), 1u) << "a whole file is a hit";
    // A file put in its place is never taken for a conversion, whole-looking or not.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{20}, std::size_t{300}, whole.size() / 2, whole.size() - 1,
                                   whole.size()}) {
      // Removing first means the write creates a new file rather than refilling the converted one.
      // The last length is the whole content, so even identical bytes must lead to a new run.
      fs::remove(out);
      dir.write(fs::relative(out, dir.path()).string(), whole.substr(0, keep));
      const std::size_t runs = morvel_test::lines_of(log).size();
      auto c = rt.get(t, src).get();
      EXPECT_EQ(morvel_test::lines_of(log).size(), runs + 1) << keep << " of " << whole.size() << " bytes";
      EXPECT_EQ(morvel_test::read_file(c.path).size(), whole.size());
    }
    // The conversion itself cut short where it lies: inside its first frame, or by one byte.
    for (const std::size_t keep : {std::size_t{75}, whole.size() - 1}) {
      // Unlike the loop above, this shortens the converted file in place, so it is still the file
      // the conversion left there.
      fs::resize_file(out, keep);
      const std::size_t runs = morvel_test::lines_of(log).size();
      auto c = rt.get(t, src).get();
      EXPECT_EQ(morvel_test::lines_of(log).size(), runs + 1) << keep << " of " << whole.size() << " bytes";
      EXPECT_EQ(morvel_test::read_file(c.path).size(), whole.size());
      rt.get(t, src).get();
      EXPECT_EQ(morvel_test::lines_of(log).size(), runs + 1) << "the new conversion is a hit";
    }
  }
}

TEST(MediaTranscode, ConcurrentRequestsShareOneConversion) {
  morvel_test::TempDir dir;
  const auto src = morvel_test::make_tone(dir / "music" / "a.aiff", 3.0);
  const auto log = dir / "runs.log";
  const auto ffmpeg = morvel_test::logging_ffmpeg(dir / "bin", log);
  auto t = std::make_shared<const Transcoder>(settings(dir / "cache"), ffmpeg);
  Runtime rt;
  std::vector<std::future<morvel::transcode::Converted>> waits;
  // Ten requests are started before the first is waited for, so they overlap on the one output.
  for (int i = 0; i < 10; ++i) waits.push_back(rt.get(t, src));
  fs::path out;
  for (auto& w : waits) {
    auto c = w.get();
    ASSERT_TRUE(c.file);
    if (out.empty()) out = c.path;
    EXPECT_EQ(c.path, out);
  }
  EXPECT_EQ(morvel_test::lines_of(log).size(), 1u);
  // The per-output locks are dropped once nobody waits, so the table doesn't grow with each file
  // converted.
  EXPECT_EQ(t->lock_count(), 0u);
  EXPECT_NEAR(std::stod(morvel_test::probe(out, "format=duration")), 3.0, 0.1);
  EXPECT_FALSE(fs::exists(fs::path(out).replace_extension(".part")));

  // A hit sets the file's use time.
  fs::last_write_time(out, fs::file_time_type::clock::now() - 1h);
  rt.get(t, src).get();
  // The time was set back an hour just before, so only a refresh by the hit can bring it within
  // the last minute.
  EXPECT_GT(fs::last_write_time(out), fs::file_time_type::clock::now() - 1min);
  EXPECT_EQ(morvel_test::lines_of(log).size(), 1u);
}

TEST(MediaTranscode, FailuresLeaveNoCacheFile) {
  morvel_test::TempDir dir;
  const auto cache = dir / "cache";
  const auto log = dir / "runs.log";
  auto t = std::make_shared<const Transcoder>(settings(cache), morvel_test::logging_ffmpeg(dir / "bin", log));
  Runtime rt;

  std::string noise(4096, '\0');
  // Gives the same bytes on each run, with no audio header at the start.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) % 251);
  const auto tone = morvel_test::make_tone(dir / "tone.aiff", 1.0);
  const struct {
    fs::path file;
    const char* starts;
  } cases[] = {
      {dir.write("noise.aiff", noise), "ffmpeg failed: not a plain audio file"},
      {dir.write("empty.aiff", ""), "ffmpeg failed: "},
      {dir.write("playlist.aiff", "#EXTM3U\n#EXTINF:1,x\n/etc/passwd\n"), "ffmpeg failed: not a plain audio file"},
      {dir.write("concat.aiff", "ffconcat version 1.0\nfile /etc/passwd\n"), "ffmpeg failed: not a plain audio file"},
      {dir.write("cut.aiff", morvel_test::read_file(tone).substr(0, 30)), "ffmpeg failed: "},
      {dir / "gone.aiff", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto f = rt.get(t, c.file);
    const std::string error = error_of(f);
    // rfind with position 0 is a starts-with test. The missing file fails before ffmpeg comes into
    // it, so its message is the system's own, without the prefix.
    EXPECT_EQ(error.rfind(c.starts, 0), 0u) << c.file << ": " << error;
    EXPECT_LT(error.size(), 70'000u);
  }
  ::mkfifo((dir / "fifo.aiff").c_str(), 0644);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here;
  // the timed wait shows that the request is refused instead of hanging.
  auto fifo = rt.get(t, dir / "fifo.aiff");
  EXPECT_EQ(fifo.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error_of(fifo).rfind("ffmpeg failed: not a plain audio file", 0), 0u);

  // Nothing was handed to ffmpeg that it would follow elsewhere, and nothing stays in the cache.
  EXPECT_TRUE(morvel_test::lines_of(log).empty());
  // The folder may never have been created, and is_empty throws on a missing path.
  if (fs::exists(cache)) {
    EXPECT_TRUE(fs::is_empty(cache));
  }

  // ffmpeg's own failure: its error output, trimmed, at most 64 KiB of it.
  auto chatty = std::make_shared<const Transcoder>(
      settings(cache), morvel_test::logging_ffmpeg(dir / "bin2", log,
                                                   "head -c 200000 /dev/zero | tr '\\0' 'e' >&2; echo ' last' >&2; "
                                                   "exit 3"));
  // The tone is a valid source, so this request gets past the check of the file and the script
  // really runs.
  auto f = rt.get(chatty, tone);
  const std::string error = error_of(f);
  EXPECT_EQ(error.rfind("ffmpeg failed: eee", 0), 0u) << error.substr(0, 100);
  // The script writes 200,000 letters and then " last" with a line break. The end survives the cut
  // to 65,536 bytes, so it is the beginning that is dropped, and the line break is trimmed.
  EXPECT_TRUE(error.ends_with("e last")) << error.substr(error.size() - 20);
  EXPECT_LE(error.size(), std::string("ffmpeg failed: ").size() + 64 * 1024);
  EXPECT_TRUE(fs::is_empty(cache));

  auto none = std::make_shared<const Transcoder>(settings(cache), std::nullopt);
  auto g = rt.get(none, tone);
  EXPECT_EQ(error_of(g), "ffmpeg isn't installed");
  // A program that can't be started has its own message, distinct from one that ran and failed.
  auto unstartable = std::make_shared<const Transcoder>(settings(cache), dir / "no-such-ffmpeg");
  auto h = rt.get(unstartable, tone);
  EXPECT_EQ(error_of(h), "couldn't run ffmpeg");
}

TEST(MediaTranscode, ACancelledWaitKillsFfmpegAndRemovesItsPart) {
  morvel_test::TempDir dir;
  const auto cache = dir / "cache";
  const auto log = dir / "runs.log";
  // Writes its partial output, then hangs.
  const auto slow = morvel_test::logging_ffmpeg(dir / "bin", log, "for last; do :; done; echo partial > \"$last\"; exec sleep 60");
  auto t = std::make_shared<const Transcoder>(settings(cache), slow);
  const auto src = morvel_test::make_tone(dir / "a.aiff", 1.0);
  Runtime rt;
  asio::cancellation_signal cancel;
  // Spawned here rather than through Runtime::get because the cancellation slot has to be bound to
  // the completion token.
  auto f = asio::co_spawn(asio::make_strand(rt.ioc), Transcoder::get(t, src),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  const fs::path part = fs::path(t->output_for(src)).replace_extension(".part");
  // The partial file shows that the script is already running; a cancel sent earlier might find no
  // process to kill.
  morvel_test::eventually([&] { return fs::exists(part); }, 30s, 10ms);
  ASSERT_TRUE(fs::exists(part));
  // The log line starts with the process id. The script ends in exec, so the sleep keeps that id.
  const pid_t pid = std::stoi(morvel_test::lines_of(log).at(0));
  EXPECT_TRUE(transcoder_alive(pid));
  asio::post(rt.ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(f.get(), std::exception);
  // The wait may end before the child has been reaped, hence the polling. The 5 s and 30 s limits
  // together stay under the script's 60 s sleep, so it can't pass by finishing on its own.
  morvel_test::eventually([&] { return morvel::transcode::running_children() == 0; }, 30s, 10ms);
  EXPECT_EQ(morvel::transcode::running_children(), 0u);
  EXPECT_FALSE(transcoder_alive(pid));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(t->output_for(src)));
  // A cancelled wait gives its lock back too, so a later request for the same output isn't
  // blocked.
  EXPECT_EQ(t->lock_count(), 0u);
}

}  // namespace
