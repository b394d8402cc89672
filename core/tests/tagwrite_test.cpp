// Tag writing: the value types and error texts, every format written, verified, read back by
// independent readers and checked for unchanged audio, and failures that must leave the file as
// it was with no temporary copy behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morvel_core/tags.hpp"
#include "morvel_core/file_calls.hpp"
#include "morvel_core/tagwrite.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable. capture() hands it on, so the ffmpeg
// programs run with the environment of the test process.
extern char** environ;

namespace tagwrite_test {

namespace fs = std::filesystem;
using morvel_core::tagwrite::AlbumTags;
using morvel_core::tagwrite::debug;
using morvel_core::tagwrite::examine;
using morvel_core::tagwrite::Found;
using Stamp = morvel_core::db::FileStamp;
using morvel_core::tagwrite::format_of;
using morvel_core::tagwrite::read_written;
using morvel_core::tagwrite::TagWriteError;
using morvel_core::tagwrite::write;
using morvel_core::tagwrite::WrittenTags;
using testing::HasSubstr;
using Kind = TagWriteError::Kind;

// ---- running the ffmpeg programs ---------------------------------------------------------------

// Runs a program (no shell) and returns what it printed, or none when it failed.
std::optional<std::string> capture(std::vector<std::string> args) {
  // out[0] is the end this process reads from, out[1] the end the child writes to.
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  // posix_spawnp wants writable, null-terminated strings and a null pointer after the last. The
  // pointers refer into `args`, which is taken by value and outlives the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty standard input keeps the program from waiting for keys or eating the terminal's
  // input. Standard error is not redirected, so its messages appear in the test output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output becomes the pipe's write end; the child has no use for the read end and closes
  // it.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  // Returns the error number itself and does not report it through errno. The program is looked up
  // in PATH.
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  // This process closed its own write end above. Had it stayed open, read() would never report the
  // end of the output and the loop would hang.
  if (err == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Tested only after the read end is closed, so a failed start leaves no descriptor behind. There
  // is no child to wait for in that case.
  if (err != 0) return std::nullopt;
  int status = 0;
  // The wait comes after the output was read to its end: a child that fills the pipe would block,
  // and waiting for it first would deadlock. A child ended by a signal counts as failed, like one
  // with a non-zero exit code.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// The digest of the audio stream's packets, untouched by any tag.
std::string audio_hash(const fs::path& p) {
  // The packets are copied and not decoded, so any change to the encoded audio shows. "0:a" leaves
  // out an embedded cover, which ffmpeg treats as a video stream, and "file:" keeps a colon in a
  // name from being read as a protocol.
  auto out = capture({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + p.string(), "-map", "0:a", "-c",
                      "copy", "-f", "hash", "-"});
  // Empty output is an error too; otherwise two failed runs would compare as equal audio.
  if (!out || out->empty()) throw std::runtime_error("no audio hash for " + p.string());
  return *out;
}

// The container-level tags that ffprobe reports, keys in lower case.
std::map<std::string, std::string> probe_tags(const fs::path& p) {
  auto out = capture({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "json", "file:" + p.string()});
  if (!out) throw std::runtime_error("ffprobe failed on " + p.string());
  std::map<std::string, std::string> tags;
  const auto doc = nlohmann::json::parse(*out);
  // A file without tags may have no "tags" object; the map is then empty, which is not an error.
  if (doc.contains("format") && doc["format"].contains("tags")) {
    for (const auto& [k, v] : doc["format"]["tags"].items()) {
      std::string key = k;
      // The cast to unsigned char is needed because tolower() is undefined for negative values,
      // which bytes above 0x7F can be.
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // When two keys differ only in case, the later one wins.
      tags[key] = v.get<std::string>();
    }
  }
  return tags;
}

// Keeps a missing tag apart from an empty one, which the tests on removed fields depend on.
std::optional<std::string> probed(const std::map<std::string, std::string>& tags, const std::string& key) {
  const auto it = tags.find(key);
  return it == tags.end() ? std::nullopt : std::optional(it->second);
}

// Lists temporary copies directly in `dir`, without going into subfolders, so a test must pass the
// folder that holds the written file. The marker may stand anywhere in the name, which also covers
// shortened names.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".morvel-tmp") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// How many file descriptors this process has open (failures must close what they opened).
size_t open_fds() {
  // Listing the folder opens a descriptor of its own, which is counted too. Both sides of a
  // comparison include it, so the difference is still right.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/dev/fd"), fs::directory_iterator()));
}

// ---- fixtures ------------------------------------------------------------------------------------

// A real COMM frame (ffmpeg writes a comment as TXXX) and the like come from the shared fixture
// maker; every fixture but the bare ones holds Album "Old Album", Genre "Old Genre" and Comment
// "old comment" (a DESCRIPTION in the FLAC file that ffmpeg tagged).
enum class Fixture {
  Mp3V23,
  Mp3V24,
  Mp3NoId3,
  Mp3DescribedComment,
  FlacComment,
  FlacDescription,
  WavInfo,
  AiffText,
  M4a,
  M4aMoovFirst,
  M4aBare,
};

// Describes one sample file. The kind selects the recipe in spec_of(), `name` becomes part of the
// test's name and so must be unique and made of letters, digits or underscores, and `file` is the
// name on disk. Tests that build their own entry leave `name` empty.
struct FixtureInfo {
  Fixture kind;
  std::string name;
  std::string file;
};

// Makes GoogleTest show the fixture's short name as the parameter.
void PrintTo(const FixtureInfo& f, std::ostream* os) { *os << f.name; }

// Starts from an Album, a Genre, a title and a comment; each case then sets the format and changes
// only what makes its fixture special.
morvel_test::AudioSpec spec_of(const FixtureInfo& f) {
  morvel_test::AudioSpec spec;
  spec.name = f.file;
  spec.metadata = {{"album", "Old Album"}, {"genre", "Old Genre"}, {"title", "Song"}};
  spec.comment = "old comment";
  switch (f.kind) {
    case Fixture::Mp3V23: spec.format = "mp3"; spec.id3v2_version = 3; break;
    // Sets no tag version and so takes the default of AudioSpec; KeepsTheId3VersionOrStartsWith23
    // expects that to be 4.
    case Fixture::Mp3V24: spec.format = "mp3"; break;
    case Fixture::Mp3NoId3:  // long enough (1.3 MB) that the audio moves behind the new tag in several pieces
      spec.format = "mp3";
      spec.seconds = 80;
      spec.id3v2_version = 0;
      spec.metadata.clear();
      spec.comment.reset();
      break;
    case Fixture::Mp3DescribedComment:
      spec.format = "mp3";
      // Comes on top of the plain "old comment", so the file has two COMM frames that differ in
      // their description.
      spec.items = {{"COMM:Songs-DB_Custom1", "keep me"}};
      spec.id3v1 = true;
      break;
    case Fixture::FlacComment: spec.format = "flac"; break;
    case Fixture::FlacDescription:
      spec.format = "flac";
      spec.comment.reset();
      // Goes in through ffmpeg's metadata and not through spec.comment, which is how it ends up as
      // DESCRIPTION in a FLAC file.
      spec.metadata.emplace_back("comment", "old description");
      break;
    case Fixture::WavInfo:  // a RIFF INFO list only; 2.6 MB of samples that move when the list does
      spec.format = "wav";
      spec.seconds = 30;
      spec.comment.reset();
      spec.metadata.emplace_back("comment", "old comment");
      break;
    case Fixture::AiffText:  // NAME, AUTH and ANNO text chunks, no ID3 chunk
      spec.format = "aiff";
      spec.id3v2_version = 0;
      spec.comment.reset();
      // Replaces the shared metadata altogether: this file has no Album and no Genre.
      spec.metadata = {{"title", "Song"}, {"artist", "Someone"}, {"comment", "old comment"}};
      break;
    case Fixture::M4a:
    case Fixture::M4aMoovFirst: spec.format = "m4a"; break;
    case Fixture::M4aBare:
      spec.format = "m4a";
      spec.metadata.clear();
      spec.comment.reset();
      break;
  }
  return spec;
}

// Makes the file from its spec and reworks it for the two M4A kinds that the fixture maker cannot
// produce by itself. Calling it again with the same entry gives the same path.
fs::path make(const morvel_test::TempDir& dir, const FixtureInfo& f) {
  const auto p = morvel_test::make_audio(dir.path(), spec_of(f));
  if (f.kind == Fixture::M4aMoovFirst) {
    // The index before the audio, as downloaded files have it: a growing tag moves the audio, and
    // the index's chunk offsets must follow.
    const auto moved = p.parent_path() / ("faststart-" + p.filename().string());
    // ffmpeg cannot write over its own input, so the result gets another name and is then moved
    // over the first file.
    if (!capture({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + p.string(), "-c", "copy", "-movflags",
                  "+faststart", "-f", "ipod", "file:" + moved.string()})) {
      throw std::runtime_error("ffmpeg could not move the index of " + p.string());
    }
    fs::rename(moved, p);
  }
  if (f.kind == Fixture::M4aBare) {
    // ffmpeg may still write an empty item list: its user-data atom becomes free space.
    auto bytes = morvel_test::read_file(p);
    // Both atom names have four bytes, so no size or offset in the file changes and readers skip
    // the atom as unused space.
    if (const auto at = bytes.find("udta"); at != std::string::npos) {
      bytes.replace(at, 4, "free");
      // The temporary stream is closed at the end of this statement, so the bytes are on file
      // before the path is returned.
      std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
  }
  return p;
}

// TagWriteRules picks rows by position, so a new row belongs at the end. The upper-case extension
// of the second row checks that the format does not depend on case.
const FixtureInfo kFormats[] = {
    {Fixture::Mp3V23, "Mp3Id3v23", "v23.mp3"},
    {Fixture::Mp3V24, "Mp3Id3v24", "v24.MP3"},
    {Fixture::Mp3NoId3, "Mp3WithoutId3", "bare.mp3"},
    {Fixture::Mp3DescribedComment, "Mp3DescribedComment", "described.mp3"},
    {Fixture::FlacComment, "FlacComment", "comment.flac"},
    {Fixture::FlacDescription, "FlacDescription", "description.flac"},
    {Fixture::WavInfo, "WavInfo", "info.wav"},
    {Fixture::AiffText, "AiffTextChunks", "text.aiff"},
    {Fixture::M4a, "M4a", "tagged.m4a"},
    {Fixture::M4aMoovFirst, "M4aIndexFirst", "indexfirst.m4a"},
    {Fixture::M4aBare, "M4aWithoutItemList", "bare.m4a"},
};

// Sets all three fields, with an ampersand, curly quotes and letters beyond ASCII. The headphone
// sign takes four bytes in UTF-8 and a surrogate pair in UTF-16, so a writer that handles only the
// basic plane would damage it.
const AlbumTags kWanted{"09 DNB.LIQ E4 Drum & Bass (Liquid)", "Drum & Bass", "#vocal Ünïcode “quotes” 🎧"};

// ---- the value types ---------------------------------------------------------------------------

TEST(TagWriteTypes, DiagnosticRenderingEscapesQuotesBackslashesAndControls) {
  // A missing field must read None and an empty one Some(""), since the two ask for different
  // things when written.
  const AlbumTags tags{"a \"b\" \\ c\n", std::nullopt, ""};
  EXPECT_EQ(debug(tags), R"(AlbumTags { album: Some("a \"b\" \\ c\n"), genre: None, comment: Some("") })");
  // A control character without a short escape is shown by its hexadecimal code, while letters
  // beyond ASCII stay readable.
  const WrittenTags written{std::nullopt, "Ünï\x01", std::nullopt};
  EXPECT_EQ(debug(written), R"(WrittenTags { album: None, genre: Some("Ünï\u{1}"), comment: None })");
}

// The three fields follow different rules. Album must agree exactly, including its absence. A
// missing Genre or Comment in the request accepts whatever the file holds, and an empty Comment
// accepts a missing or an empty one.
TEST(TagWriteTypes, MatchRules) {
  struct Case {
    WrittenTags got;
    AlbumTags wanted;
    bool matches;
  };
  const Case cases[] = {
      {{"A", "G", "C"}, {"A", "G", "C"}, true},
      {{"A", "G", "C"}, {"A", std::nullopt, std::nullopt}, true},   // genre and comment not asked for
      {{std::nullopt, "G", "C"}, {std::nullopt, std::nullopt, std::nullopt}, true},
      {{"A", "G", "C"}, {std::nullopt, std::nullopt, std::nullopt}, false},  // an album meant to go is still there
      {{std::nullopt, "G", "C"}, {"A", std::nullopt, std::nullopt}, false},
      {{"A", std::nullopt, "C"}, {"A", "G", std::nullopt}, false},
      {{"A", "g", "C"}, {"A", "G", std::nullopt}, false},  // byte for byte
      {{"A", "G", std::nullopt}, {"A", std::nullopt, ""}, true},  // no comment is the empty one
      {{"A", "G", ""}, {"A", std::nullopt, ""}, true},
      {{"A", "G", "C"}, {"A", std::nullopt, ""}, false},
      {{"A", "G", std::nullopt}, {"A", std::nullopt, "C"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.matches(c.wanted), c.matches) << debug(c.got) << " vs " << debug(c.wanted);
  }
}

TEST(TagWriteTypes, ErrorTexts) {
  EXPECT_STREQ(TagWriteError::unsupported("ogg").what(), "can't write tags to .ogg files");
  EXPECT_STREQ(TagWriteError::unsupported("").what(), "can't write tags to . files");
  // Built from a system error code, whose number stays available through code() and is also
  // appended to the text.
  const auto io = TagWriteError::io(std::error_code(ENOENT, std::system_category()));
  EXPECT_STREQ(io.what(), "No such file or directory (os error 2)");
  EXPECT_EQ(io.code().value(), ENOENT);
  EXPECT_STREQ(TagWriteError::parse("bad header").what(), "couldn't read the file: bad header");
  EXPECT_STREQ(TagWriteError::encode("no room").what(), "couldn't write the tags: no room");
  const auto m = TagWriteError::mismatch({"A", std::nullopt, ""}, {std::nullopt, "G", std::nullopt});
  EXPECT_STREQ(m.what(),
               "verification failed: wrote AlbumTags { album: Some(\"A\"), genre: None, comment: Some(\"\") }, "
               "read back WrittenTags { album: None, genre: Some(\"G\"), comment: None }");
  // wanted() and got() return pointers; the test stops here on null because the next lines
  // dereference them.
  ASSERT_NE(m.wanted(), nullptr);
  EXPECT_EQ(m.got()->genre, "G");
  const TagWriteError copied = m;  // an error stays whole when it is copied
  EXPECT_EQ(copied.wanted()->album, "A");
}

TEST(TagWriteTypes, FormatOfLowersAsciiOnly) {
  EXPECT_EQ(format_of("Track.MP3"), "mp3");
  EXPECT_EQ(format_of("/music/a.b/Track.AiFf"), "aiff");
  EXPECT_EQ(format_of("Track"), "");
  // A dot at the start belongs to the name and does not begin an extension.
  EXPECT_EQ(format_of(".hidden"), "");
  EXPECT_EQ(format_of("x.\xC3\x84Q"), "\xC3\x84q");  // Ä stays, Q is lowered
  EXPECT_EQ(format_of("x.m\xFF"), "m\xEF\xBF\xBD");  // a byte that is not UTF-8 becomes U+FFFD
}

// ---- every format --------------------------------------------------------------------------------

class TagWriteFormats : public testing::TestWithParam<FixtureInfo> {
 protected:
  // GoogleTest creates a new fixture object for each test, so each parameter works in a folder of
  // its own.
  morvel_test::TempDir dir_;
};

// Writes all three fields to one kind of file and checks the result with four readers: the
// writer's own, ffmpeg's hash of the audio, ffprobe and the scanner's. A second, identical write
// must then leave the bytes as they are.
TEST_P(TagWriteFormats, WritesVerifiesAndKeepsTheAudio) {
  const auto path = make(dir_, GetParam());
  // Has to be taken before the write, which puts another file in this one's place.
  const auto audio_before = audio_hash(path);

  write(path, kWanted, true);

  EXPECT_EQ(read_written(path), (WrittenTags{kWanted.album, kWanted.genre, kWanted.comment}));
  EXPECT_EQ(audio_hash(path), audio_before);
  EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty());

  // What another program sees.
  const auto probe = probe_tags(path);
  EXPECT_EQ(probed(probe, "album"), kWanted.album);
  EXPECT_EQ(probed(probe, "genre"), kWanted.genre);
  if (GetParam().kind == Fixture::FlacDescription) {
    // DESCRIPTION is kept; ffmpeg shows it under the same name as COMMENT, and it comes last.
    EXPECT_EQ(probed(probe, "comment"), "old description");
  } else {
    EXPECT_EQ(probed(probe, "comment"), kWanted.comment);
  }

  // The library's own tag reader (the scanner's) sees the same Album and Comment.
  const auto read_back = morvel_core::tags::read(path);
  EXPECT_EQ(read_back.album, kWanted.album);
  if (GetParam().kind != Fixture::FlacDescription) {
    EXPECT_EQ(read_back.comment, kWanted.comment);
  }

  // A second write of the same tags changes nothing.
  const auto once = morvel_test::read_file(path);
  // Equal bytes mean that the write neither adds a second copy of a field nor lets the padding
  // grow from one run to the next.
  write(path, kWanted, true);
  EXPECT_EQ(morvel_test::read_file(path), once);
}

// Appends the fixture's name to the test name, so a failing format can be recognised and run
// alone.
INSTANTIATE_TEST_SUITE_P(All, TagWriteFormats, testing::ValuesIn(kFormats),
                         [](const auto& info) { return info.param.name; });

// ---- field rules on each tag kind ----------------------------------------------------------------

// Fixtures hold Album "Old Album", Genre "Old Genre" and Comment "old comment".
class TagWriteRules : public testing::TestWithParam<FixtureInfo> {
 protected:
  morvel_test::TempDir dir_;
};

// Shows how an unset field differs from an empty one: an unset Album is removed, an unset Genre or
// Comment is kept, and an empty Comment is removed. The middle row asks for Album "New" and
// Comment "" and so ends with Genre "Old Genre" and no comment.
TEST_P(TagWriteRules, AbsentAndEmptyFields) {
  struct Case {
    const char* what;
    AlbumTags wanted;
    WrittenTags expected;
  };
  const Case cases[] = {
      {"album absent removes it, genre and comment absent keep them",
       {std::nullopt, std::nullopt, std::nullopt},
       {std::nullopt, "Old Genre", "old comment"}},
      {"empty comment removes it", {"New", std::nullopt, ""}, {"New", "Old Genre", std::nullopt}},
      {"everything set", {"New", "Techno", "#dark"}, {"New", "Techno", "#dark"}},
  };
  for (const auto& c : cases) {
    const auto path = make(dir_, GetParam());
    // Confirms the starting values; without them a field that was never there would pass for one
    // that the write removed.
    ASSERT_EQ(read_written(path), (WrittenTags{"Old Album", "Old Genre", "old comment"})) << "fixture";
    write(path, c.wanted, true);
    EXPECT_EQ(read_written(path), c.expected) << c.what;
    // The next row makes the same file name afresh and must not start from the tags written here.
    fs::remove(path);
  }
}

// ID3v2.3, ID3v2.4, the FLAC file with COMMENT, and M4A: these hold all three old values that the
// test asserts first. The WAV and AIFF files have tests of their own below.
INSTANTIATE_TEST_SUITE_P(EachTagKind, TagWriteRules,
                         testing::Values(kFormats[0], kFormats[1], kFormats[4], kFormats[8]),
                         [](const auto& info) { return info.param.name; });

class TagWriteTest : public testing::Test {
 protected:
  // Finds the entry by its kind, so tests do not depend on the order of kFormats. Two calls with
  // one kind in the same test yield the same path.
  fs::path make_fixture(Fixture kind) {
    for (const auto& f : kFormats) {
      if (f.kind == kind) return make(dir_, f);
    }
    throw std::logic_error("unknown fixture");
  }
  morvel_test::TempDir dir_;
};

// An ID3v2 tag starts with the letters "ID3" and then its major version: the bytes 49 44 33 03
// give 3. Returns 0 if the file does not start with a tag.
int id3_version(const fs::path& p) {
  const auto bytes = morvel_test::read_file(p);
  return bytes.compare(0, 3, "ID3") == 0 ? bytes[3] : 0;
}

// An existing tag keeps its version and a file without one gets 2.3. The second write changes the
// Album and removes the comment, so the version must survive a removal as well.
TEST_F(TagWriteTest, KeepsTheId3VersionOrStartsWith23) {
  const std::pair<Fixture, int> cases[] = {{Fixture::Mp3V23, 3}, {Fixture::Mp3V24, 4}, {Fixture::Mp3NoId3, 3}};
  for (const auto& [kind, version] : cases) {
    const auto path = make_fixture(kind);
    write(path, kWanted, true);
    EXPECT_EQ(id3_version(path), version) << path;
    write(path, {"Again", std::nullopt, ""}, true);
    EXPECT_EQ(id3_version(path), version) << path;
  }
}

// Writing and then removing the plain comment must not touch the described one, the title or the
// ID3v1 tag.
TEST_F(TagWriteTest, DescribedCommentsOtherFramesAndId3v1Survive) {
  const auto path = make_fixture(Fixture::Mp3DescribedComment);
  // Opens the file anew on each call, so it sees what is on disk after that write. ASSERT_TRUE
  // returns from this lambda only; the test is marked as failed but goes on.
  const auto check = [&](const char* when) {
    TagLib::MPEG::File file(path.c_str(), false);
    ASSERT_TRUE(file.hasID3v2Tag()) << when;
    const auto* tag = file.ID3v2Tag();
    EXPECT_EQ(tag->title().to8Bit(true), "Song") << when;
    // Counted, so that a duplicated frame fails as well as a lost one.
    int described = 0;
    for (const auto* frame : tag->frameListMap()["COMM"]) {
      const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
      if (comment->description() == "Songs-DB_Custom1") {
        ++described;
        EXPECT_EQ(comment->text().to8Bit(true), "keep me") << when;
      }
    }
    EXPECT_EQ(described, 1) << when;
    EXPECT_TRUE(file.hasID3v1Tag()) << when;
  };
  write(path, kWanted, true);
  check("after a comment was written");
  write(path, {"A", std::nullopt, ""}, true);
  check("after the comment was removed");
  EXPECT_EQ(read_written(path).comment, std::nullopt);
}

// A WAV file can hold its tags in two places. The write adds an ID3v2 tag, fills it from the INFO
// list and keeps the list in step, so that programs reading either one see the same values.
TEST_F(TagWriteTest, WavInfoListFollowsAndSeedsTheNewId3Tag) {
  const auto path = make_fixture(Fixture::WavInfo);
  write(path, kWanted, true);
  {
    // The inner block closes this file before the next write replaces it.
    TagLib::RIFF::WAV::File file(path.c_str(), false);
    ASSERT_TRUE(file.hasInfoTag());
    EXPECT_EQ(file.InfoTag()->fieldText("IPRD").to8Bit(true), *kWanted.album);
    EXPECT_EQ(file.InfoTag()->fieldText("IGNR").to8Bit(true), *kWanted.genre);
    EXPECT_EQ(file.InfoTag()->fieldText("ICMT").to8Bit(true), *kWanted.comment);
    ASSERT_TRUE(file.hasID3v2Tag());
    EXPECT_EQ(file.ID3v2Tag()->title().to8Bit(true), "Song");  // taken from the INFO list's INAM
    EXPECT_EQ(file.ID3v2Tag()->header()->majorVersion(), 3u);  // a new tag starts as 2.3
  }
  // Unset Album and empty Comment must disappear from the INFO list too, while the unset Genre
  // keeps the value of the first write.
  write(path, {std::nullopt, std::nullopt, ""}, true);
  TagLib::RIFF::WAV::File file(path.c_str(), false);
  EXPECT_TRUE(file.InfoTag()->fieldText("IPRD").isEmpty());
  EXPECT_TRUE(file.InfoTag()->fieldText("ICMT").isEmpty());
  EXPECT_EQ(file.InfoTag()->fieldText("IGNR").to8Bit(true), *kWanted.genre);
}

// The first write leaves the comment unset, so the old annotation stays readable. The second one
// removes it, and that has to reach the text chunk as well as the ID3 chunk.
TEST_F(TagWriteTest, AiffGetsAnId3ChunkFromItsTextChunks) {
  const auto path = make_fixture(Fixture::AiffText);
  write(path, {"A", std::nullopt, std::nullopt}, true);
  const auto probe = probe_tags(path);
  EXPECT_EQ(probed(probe, "title"), "Song");
  EXPECT_EQ(probed(probe, "comment"), "old comment");  // the annotation, untouched without a comment
  // No Genre is expected because the text chunks of this fixture never held one.
  EXPECT_EQ(read_written(path), (WrittenTags{"A", std::nullopt, "old comment"}));
  write(path, {"A", std::nullopt, ""}, true);
  EXPECT_EQ(probed(probe_tags(path), "comment"), std::nullopt);  // no stale annotation left behind
}

TEST_F(TagWriteTest, NewMp4ItemListHoldsOnlyWhatWasWritten) {
  const auto path = make_fixture(Fixture::M4aBare);
  {
    TagLib::MP4::File file(path.c_str(), false);
    // Makes sure that the fixture really has no item list; otherwise the test would not exercise
    // the creation of one.
    ASSERT_FALSE(file.hasMP4Tag());
  }
  write(path, kWanted, true);
  TagLib::MP4::File file(path.c_str(), false);
  ASSERT_TRUE(file.hasMP4Tag());
  std::vector<std::string> keys;
  for (const auto& [key, item] : file.tag()->itemMap()) keys.push_back(key.to8Bit(true));
  EXPECT_THAT(keys, testing::UnorderedElementsAre("\xC2\xA9" "alb", "\xC2\xA9" "gen", "\xC2\xA9" "cmt"));
}

// Both fields exist side by side after the write: the new text goes to COMMENT and the older
// DESCRIPTION is not overwritten.
TEST_F(TagWriteTest, FlacDescriptionStaysBesideTheWrittenComment) {
  const auto path = make_fixture(Fixture::FlacDescription);
  write(path, kWanted, true);
  TagLib::FLAC::File file(path.c_str(), false);
  const auto fields = file.xiphComment()->fieldListMap();
  EXPECT_EQ(fields["DESCRIPTION"].toString().to8Bit(true), "old description");
  EXPECT_EQ(fields["COMMENT"].toString().to8Bit(true), *kWanted.comment);
}

TEST_F(TagWriteTest, WithoutVerificationADifferingReadBackStillReplaces) {
  // A Vorbis comment cannot hold an empty value: the empty Album is not written.
  const auto path = make_fixture(Fixture::FlacComment);
  // The same request with verification on is the "verification mismatch" row of
  // FailuresLeaveTheFileAndNoTemporaryCopy, where the file stays as it was.
  write(path, {"", std::nullopt, std::nullopt}, false);
  EXPECT_EQ(read_written(path).album, std::nullopt);
}

TEST_F(TagWriteTest, ALeftoverTemporaryCopyIsReplaced) {
  const auto path = make_fixture(Fixture::Mp3V23);
  // Must be exactly the name that the write uses for v23.mp3, a dot in front and the suffix
  // behind, or the leftover would not be in its way.
  dir_.write(".v23.mp3.morvel-tmp", "half a copy from an interrupted write");
  write(path, kWanted, true);
  EXPECT_EQ(read_written(path).album, kWanted.album);
  EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty());
}

TEST_F(TagWriteTest, AFileWithANameNearTheLengthLimit) {
  // ".{name}.morvel-tmp" would pass the 255-byte limit of a file name: the copy gets a shortened one.
  const auto path = make(dir_, {Fixture::FlacComment, "", std::string(240, 'n') + ".flac"});
  write(path, kWanted, true);
  EXPECT_EQ(read_written(path).album, kWanted.album);
  EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty());
}

