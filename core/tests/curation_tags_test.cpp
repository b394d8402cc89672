// The Album, Genre and Comment a kept track should carry, tag-write records and the tag queue.

#include <gtest/gtest.h>

#include <algorithm>

#include "morvel_core/config.hpp"
#include "morvel_core/curation/owed.hpp"
#include "morvel_core/curation/tag_support.hpp"
#include "support/track_rows.hpp"

namespace curation_tags_test {

namespace curation = morvel_core::curation;
using morvel_core::db::Track;
using morvel_test::column;
using morvel_test::count;
using morvel_test::insert;

const auto k_tax = morvel_core::taxonomy::Taxonomy::build("", "/cfg/taxonomy.toml");

morvel_core::config::Config config(bool genre_field) {
  return morvel_core::config::Config::parse(
      std::string("auth = { mode = \"none\" }\n[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = \"/m/L\"\n") +
          "[tags]\nwrite_genre_field = " + (genre_field ? "true" : "false") + "\n",
      "/cfg/config.toml", "/home/dj");
}

Track kept(std::optional<std::string> code, int energy = 0) {
  Track t;
  t.id = "t";
  t.role = "library";
  t.genre_code = std::move(code);
  t.energy = energy;
  return t;
}

TEST(AlbumTags, TheTaxonomysAlbumTagAndTheGenresOwnName) {
  const auto with_genre = config(true);
  const auto tags = curation::album_tags_for(kept("DNB.LIQ", 4), *k_tax, with_genre);
  EXPECT_EQ(tags.album, "09 DNB.LIQ E4 Drum & Bass (Liquid)");
  EXPECT_EQ(tags.genre, "Drum & Bass");
  EXPECT_EQ(tags.comment, std::nullopt);
  EXPECT_EQ(curation::album_tags_for(kept("DNB", 0), *k_tax, config(false)),
            (morvel_core::tagwrite::AlbumTags{"09 DNB Drum & Bass", std::nullopt, std::nullopt}));
  EXPECT_FALSE(curation::keeps_album(kept("DNB.LIQ", 4), *k_tax));

  // Every code and energy of the taxonomy gives the text the taxonomy renders, which reads back
  // as the same code and energy: what the file gets is what a later scan understands.
  for (const auto& g : k_tax->genres()) {
    std::vector<std::string> codes{g.code};
    for (const auto& s : g.styles) codes.push_back(g.code + "." + s.code);
    for (const auto& code : codes)
      for (int energy = 0; energy <= 5; ++energy) {
        const auto album = curation::album_tags_for(kept(code, energy), *k_tax, with_genre).album;
        ASSERT_TRUE(album) << code;
        EXPECT_EQ(album, k_tax->album(code, energy));
        EXPECT_EQ(k_tax->read_album(*album), morvel_core::taxonomy::AlbumRead::known(code, {}, energy)) << *album;
      }
  }
}

TEST(AlbumTags, WithoutABuildableTagTheFilesOwnAlbumStays) {
  const auto c = config(true);
  struct Case {
    std::optional<std::string> code, foreign, original, album;
    bool keeps;
  } cases[] = {
      // A code the taxonomy no longer knows, or a style it doesn't have: no Album can be built.
      {"ZZZ", std::nullopt, "Release", std::nullopt, true},
      {"ZZZ", "12 ZZZ Zed", "Release", "12 ZZZ Zed", true},
      {"DNB.ZZZ", std::nullopt, std::nullopt, std::nullopt, true},
      // No genre: the foreign tag, else the first-seen Album text.
      {std::nullopt, "12 ZZZ Zed", "Release", "12 ZZZ Zed", true},
      {std::nullopt, std::nullopt, "Release", "Release", false},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& k : cases) {
    auto t = kept(k.code, 2);
    t.foreign_tag = k.foreign;
    t.original_album = k.original;
    const auto tags = curation::album_tags_for(t, *k_tax, c);
    EXPECT_EQ(tags.album, k.album) << k.code.value_or("-");
    EXPECT_EQ(tags.genre, std::nullopt) << k.code.value_or("-");
    EXPECT_EQ(curation::keeps_album(t, *k_tax), k.keeps) << k.code.value_or("-");
  }
}

TEST(CommentTag, LabelsFirstThenTheFilesOwnText) {
  const struct {
    std::vector<std::string> labels;
    std::optional<std::string> original, current;
    std::vector<std::string> further;
    std::optional<std::string> want;
  } cases[] = {
      {{"vocal"}, "Great tune", "Great tune #vocal", {}, "#vocal"},
      {{"vocal"}, "Great tune", "Great tune!! #vocal", {}, "#vocal Great tune!!"},
      {{"edit", "vocal"}, std::nullopt, "  Great \t tune ", {}, "#vocal #edit Great tune"},
      {{"vocal"}, std::nullopt, std::nullopt, {}, "#vocal"},
      // The last label went: the rest, else the first-seen comment, else the empty text.
      {{}, "Great tune", "#vocal Great tune!!", {}, "Great tune!!"},
      {{}, "Great tune", "#vocal", {}, "Great tune"},
      {{}, std::nullopt, "#VOCAL", {}, ""},
      // A renamed label's old word is taken out as well.
      {{"remix"}, std::nullopt, "#mix nice", {"mix"}, "nice"},
      {{}, std::nullopt, "#mix nice", {"mix"}, "nice"},
      // Nothing to do with labels: the Comment is left alone.
      {{}, "Great tune", "Great tune #mix", {}, std::nullopt},
      {{}, std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = kept("DNB");
    t.labels = c.labels;
    EXPECT_EQ(curation::comment_for(t, *k_tax, c.original, c.current, c.further), c.want) << c.current.value_or("-");
  }
}

TEST(TagWrites, EveryAttemptIsRecordedAndOnlySuccessStampsTheTrack) {
  auto c = morvel_test::memory_db();
  insert(c, morvel_test::track("t", "/m/L/t.mp3"));
  curation::record_tag_write(c, "t", "couldn't write the tags: boom", morvel_core::db::FileStamp{1, 2}, 500);
  EXPECT_EQ(column(c, "t", "tags_written_at"), "");
  EXPECT_EQ(column(c, "t", "size"), "100");
  curation::record_tag_write(c, "t", std::nullopt, morvel_core::db::FileStamp{4096, 1700000000}, 600);
  EXPECT_EQ(column(c, "t", "tags_written_at"), "600");
  EXPECT_EQ(column(c, "t", "size"), "4096");
  EXPECT_EQ(column(c, "t", "mtime"), "1700000000");
  curation::record_tag_write(c, "t", std::nullopt, std::nullopt, 700);
  EXPECT_EQ(column(c, "t", "tags_written_at"), "600");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tag_writes WHERE track_id = 't'"), 3);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tag_writes WHERE written_at IS NULL AND error LIKE 'couldn%' "
                     "AND requested_at = 500"),
            1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tag_writes WHERE written_at = requested_at AND error IS NULL"), 2);
}

TEST(TagWrites, AnOwedWriteKnowsTheFileAsItsRequestSawItAndAsTheWriterLeftIt) {
  auto c = morvel_test::memory_db();
  insert(c, morvel_test::track("t", "/m/L/t.mp3"));  // size 100, mtime 50
  using Seen = std::pair<std::int64_t, std::int64_t>;
  const auto seen = [&] {
    const auto owed = curation::owed_tag_write(c, "t");
    return owed && owed->seen ? Seen(owed->seen->size, owed->seen->mtime) : Seen(-1, -1);
  };
  curation::owe_tag_writes(c, {"t"}, {});
  EXPECT_EQ(seen(), Seen(100, 50));
  // A scan read a change since: the owed write still knows the file as its request saw it ...
  c.exec("UPDATE tracks SET size = 200, mtime = 60 WHERE id = 't'");
  EXPECT_EQ(seen(), Seen(100, 50));
  // ... and a later request knows it as it is now.
  curation::owe_tag_writes(c, {"t"}, {});
  EXPECT_EQ(seen(), Seen(200, 60));
  // A write of its own is no change: a request that came during it knows the file as written. A
  // failed one changes nothing.
  curation::record_tag_write(c, "t", "boom", morvel_core::db::FileStamp{1, 1}, 700);
  EXPECT_EQ(seen(), Seen(200, 60));
  curation::record_tag_write(c, "t", std::nullopt, morvel_core::db::FileStamp{300, 70}, 800);
  EXPECT_EQ(seen(), Seen(300, 70));
}

TEST(TagQueue, UntaggedLibraryTracksNewestBatchFirst) {
  auto c = morvel_test::memory_db();
  const auto add = [&](std::string id, std::optional<std::string> batch, std::string rel, std::string role = "library",
                       std::string state = "ok", std::optional<std::string> code = std::nullopt, int energy = 0,
                       bool to_confirm = false) {
    auto r = morvel_test::track(id, "/m/L/" + id + ".mp3", role, state);
    r.batch = std::move(batch);
    r.rel_path = std::move(rel);
    r.genre_code = std::move(code);
    r.energy = energy;
    r.to_confirm = to_confirm;
    insert(c, r);
  };
  add("old-b", "20261018", "20261018/b.mp3");
  add("new-b", "20261019", "20261019/b.mp3");
  add("new-a", "20261019", "20261019/a.mp3", "library", "ok", "DNB");  // genre but no energy
  add("loose", std::nullopt, "x.mp3");
  add("confirm", "20261018", "20261018/a.mp3", "library", "ok", "DNB", 3, true);
  add("tagged", "20261019", "20261019/c.mp3", "library", "ok", "DNB", 3);
  add("missing", "20261019", "20261019/d.mp3", "library", "missing");
  add("pending", "20261019", "20261019/e.mp3", "library", "pending_delete");
  add("inbox", std::nullopt, "R/1.mp3", "inbox");
  const auto ids = [&](const std::optional<std::string>& batch) {
    std::vector<std::string> out;
    for (const auto& t : curation::tag_queue(c, batch)) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"new-a", "new-b", "confirm", "old-b", "loose"}));
  EXPECT_EQ(ids("20261018"), (std::vector<std::string>{"confirm", "old-b"}));
  EXPECT_EQ(ids(""), std::vector<std::string>{"loose"});
  EXPECT_EQ(ids("2026101%"), std::vector<std::string>{});
}

}  // namespace curation_tags_test
