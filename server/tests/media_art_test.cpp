// Release covers, track art and waveforms through the real `morvel serve`.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "media_serve.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvel_test::MediaServer;

std::string dims(const MediaServer& s, const std::string& jpeg) {
  const auto file = s.dir.write("probe/" + std::to_string(std::hash<std::string>{}(jpeg)) + ".jpg", jpeg);
  return morvel_test::probe(file, "stream=codec_name,width,height");
}

// The MP3's ID3 tag and its first two frames (the encoder's info frame and one of sound), then
// `noise`: the decoder finds a moment of audio in it, the scanner calls it unreadable.
std::string frames_then_noise(const std::string& mp3, const std::string& noise) {
  const auto* u = reinterpret_cast<const unsigned char*>(mp3.data());
  std::size_t at = 10 + (std::size_t{u[6]} << 21 | std::size_t{u[7]} << 14 | std::size_t{u[8]} << 7 | u[9]);
  for (int i = 0; i < 2; ++i) at += 417 + ((u[at + 2] >> 1) & 1);  // 128 kbit/s at 44.1 kHz
  return mp3.substr(0, at) + noise;
}

struct ArtLibrary : MediaServer {
  ArtLibrary() {
    const auto tone = morvel_test::make_tone(dir / "src" / "tone.mp3", 1.0);
    const auto copy = [&](const fs::path& to) {
      fs::create_directories(to.parent_path());
      fs::copy_file(tone, to);
    };
    copy(inbox() / "Rel A" / "01.mp3");
    morvel_test::make_picture(inbox() / "Rel A" / "cover.jpg", "testsrc2=size=1000x500");
    copy(inbox() / "Rel Broken" / "01.mp3");
    std::string broken(5000, 'x');
    broken.replace(0, 3, "\xff\xd8\xff");
    dir.write("Inbox/Rel Broken/cover.jpg", broken);
    copy(inbox() / "Rel Gif" / "01.mp3");
    morvel_test::make_picture(inbox() / "Rel Gif" / "folder.gif", "testsrc2=size=64x64");
    fs::rename(inbox() / "Rel Gif" / "folder.gif", inbox() / "Rel Gif" / "cover.jpg");
    copy(inbox() / "Rel Embedded" / "00.mp3");
    const auto red = morvel_test::make_picture(dir / "src" / "red.png", "color=c=red:size=300x300");
    morvel_test::make_tone_with_cover(inbox() / "Rel Embedded" / "01.mp3", red);
    for (int i = 0; i < 20; ++i) {
      const std::string rel = "R" + std::to_string(10 + i);
      copy(inbox() / rel / "01.mp3");
      morvel_test::make_picture(inbox() / rel / "cover.png",
                                "testsrc2=size=" + std::to_string(300 + 40 * i) + "x" + std::to_string(900 - 20 * i));
    }
    copy(library() / "b1" / "plain.mp3");
    copy(library() / "b1" / "kept.mp3");
    morvel_test::make_tone(library() / "b1" / "four.flac", 4.0);
    std::string noise(200'000, '\0');
    std::mt19937 rng(11);
    for (auto& ch : noise) ch = static_cast<char>(rng());
    dir.write("Library/b1/noise.mp3", noise);
    dir.write("Library/b1/frame-noise.mp3", frames_then_noise(morvel_test::read_file(tone), noise));
    prepare();
    id = ids();
    morvel_test::make_picture(data() / "art" / (id.at("kept.mp3") + ".png"), "color=c=blue:size=200x200");
    start();
  }
  std::string cover(const std::string& key, const std::string& extra = "") const {
    std::string k;
    for (const char c : key) k += c == ' ' ? std::string("%20") : std::string(1, c);
    return "/api/inbox/cover?folder=Inbox&key=" + k + extra;
  }
  std::map<std::string, std::string> id;
};

TEST(MediaArt, ReleaseCoversAndTrackArt) {
  ArtLibrary s;
  auto thumb = s.get(s.cover("Rel A"));
  ASSERT_EQ(thumb.status, 200u) << thumb.body;
  EXPECT_EQ(thumb.header("content-type"), "image/jpeg");
  EXPECT_EQ(thumb.header("cache-control"), "private, max-age=604800");
  EXPECT_EQ(dims(s, thumb.body), "mjpeg\n160\n160");
  EXPECT_EQ(dims(s, s.get(s.cover("Rel A", "&size=large")).body), "mjpeg\n600\n600");
  EXPECT_EQ(s.get(s.cover("Rel A", "&size=LARGE&v=3")).body, thumb.body);
  EXPECT_EQ(s.get(s.cover("Rel Embedded")).status, 200u);

  const std::string refused[] = {s.cover("Rel Broken"), s.cover("Rel Gif"), s.cover("Nothing Here"),
                                 s.cover(""), s.cover("."), s.cover(".."), s.cover("Rel A/.."),
                                 "/api/inbox/cover?folder=Library&key=b1", "/api/inbox/cover?folder=Nope&key=R10"};
  for (const auto& target : refused) {
    auto r = s.get(target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_NE(r.body.find("release_not_found"), std::string::npos) << target << r.body;
    EXPECT_EQ(r.header("cache-control"), "private, max-age=600") << target;
  }
  EXPECT_EQ(s.get("/api/inbox/cover?folder=Inbox").status, 400u);
  const std::string log = morvel_test::read_file(s.log());
  EXPECT_NE(log.find("WARN morvel::covers: can't decode cover image"), std::string::npos) << log;

  const auto art = [&](const std::string& name, const std::string& extra = "") {
    return s.get("/api/tracks/" + s.id.at(name) + "/art" + extra);
  };
  // The embedded picture; the release folder's image for a track without one.
  EXPECT_EQ(art("Rel Embedded/01.mp3").status, 200u);
  EXPECT_EQ(art("Rel A/01.mp3").body, thumb.body);
  EXPECT_EQ(art("Rel Embedded/00.mp3").status, 404u);
  EXPECT_EQ(art("kept.mp3").status, 200u);
  EXPECT_EQ(dims(s, art("kept.mp3", "?size=large").body), "mjpeg\n600\n600");
  auto none = art("plain.mp3");
  EXPECT_EQ(none.status, 404u);
  EXPECT_NE(none.body.find("no_art"), std::string::npos);
  EXPECT_EQ(none.header("cache-control"), "private, max-age=600");
  EXPECT_EQ(s.get("/api/tracks/nope/art").status, 404u);

  // Asked with missing=204, a release or track without a picture is an empty 204 (a browser logs
  // no error for it), and so is a release that isn't there (any more: triaged since the page read
  // its list); a picture is sent as ever, and an address that can't name one stays 404.
  const struct {
    std::string target;
    unsigned status;
  } quiet[] = {
      {s.cover("Rel Broken", "&missing=204"), 204u},
      {s.cover("Rel Gif", "&size=large&missing=204"), 204u},
      {"/api/tracks/" + s.id.at("plain.mp3") + "/art?missing=204", 204u},
      {"/api/tracks/" + s.id.at("plain.mp3") + "/art?missing=404", 404u},
      {s.cover("Rel A", "&missing=204"), 200u},
      {"/api/tracks/" + s.id.at("kept.mp3") + "/art?missing=204", 200u},
      {s.cover("Nothing Here", "&missing=204"), 204u},
      {s.cover("Nothing Here", ""), 404u},
      {s.cover("..", "&missing=204"), 404u},
      {"/api/tracks/nope/art?missing=204", 404u},
      {s.cover("Rel A", "&missing=yes"), 400u},
      {"/api/tracks/" + s.id.at("plain.mp3") + "/art?missing=", 400u},
  };
  for (const auto& [target, status] : quiet) {
    const auto r = s.get(target);
    EXPECT_EQ(r.status, status) << target << r.body;
    if (status == 204u) {
      EXPECT_EQ(r.body, "") << target;
      EXPECT_EQ(r.header("cache-control"), "private, max-age=600") << target;
    }
  }
  EXPECT_EQ(s.get(s.cover("Rel A", "&missing=204")).body, thumb.body);
  for (const auto& e : fs::recursive_directory_iterator(s.data() / "covers")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST(MediaArt, HundredConcurrentThumbnails) {
  ArtLibrary s;
  std::vector<morvel_test::Reply> replies(100);
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&, i] { replies[i] = s.get(s.cover("R" + std::to_string(10 + i % 20))); });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(replies[i].status, 200u) << i << replies[i].body;
    EXPECT_EQ(replies[i].body, replies[i % 20].body) << i;
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(dims(s, replies[i].body), "mjpeg\n160\n160") << i;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(s.data() / "covers")) {
    EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
    ++files;
  }
  EXPECT_EQ(files, 20u);
}

TEST(MediaArt, AServerKilledWhileRenderingLeavesNoPartialCover) {
  ArtLibrary s;
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&, i] {
      try {
        s.get(s.cover("R" + std::to_string(10 + i), "&size=large"));
      } catch (const std::exception&) {
      }
    });
  }
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(s.stop(SIGKILL, 5s), 128 + SIGKILL);
  for (auto& t : clients) t.join();
  s.start();
  // Whatever stands under a cache name is a whole picture, and every cover is served.
  if (fs::exists(s.data() / "covers")) {
    for (const auto& e : fs::directory_iterator(s.data() / "covers")) {
      if (e.path().extension() == ".jpg") {
        EXPECT_EQ(morvel_test::probe(e.path(), "stream=width,height"), "600\n600") << e.path();
      }
    }
  }
  for (int i = 0; i < 20; ++i) {
    auto r = s.get(s.cover("R" + std::to_string(10 + i), "&size=large"));
    EXPECT_EQ(r.status, 200u) << i;
    EXPECT_EQ(dims(s, r.body), "mjpeg\n600\n600") << i;
  }
}