// The write puts a new file in place of the old one, so the permission bits survive only if they
// are given to the copy first.
TEST_F(TagWriteTest, KeepsPermissionBits) {
  const auto path = make_fixture(Fixture::FlacComment);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write(path, kWanted, true);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// ---- failures leave the file as it was -----------------------------------------------------------

// Runs `fn` in a child process after `setup`; returns the TagWriteError text, or "ok".
std::string run_in_child(const std::function<bool()>& setup, const std::function<void()>& fn) {
  // Carries the result text back from the child. Dropped privileges and resource limits last as
  // long as the process that has them, so they are applied in a child and never in the test
  // process.
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string result = "ok";
    // Runs after the fork and before `fn`, so its changes end with the child.
    if (!setup()) {
      result = "setup failed";
    } else {
      try {
        fn();
      } catch (const TagWriteError& e) {
        result = e.what();
      }
    }
    // _exit then ends the child on the spot. If it returned instead, it would go on as a second
    // copy of the test and run the fixture's destructors on the folder that the parent is still
    // using.
    [[maybe_unused]] const auto n = ::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // Reads until the child has closed its end and waits for it afterwards. The text alone tells how
  // the run went, so the exit status is only collected.
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

// Root may write into a read-only folder: the child then runs as nobody.
bool drop_privileges() { return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0); }

// Runs each failure in a folder of its own and checks the kind of error, its text, the file's
// bytes and that no temporary copy remains. The rows also fix an order: a missing file is reported
// as such even when its extension is unsupported.
TEST_F(TagWriteTest, FailuresLeaveTheFileAndNoTemporaryCopy) {
  struct Case {
    const char* name;
    // Returns the path to write to, which need not exist: two rows name a missing file.
    std::function<fs::path(const morvel_test::TempDir&)> setup;
    AlbumTags tags;
    Kind kind;
    std::string text;  // a part of the message
  };
  const Case cases[] = {
      {"unsupported extension", [](const auto& d) { return d.write("song.ogg", "OggS not really"); }, kWanted,
       Kind::Unsupported, "can't write tags to .ogg files"},
      {"no extension", [](const auto& d) { return d.write("song", "bytes"); }, kWanted, Kind::Unsupported,
       "can't write tags to . files"},
      {"missing file with an unsupported extension", [](const auto& d) { return d / "gone.ogg"; }, kWanted, Kind::Io,
       "No such file or directory (os error 2)"},
      {"missing file beside a copy an interrupted write left",
       [](const auto& d) {
         // The leftover copy has to be gone after the failed write too, since the check for
         // temporary files applies to this row like the others.
         d.write(".gone.mp3.morvel-tmp", "half a copy");
         return d / "gone.mp3";
       },
       kWanted, Kind::Io, "No such file or directory (os error 2)"},
      {"not an MPEG file", [](const auto& d) { return d.write("text.mp3", std::string(5000, 'x')); }, kWanted,
       Kind::Parse, "couldn't read the file: "},
      {"not a FLAC file", [](const auto& d) { return d.write("text.flac", "RIFF....WAVE"); }, kWanted, Kind::Parse,
       "couldn't read the file: "},
      {"a folder", [](const auto& d) {
         fs::create_directory(d / "folder.mp3");
         return d / "folder.mp3";
       },
       kWanted, Kind::Io, "is not a regular file"},
      {"verification mismatch",
       [](const auto& d) { return make(d, {Fixture::FlacComment, "", "mismatch.flac"}); },
       {"", std::nullopt, std::nullopt}, Kind::Mismatch,
       "verification failed: wrote AlbumTags { album: Some(\"\"), genre: None, comment: None }, read back "
       "WrittenTags { album: None, genre: Some(\"Old Genre\"), comment: Some(\"old comment\") }"},
  };
  // Compared after the last row, so a single descriptor left open by one of the failures makes the
  // counts differ.
  const auto fds_before = open_fds();
  for (const auto& c : cases) {
    morvel_test::TempDir dir;
    const auto path = c.setup(dir);
    // False for a missing path and for a folder, neither of which has bytes to compare.
    const bool existed = fs::is_regular_file(path);
    const auto before = existed ? morvel_test::read_file(path) : std::string();
    try {
      write(path, c.tags, true);
      ADD_FAILURE() << c.name << ": the write succeeded";
    } catch (const TagWriteError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.text)) << c.name;
    }
    if (existed) {
      EXPECT_EQ(morvel_test::read_file(path), before) << c.name;
    }
    EXPECT_THAT(temp_files(dir.path()), testing::IsEmpty()) << c.name;
  }
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(TagWriteTest, ReadOnlyFolder) {
  const auto folder = dir_ / "locked";
  fs::create_directory(folder);
  // Made while the folder can still be written to; the file name carries the subfolder.
  const auto path = make(dir_, {Fixture::Mp3V23, "", "locked/song.mp3"});
  const auto before = morvel_test::read_file(path);
  // The child may run as another user, who needs read and search rights on the way to the file.
  // The inner folder gets the same rights, with write permission for nobody.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  // Expects the write to stop at making the copy. When the tests run as root the child changes its
  // group before its user, because it could no longer do so afterwards.
  EXPECT_EQ(run_in_child(drop_privileges, [&] { write(path, kWanted, true); }),
            "couldn't make the temporary copy of " + path.string() + ": Permission denied (os error 13)");
  // Gives the owner write permission back, without which the file could not be deleted with its
  // folder.
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(morvel_test::read_file(path), before);
  EXPECT_THAT(temp_files(folder), testing::IsEmpty());
}

