// Reading config.toml into its raw sections: forms, defaults and the reader's errors.

#include <gtest/gtest.h>

#include "morvel_core/config.hpp"

namespace {

using namespace morvel_core::config;

constexpr const char* k_auth = "auth = { mode = \"none\" }\n";  // keeps later bare keys at the top level

// `auth` with its `mode` is the only thing the reader insists on. The values here are the raw
// defaults, before Config::parse completes, expands or clamps them.
TEST(ConfigReader, ShortestTextTakesEveryDefault) {
  const RawConfig c = read_raw(k_auth);
  EXPECT_EQ(c.auth.mode, AuthMode::none);
  EXPECT_TRUE(c.auth.allowed_logins.empty());
  EXPECT_EQ(c.server.bind, "127.0.0.1:8686");
  EXPECT_EQ(c.tailscale.hostname, "tavernel");
  // Unset is kept apart from a number, so later code can tell that no port was chosen.
  EXPECT_FALSE(c.tailscale.https_port);
  // The reader accepts a text without folders. It is Config::parse that demands at least one
  // library folder.
  EXPECT_TRUE(c.folder.empty());
  EXPECT_EQ(c.scan.extensions, (std::vector<std::string>{"mp3", "aiff", "aif", "wav", "flac", "m4a"}));
  EXPECT_TRUE(c.scan.watch);
  // Left unset here; Config::parse later fills in the first library folder.
  EXPECT_FALSE(c.inbox.keep_to);
  EXPECT_EQ(c.inbox.batch_format, "%Y%m%d");
  EXPECT_EQ(c.inbox.transfer, Transfer::copy);
  EXPECT_TRUE(c.inbox.flatten);
  EXPECT_EQ(c.inbox.on_collision, OnCollision::suffix);
  EXPECT_EQ(c.inbox.rename_template, "");
  EXPECT_EQ(c.inbox.recent_batches, 5u);
  EXPECT_EQ(c.tagging.start_offset_percent, 30);
  EXPECT_TRUE(c.tagging.auto_advance);
  EXPECT_EQ(c.tagging.batch_order, BatchOrder::newest_first);
  EXPECT_FALSE(c.tags.album_template);
  // The three flags share one check, so a failure doesn't tell which of them is off.
  EXPECT_TRUE(c.tags.write_genre_field && c.tags.keep_original_album && c.tags.verify_after_write);
  EXPECT_EQ(c.delete_.mode, DeleteMode::folder);
  // No path is made up at this stage; Config::parse fills in the delete folder.
  EXPECT_FALSE(c.delete_.folder);
  EXPECT_EQ(c.delete_.undo_seconds, 10u);
  EXPECT_EQ(c.stream.transcode_extensions, (std::vector<std::string>{"aiff", "aif"}));
  EXPECT_EQ(c.stream.transcode_codec, Codec::mp3);
  EXPECT_EQ(c.stream.transcode_bitrate_kbps, 320u);
  // The "~" is still in place, because the reader doesn't expand paths.
  EXPECT_EQ(c.stream.cache_dir, "~/.cache/tavernel/transcode");
  EXPECT_EQ(c.stream.cache_max_gb, 10.0);
  EXPECT_EQ(c.rekordbox.xml_path, "~/Music/tavernel/rekordbox.xml");
  EXPECT_TRUE(c.rekordbox.auto_export && c.rekordbox.colour_by_energy && c.rekordbox.playlist_per_batch);
  EXPECT_EQ(c.rekordbox.debounce_seconds, 15u);
}

TEST(ConfigReader, AcceptedForms) {
  // Stray top-level keys and tables, wrong-case or plural section names: ignored.
  RawConfig c = read_raw("stray = \"x\"\n" + std::string(k_auth) +
                         "[Server]\nbind = 1\n[[folders]]\nname = \"x\"\n[inbox]\nwhatever = { a = 1 }\n"
                         "transfer = \"move\"\n[tagging]\nfoo = [1]\n[stream]\n[tailscale]\nhttps_port = 65535\n");
  // Section names are case-sensitive, so the integer given as bind under "[Server]" is never
  // looked at and raises no type error.
  EXPECT_EQ(c.server.bind, "127.0.0.1:8686");
  EXPECT_TRUE(c.folder.empty());
  // The unknown key before it in the same section doesn't stop this one from being read. Other
  // sections are stricter: an unknown key in server, folder, tags or rekordbox is an error.
  EXPECT_EQ(c.inbox.transfer, Transfer::move);
  EXPECT_EQ(c.inbox.batch_format, "%Y%m%d");
  // 65535 is the largest value that fits the u16 field; the error table has 70000 as one that
  // doesn't.
  EXPECT_EQ(c.tailscale.https_port, 65535);

  // Records given as arrays are read by position; enumerations as one-key inline tables.
  c = read_raw("server = [\"127.0.0.2:1\"]\nauth = [\"none\"]\ninbox = [\"Lib\"]\ndelete = [\"trash\", \"/d\"]\n"
               "[stream]\ntranscode_codec = { aac = {} }\ncache_max_gb = 5\n");
  EXPECT_EQ(c.server.bind, "127.0.0.2:1");
  // The array leaves out the second element, allowed_logins, which takes its default. An empty
  // array fails, because mode has none.
  EXPECT_EQ(c.auth.mode, AuthMode::none);
  // keep_to is the first field of the section, so a single element sets it and the other six keep
  // their defaults.
  EXPECT_EQ(c.inbox.keep_to, "Lib");
  EXPECT_EQ(c.inbox.batch_format, "%Y%m%d");
  EXPECT_EQ(c.delete_.mode, DeleteMode::trash);
  // The second position, folder, has to be present in the array form: [\"trash\"] alone is refused
  // with "invalid length 1". The third, undo_seconds, may be left out.
  EXPECT_EQ(c.delete_.folder, "/d");
  EXPECT_EQ(c.delete_.undo_seconds, 10u);
  // The inner table must be empty, since the variant carries no data; the error table shows `{
  // none = 1 }` being refused.
  EXPECT_EQ(c.stream.transcode_codec, Codec::aac);
  // The text has the integer 5, which is accepted for a floating point field. The reverse isn't:
  // 30.0 is refused for an integer field.
  EXPECT_EQ(c.stream.cache_max_gb, 5.0);

  // [[folder]] tables and an inline array of inline tables read alike; texts stay as written.
  const auto tables = read_raw(std::string(k_auth) +
                               "[[folder]]\nname = \" A \"\nrole = \"library\"\npath = \"~/m\"\nignore = [\"x\", \"x\"]\n"
                               "settle_seconds = 0\n[inbox]\nkeep_to = \"\"\n");
  // This text describes the same settings as the one above, so both results go through one set of
  // checks.
  const auto inline_form = read_raw(std::string(k_auth) +
                                    "folder = [{ name = \" A \", role = \"library\", path = \"~/m\", ignore = [\"x\", \"x\"], "
                                    "settle_seconds = 0 }]\ninbox = { keep_to = \"\" }\n");
  for (const auto* r : {&tables, &inline_form}) {
    // Fatal, because the checks below read folder[0].
    ASSERT_EQ(r->folder.size(), 1u);
    EXPECT_EQ(r->folder[0].name, " A ");
    EXPECT_EQ(r->folder[0].role, Role::library);
    EXPECT_EQ(r->folder[0].path, "~/m");
    // Repeated entries are kept, in their order.
    EXPECT_EQ(r->folder[0].ignore, (std::vector<std::string>{"x", "x"}));
    // An explicit zero stays zero and isn't taken for a missing value.
    EXPECT_EQ(r->folder[0].settle_seconds, 0u);
    // The empty text counts as given: an unset optional would not compare equal to "".
    EXPECT_EQ(r->inbox.keep_to, "");
  }
}

TEST(ConfigReader, Errors) {
  // A complete, valid library table. It ends without a new header, so a key appended to it still
  // belongs to folder[0], as in the case with settle_seconds = -5.
  const std::string folder = "[[folder]]\nname = \"L\"\nrole = \"library\"\npath = \"/m\"\n";
  // Each case has the text, the exact message and the path of the key at fault. The path is empty
  // when the top level lacks a field, and list entries show their index, as in "folder[1].role".
  // Where a text has two mistakes, the expected one shows which is met first: with both
  // inbox.flatten and delete.mode wrong, delete.mode is reported although it stands later in the
  // text.
  const struct {
    std::string text;
    std::string message;
    std::string key;
  } cases[] = {
      {"", "missing field `auth`", ""},
      {"[auth]\n", "missing field `mode`", "auth"},
      {"auth = []\n", "invalid length 0, expected struct AuthConfig with 2 elements", "auth"},
      {"auth = \"none\"\n", "invalid type: string \"none\", expected struct AuthConfig", "auth"},
      {"[auth]\nmode = \"None\"\n", "unknown variant `None`, expected `tailscale` or `none`", "auth.mode"},
      {"[auth]\nmode = true\n", "wanted string or table", "auth.mode"},
      {"[auth]\nmode = { none = 1 }\n", "invalid type: integer `1`, expected unit variant `none`", "auth.mode"},
      {"[auth]\nmode = \"none\"\nallowed_logins = \"a@b\"\n", "invalid type: string \"a@b\", expected a sequence",
       "auth.allowed_logins"},
      {"[auth]\nmode = \"none\"\nallowed_logins = [\"a\", 2]\n", "invalid type: integer `2`, expected a string",
       "auth.allowed_logins[1]"},
      {std::string(k_auth) + "[server]\nport = 1\n", "unknown field `port`, expected `bind`", "server.port"},
      {std::string(k_auth) + "[tailscale]\nhttps_port = 70000\n", "invalid value: integer `70000`, expected u16",
       "tailscale.https_port"},
      {std::string(k_auth) + "[tailscale]\nhttps_port = -1\n", "invalid value: integer `-1`, expected u16",
       "tailscale.https_port"},
      {std::string(k_auth) + "[tailscale]\nhttps_port = \"443\"\n", "invalid type: string \"443\", expected u16",
       "tailscale.https_port"},
      {std::string(k_auth) + "[tailscale]\nhostname = 1\nhttps_port = 70000\n",
       "invalid type: integer `1`, expected a string", "tailscale.hostname"},
      {std::string(k_auth) + "[folder]\nname = \"x\"\n", "invalid type: map, expected a sequence", "folder"},
      {std::string(k_auth) + "[[folder]]\nnmae = \"x\"\nrole = \"inbox\"\n",
       "unknown field `nmae`, expected one of `name`, `role`, `path`, `ignore`, `settle_seconds`", "folder[0].nmae"},
      {std::string(k_auth) + "[[folder]]\nrole = \"inbox\"\n", "missing field `name`", "folder[0]"},
      {std::string(k_auth) + folder + "[[folder]]\nname = \"I\"\nrole = \"Inbox\"\npath = \"/i\"\n",
       "unknown variant `Inbox`, expected `inbox` or `library`", "folder[1].role"},
      {std::string(k_auth) + folder + "settle_seconds = -5\n", "invalid value: integer `-5`, expected u64",
       "folder[0].settle_seconds"},
      {"[scan]\nwatch = 1\n[auth]\nmode = 1\n", "wanted string or table", "auth.mode"},  // auth is read first
      {std::string(k_auth) + "[inbox]\ntransfer = \"Copy\"\n", "unknown variant `Copy`, expected `copy` or `move`",
       "inbox.transfer"},
      {std::string(k_auth) + "[inbox]\nflatten = 1\n", "invalid type: integer `1`, expected a boolean", "inbox.flatten"},
      {std::string(k_auth) + "[inbox]\nflatten = \"true\"\n", "invalid type: string \"true\", expected a boolean",
       "inbox.flatten"},
      {std::string(k_auth) + "inbox = \"x\"\n", "invalid type: string \"x\", expected struct InboxConfig", "inbox"},
      {std::string(k_auth) + "inbox = []\n", "invalid length 0, expected struct InboxConfig with 7 elements", "inbox"},
      {std::string(k_auth) + "delete = [\"trash\"]\n", "invalid length 1, expected struct RawDelete with 3 elements",
       "delete"},
      {std::string(k_auth) + "[delete]\nmode = 1\n", "wanted string or table", "delete.mode"},
      {std::string(k_auth) + "[delete]\nundo_seconds = -1\n", "invalid value: integer `-1`, expected u64",
       "delete.undo_seconds"},
      {std::string(k_auth) + "[tagging]\nstart_offset_percent = 300\n", "invalid value: integer `300`, expected u8",
       "tagging.start_offset_percent"},
      {std::string(k_auth) + "[tagging]\nstart_offset_percent = 30.0\n",
       "invalid type: floating point `30.0`, expected u8", "tagging.start_offset_percent"},
      {std::string(k_auth) + "[tags]\nalbum = \"x\"\n",
       "unknown field `album`, expected one of `album_template`, `write_genre_field`, `keep_original_album`, "
       "`verify_after_write`",
       "tags.album"},
      {std::string(k_auth) + "[stream]\ncache_max_gb = \"5\"\ntranscode_codec = \"ogg\"\n",
       "invalid type: string \"5\", expected f64", "stream.cache_max_gb"},
      {std::string(k_auth) + "[stream]\ntranscode_extensions = \"aiff\"\n",
       "invalid type: string \"aiff\", expected a sequence", "stream.transcode_extensions"},
      {std::string(k_auth) + "[rekordbox]\nxml = \"x\"\n",
       "unknown field `xml`, expected one of `xml_path`, `auto_export`, `debounce_seconds`, `colour_by_energy`, "
       "`playlist_per_batch`",
       "rekordbox.xml"},
      {std::string(k_auth) + "[inbox]\nflatten = 1\n[delete]\nmode = 1\n", "wanted string or table", "delete.mode"},
      {std::string(k_auth) + "scan = 1979-05-27\n", "invalid type: datetime, expected struct ScanConfig", "scan"},
  };
  for (const auto& c : cases) {
    try {
      read_raw(c.text);
      // Not fatal, so the remaining cases still run when one text is accepted by mistake.
      ADD_FAILURE() << "read without error:\n" << c.text;
    } catch (const ReaderError& e) {
      // what() has the bare message. The position and key path are kept apart and joined only by
      // describe().
      EXPECT_EQ(e.what(), c.message) << c.text;
      EXPECT_EQ(e.key_path(), c.key) << c.text;
      // Lines count from 1, so even the empty text must report a line.
      EXPECT_GT(e.line(), 0u) << c.text;
    }
  }
}

TEST(ConfigReader, ErrorsCarryTheirPosition) {
  try {
    read_raw("[auth]\nmode = \"none\"\n\n[server]\nbind = 8686\n");
    FAIL();
  } catch (const ReaderError& e) {
    EXPECT_EQ(e.line(), 5u);
    // Columns count from 1 and point at the value, not the key: "bind = " takes seven characters,
    // so 8686 starts at column 8.
    EXPECT_EQ(e.column(), 8u);
    EXPECT_EQ(e.describe(), "TOML parse error at line 5, column 8 in `server.bind`: invalid type: integer `8686`, expected a string");
  }
  // These fail as TOML itself: an unclosed table header, a key given twice, a byte that isn't
  // valid UTF-8 and a table defined twice.
  for (const char* broken : {"[auth\nmode = 1", "a = 1\na = 2\n", "x = \"\xff\"\n", "[auth]\nmode = \"none\"\n[auth]\n"}) {
    try {
      read_raw(broken);
      ADD_FAILURE() << broken;
    } catch (const ReaderError& e) {
      EXPECT_GT(e.line(), 0u) << broken;
      // The fault lies in the syntax rather than in the value of a setting, so there is no key to
      // name.
      EXPECT_TRUE(e.key_path().empty());
      // The description must still give the position when it has no key path to show.
      EXPECT_NE(e.describe().find("TOML parse error at line"), std::string::npos);
    }
  }
}

}  // namespace