TEST(MediaArt, WaveformsAreComputedOnceAndCached) {
  ArtLibrary s;
  // Noise named .mp3 decodes to nothing, and a real frame before noise to a moment of sound: both
  // are refused, and nothing is kept for them.
  for (const char* name : {"noise.mp3", "frame-noise.mp3"}) {
    for (int i = 0; i < 2; ++i) {
      const auto noise = s.get("/api/tracks/" + s.id.at(name) + "/peaks");
      EXPECT_EQ(noise.status, 422u) << name;
      EXPECT_NE(noise.body.find(R"("code":"undecodable")"), std::string::npos) << noise.body;
      EXPECT_NE(noise.body.find("Couldn't read the audio: no audio could be decoded"), std::string::npos) << noise.body;
    }
  }
  EXPECT_FALSE(fs::exists(s.data() / "peaks") && !fs::is_empty(s.data() / "peaks"));

  const std::string target = "/api/tracks/" + s.id.at("four.flac") + "/peaks";
  auto first = s.get(target);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("cache-control"), "private, max-age=3600");
  const auto doc = nlohmann::json::parse(first.body);
  EXPECT_EQ(doc.at("peaks").size(), 800u);
  EXPECT_NEAR(doc.at("duration_ms").get<double>(), 4000, 30);
  EXPECT_EQ(first.body.find("\"peaks\""), 1u);  // members in order

  std::vector<fs::path> cached;
  for (const auto& e : fs::directory_iterator(s.data() / "peaks")) cached.push_back(e.path());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].extension(), ".json");
  EXPECT_EQ(cached[0].stem().string().size(), 16u);
  // A hit answers the stored document; one that can't be read is computed again.
  s.dir.write(fs::relative(cached[0], s.dir.path()), R"({"peaks":[1,2],"duration_ms":7})");
  EXPECT_EQ(s.get(target).body, R"({"peaks":[1,2],"duration_ms":7})");
  s.dir.write(fs::relative(cached[0], s.dir.path()), R"({"peaks":[1,2)");
  EXPECT_EQ(s.get(target).body, first.body);
  // A touched file (same second even) is another version.
  const auto file = s.library() / "b1" / "four.flac";
  fs::last_write_time(file, fs::last_write_time(file) + 1ms);
  EXPECT_EQ(s.get(target).status, 200u);
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.data() / "peaks")) ++count;
  EXPECT_EQ(count, 2u);

  EXPECT_EQ(s.get("/api/tracks/nope/peaks").status, 404u);

  // Without its decoder module the installation is broken, not the file: a server error.
  // A stop under a loaded machine's ASan build may take a while; a stop that hangs still fails.
  ASSERT_EQ(s.stop(SIGTERM, 30s), 0) << morvel_test::read_file(s.log());
  ::setenv("MORVEL_DECODER_MODULE", (s.dir / "no-such-module.so").c_str(), 1);
  s.start();
  ::unsetenv("MORVEL_DECODER_MODULE");
  const auto plain = s.get("/api/tracks/" + s.id.at("plain.mp3") + "/peaks");
  EXPECT_EQ(plain.status, 500u) << plain.body;
  EXPECT_NE(plain.body.find("can't load the audio decoder module"), std::string::npos) << plain.body;
}

}  // namespace