TEST_F(TagWriteTest, AFullDiskIsReported) {
  // A file size limit stands in for a full disk: once in the middle of the copy, once when the
  // audio moves behind the larger tag.
  const auto path = make_fixture(Fixture::Mp3NoId3);
  const auto before = morvel_test::read_file(path);
  // Half the size stops the copying midway. With 100 bytes to spare the copy fits, but the new tag
  // needs more than that, so the failure comes when the audio is moved.
  const std::pair<rlim_t, std::string> limits[] = {
      {static_cast<rlim_t>(before.size() / 2), "couldn't copy " + path.string() + " to its temporary copy"},
      {static_cast<rlim_t>(before.size() + 100), "couldn't write the tags into the temporary copy of " + path.string()},
  };
  for (const auto& [limit, step] : limits) {
    const auto full = [limit] {
      // Going over the limit sends SIGXFSZ, which would end the process. Once it is ignored, the
      // write call fails with error 27 instead and can be reported.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{limit, limit};
      return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    };
    // The limit applies to regular files, so the child can still send its message through the
    // pipe.
    EXPECT_EQ(run_in_child(full, [&] { write(path, kWanted, true); }), step + ": File too large (os error 27)") << limit;
    EXPECT_EQ(morvel_test::read_file(path), before) << limit;
    EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty()) << limit;
  }
}

// A file system that keeps no permissions (FAT through FUSE answers ENOSYS) doesn't stop a write;
// any other failure to give the copy the file's permissions does, naming the file and the step.
TEST_F(TagWriteTest, AFileSystemWithoutPermissionsTakesTheWrite) {
  // The second value says whether the write should succeed in spite of the refusal.
  const std::pair<int, bool> refusals[] = {{ENOSYS, true}, {EPERM, true}, {ENOTSUP, true}, {EIO, false}};
  for (const auto& [error, written] : refusals) {
    const auto path = make_fixture(Fixture::Mp3V23);
    // Declared inside the loop, so one row's refusal ends before the next file is made.
    morvel_core::file_calls::Recorder recorder;
    recorder.refuse_permissions(error);
    try {
      write(path, kWanted, true);
      EXPECT_TRUE(written) << error;
    } catch (const TagWriteError& e) {
      EXPECT_FALSE(written) << error << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), "couldn't give the temporary copy of " + path.string() +
                                           " the file's permissions: Input/output error (os error 5)");
    }
    // One flag serves both outcomes: the new tags are there if the refusal was tolerated, and the
    // old ones if not.
    EXPECT_EQ(read_written(path).matches(kWanted), written) << error;
    EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty()) << error;
  }
}

TEST_F(TagWriteTest, AFileChangedDuringTheWriteIsNotReplaced) {
  // One change alters the size, one puts another file with the same bytes under the name, and one
  // leaves nothing there. Comparing sizes alone would miss the second.
  const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
      {"appended to", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"replaced by another file", [](const fs::path& p) {
         const auto other = p.parent_path() / "other.tmp";
         fs::copy_file(p, other);
         fs::rename(other, p);
       }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& [what, change] : changes) {
    const auto path = make_fixture(Fixture::Mp3V24);
    try {
      // The first of the two hooks runs when the temporary copy is ready and the original has not
      // yet been replaced. It receives the copy's path, which is ignored here because the change
      // is made to the original.
      morvel_core::tagwrite::write(path, kWanted, true, std::nullopt, {[&](const fs::path&) { change(path); }, {}});
      ADD_FAILURE() << what << ": the write succeeded";
    } catch (const TagWriteError& e) {
      EXPECT_EQ(e.kind(), Kind::Io) << what;
      // No file was put in place, so the error must not claim one.
      EXPECT_EQ(e.placed(), std::nullopt) << what;
    }
    // Nothing is left to read after the "removed" row. The four bytes appended in the first row do
    // not disturb the tag at the front.
    if (fs::exists(path)) {
      EXPECT_EQ(read_written(path).album, "Old Album") << what;
    }
    EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty()) << what;
    fs::remove(path);
  }
}

// A failure after the rename (the folder's flush) says which file was put in place, holding the
// new tags: its caller must not take them for another program's.
TEST_F(TagWriteTest, AFailureAfterTheRenameNamesTheFilePutInPlace) {
  const auto path = make_fixture(Fixture::Mp3V24);
  // Given as the second hook, which runs after the rename; throwing from it imitates a failed
  // flush of the folder.
  const auto flush_fails = [](const fs::path&) {
    throw TagWriteError::io(std::make_error_code(std::errc::io_error));
  };
  try {
    morvel_core::tagwrite::write(path, kWanted, true, std::nullopt, {{}, flush_fails});
    ADD_FAILURE() << "the write succeeded";
  } catch (const TagWriteError& e) {
    EXPECT_EQ(std::string(e.what()), "Input/output error (os error 5)");
    // The error identifies the file that now stands at the path, so a caller can recognise its own
    // write although the call failed.
    EXPECT_EQ(e.placed(), morvel_core::tagwrite::placed_at(path));
  }
  EXPECT_TRUE(read_written(path).matches(kWanted));
  EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty());
}

TEST_F(TagWriteTest, TwoWritesOfOneFileTakeTurns) {
  // The second write starts while the first one's copy is tagged and flushed, and is given a second
  // to get as far as its own copy. It must wait for the first instead: sharing the temporary name,
  // the first would put the second's copy in place and the second would fail.
  const auto path = make_fixture(Fixture::Mp3V24);
  AlbumTags second_tags = kWanted;
  second_tags.album = "Second Album";
  // Guards the two flags, which both threads read and change; `cv` announces each change.
  std::mutex m;
  std::condition_variable cv;
  bool second_copied = false, first_done = false;
  std::thread second;
  std::string second_error;
  // Runs inside the first write, so the second one starts while the first is still under way.
  const auto copied = [&](const fs::path&) {
    second = std::thread([&] {
      try {
        // Runs once the second write has its own copy. It reports that and then waits for the
        // first write to finish, which would bring out a clash if both used the temporary name at
        // once.
        const auto waits = [&](const fs::path&) {
          std::unique_lock lock(m);
          second_copied = true;
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(1), [&] { return first_done; });
        };
        morvel_core::tagwrite::write(path, second_tags, true, std::nullopt, {waits, {}});
      } catch (const TagWriteError& e) {
        second_error = e.what();
      }
    });
    std::unique_lock lock(m);
    // If the writes take turns, second_copied cannot become true yet and this wait runs its full
    // second. The time limit keeps the first write from waiting forever for a thread that waits
    // for it.
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return second_copied; });
  };
  // Verification is off, so the first write would not object if the copy it puts in place were the
  // second one's.
  morvel_core::tagwrite::write(path, kWanted, false, std::nullopt, {copied, {}});
  {
    const std::lock_guard lock(m);
    // Set after the first write has returned, so the second one's hook need not use up its second.
    first_done = true;
    cv.notify_all();
  }
  // After the join, second_error can be read without a lock. The second write ran last, so its
  // Album is the one expected in the file.
  second.join();
  EXPECT_EQ(second_error, "");
  EXPECT_EQ(read_written(path).album, "Second Album");
  EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty());
}

TEST_F(TagWriteTest, ACopyAlteredBeforeVerificationIsCaught) {
  const auto path = make_fixture(Fixture::Mp3V23);
  const auto before = morvel_test::read_file(path);
  try {
    // Changes the Album in the tagged copy before it is read back, as damage on the way to the
    // disk might. Only the ID3v2 tag is saved, and it stays at version 2.3.
    const auto alter = [](const fs::path& temp) {
      TagLib::MPEG::File file(temp.c_str(), false);
      file.ID3v2Tag()->setAlbum("Something else");
      file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3);
    };
    morvel_core::tagwrite::write(path, kWanted, true, std::nullopt, {alter, {}});
    ADD_FAILURE() << "the write succeeded";
  } catch (const TagWriteError& e) {
    EXPECT_EQ(e.kind(), Kind::Mismatch);
    // The error carries what was actually read back, which is the altered value.
    EXPECT_EQ(e.got()->album, "Something else");
  }
  EXPECT_EQ(morvel_test::read_file(path), before);
  EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty());
}

// Renaming the copy over a link would replace the link with a regular file and leave the target
// with its old tags. The write refuses, so both the link and its target must be unchanged.
TEST_F(TagWriteTest, ASymbolicLinkIsRefusedNotFollowed) {
  const auto target = make_fixture(Fixture::Mp3V23);
  const auto before = morvel_test::read_file(target);
  const auto link = dir_ / "link.mp3";
  fs::create_symlink(target, link);
  try {
    write(link, kWanted, true);
    ADD_FAILURE() << "the write succeeded";
  } catch (const TagWriteError& e) {
    EXPECT_EQ(e.kind(), Kind::Io);
    EXPECT_THAT(e.what(), HasSubstr("link.mp3 is a symbolic link"));
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(morvel_test::read_file(target), before);
  EXPECT_EQ(read_written(link).album, "Old Album");  // reading through a link is fine
  EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty());
}

// Covers the refusals made before anything is written: a file that differs from the recorded
// stamp, and one that its owner may not write.
TEST_F(TagWriteTest, AReadOnlyOrChangedFileIsRefusedAsItStands) {
  const auto path = make_fixture(Fixture::FlacComment);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The stamp is the size in bytes and the modification time in whole seconds.
  const Stamp recorded{static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec};
  const auto bytes = morvel_test::read_file(path);
  EXPECT_EQ(examine(path, recorded), Found::as_recorded);
  // Without a stamp there is nothing to compare, so an ordinary writable file passes.
  EXPECT_EQ(examine(path, std::nullopt), Found::as_recorded);
  EXPECT_EQ(examine(dir_ / "elsewhere.flac", recorded), Found::gone);

  // Attempts a write and returns the reason and text of the refusal. If the write goes through,
  // the pair says "written", which no caller expects.
  const auto refusal = [&](const std::optional<Stamp>& stamp) {
    try {
      write(path, kWanted, true, stamp);
    } catch (const TagWriteError& e) {
      EXPECT_EQ(e.kind(), Kind::Refused);
      return std::pair(e.refusal(), std::string(e.what()));
    }
    return std::pair(Found::as_recorded, std::string("written"));
  };
  // Another size or another second of modification: somebody else wrote the file.
  for (const Stamp other : {Stamp{recorded.size + 1, recorded.mtime}, Stamp{recorded.size, recorded.mtime - 1}}) {
    // The file itself is untouched here; the recorded stamp is shifted by one byte or one second
    // instead.
    EXPECT_EQ(examine(path, other), Found::changed);
    EXPECT_EQ(refusal(other), std::pair(Found::changed, path.string() + " changed since it was last read; it was left as it is"));
  }
  // Its owner may not write it: never replaced by a rename, whoever runs the write (root included).
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(examine(path, recorded), Found::read_only);
  EXPECT_EQ(refusal(recorded), std::pair(Found::read_only, path.string() + " is a read-only file; it was left as it is"));
  // The read-only check does not depend on a stamp being given.
  EXPECT_EQ(refusal(std::nullopt).first, Found::read_only);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode shows that the file was not replaced, which equal contents alone would not
  // prove.
  EXPECT_EQ(after.st_ino, st.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0444u);
  EXPECT_EQ(morvel_test::read_file(path), bytes);
  EXPECT_THAT(temp_files(dir_.path()), testing::IsEmpty());
}

TEST_F(TagWriteTest, ReadingFailures) {
  // The inner handler checks the kind of error and throws it on, so that EXPECT_THROW can also
  // confirm that there was one.
  EXPECT_THROW(
      {
        try {
          read_written(dir_ / "missing.ogg");  // the file is opened before the format is looked at
        } catch (const TagWriteError& e) {
          EXPECT_EQ(e.kind(), Kind::Io);
          throw;
        }
      },
      TagWriteError);
  // This file exists, so its extension decides: Unsupported, where the missing .ogg above gave Io.
  const auto ogg = dir_.write("a.ogg", "x");
  try {
    read_written(ogg);
    ADD_FAILURE();
  } catch (const TagWriteError& e) {
    EXPECT_EQ(e.kind(), Kind::Unsupported);
  }
  const auto path = make_fixture(Fixture::FlacComment);
  // read_written_as() takes the format from its argument and not from the file name. Reading the
  // same FLAC file as "mp3" must therefore fail as a parse error.
  EXPECT_EQ(morvel_core::tagwrite::read_written_as(path, "flac").comment, "old comment");
  try {
    morvel_core::tagwrite::read_written_as(path, "mp3");
    ADD_FAILURE();
  } catch (const TagWriteError& e) {
    EXPECT_EQ(e.kind(), Kind::Parse);
  }
}

}  // namespace tagwrite_test
