/*
 * Follows the settings window's draft from load through edits to save, using a saver that answers
 * from memory. A draft is compared with its baseline by fingerprint. On save it reads the file
 * again, merges its edits into what it finds or refuses, sends a SettingsUpdate and asks for a
 * restart. It then reloads from what the restart read or, without that, from what was saved. The
 * tests near the end derive the save bar from a draft and a server state, and check how home paths
 * are shortened and expanded.
 */
#include "tavernel_core/settings_draft.hpp"

#include <gtest/gtest.h>

#include <QFile>

#include "support/qt_print.hpp"
#include "tavernel_core/home_path.hpp"
#include "tavernel_core/settings_merge.hpp"
#include "tavernel_core/settings_window_model.hpp"

using namespace tavernel;

namespace {

// The 30 is the settle time, which later tests look for again in the loaded draft and in the
// update it sends.
FolderInfo folder(const char* name, const char* role, const char* path) {
  return {QString::fromUtf8(name), QString::fromUtf8(role), QString::fromUtf8(path), true, 30};
}

// Tests address these folders by position: index 0 is the inbox and index 1 the library that
// keep-to names. Changing the order breaks them.
ConfigSettings twoFolders() {
  ConfigSettings s;
  s.exists = true;
  s.bind = QStringLiteral("127.0.0.1:8686");
  s.folders = {folder("Inbox", "inbox", "~/Music/inbox"), folder("Library", "library", "~/Music/library")};
  s.keepTo = QStringLiteral("Library");
  return s;
}

// Answers reads, saves and restarts as told, recording what it was sent.
class FakeSaver : public SettingsSaver {
 public:
  ConfigSettings file = twoFolders();  // what `settings get` reads; a save that succeeds changes it
  // While this is set, reads fail and the file above isn't handed out, so a save has nothing to
  // merge with.
  std::optional<CLIError> readError;
  std::optional<CLIError> saveError;
  std::optional<ConfigSettings> restartReads;  // none: the restart couldn't read the settings
  // Holds the updates that reached save, including ones answered with an error. An unchanged size
  // therefore shows that the draft gave up before sending.
  std::vector<SettingsUpdate> sent;
  int restarts = 0;
  // The callback runs before read returns, as in save and restart, so a whole save is over when
  // d.save comes back and a test can check its result on the next line.
  void read(std::function<void(std::variant<ConfigSettings, CLIError>)> done) override {
    if (readError) return done(*readError);
    done(file);
  }
  void save(const SettingsUpdate& update, std::function<void(std::optional<CLIError>)> done) override {
    sent.push_back(update);
    // The file changes before the callback runs, so whatever the draft does next already sees the
    // saved state.
    if (!saveError) file = savedSettings(file, update);
    done(saveError);
  }
  // Answers with restartReads, not with file. A test that wants the draft to load something from
  // the restart has to set that field itself.
  void restart(std::function<void(std::optional<ConfigSettings>)> done) override {
    ++restarts;
    done(restartReads);
  }
};

}  // namespace

TEST(SettingsDraft, FingerprintOfDrafts) {
  SettingsDraft empty;
  // The two # signs separate folders, keep-to name and logins, so an empty draft is just the
  // separators.
  EXPECT_EQ(empty.fingerprint(), QStringLiteral("##"));
  EXPECT_TRUE(empty.changed());  // never loaded: the baseline is empty text

  SettingsDraft d;
  d.load(twoFolders());
  // A folder is written as name|role|path and joined to the next by a semicolon. The settle time
  // isn't part of the text, so a difference there alone wouldn't count as a change.
  EXPECT_EQ(d.fingerprint(), QStringLiteral("Inbox|inbox|~/Music/inbox;Library|library|~/Music/library#Library#"));
  EXPECT_FALSE(d.changed());

  // Blank lines, spaces and commas against line breaks are no change; a login is.
  const struct {
    const char* logins;
    const char* part;
  } cases[] = {
      {"", ""},
      {"one\n two\n\nthree,", "one,two,three"},
      {"one, two ,\tthree\t", "one,two,three"},
      {" , \n,", ""},
      {"a@x\na@x\nB@x", "a@x,a@x,B@x"},  // duplicates and letter case stay
  };
  for (const auto& c : cases) {
    d.setLogins(QString::fromUtf8(c.logins));
    // Logins come last in the fingerprint, so the end of the text, from its # on, is enough to
    // check them.
    EXPECT_TRUE(d.fingerprint().endsWith(QLatin1Char('#') + QString::fromUtf8(c.part))) << c.logins;
    // The draft was loaded without logins, so it counts as changed just when some login is left
    // after trimming: " , \n," leaves none.
    EXPECT_EQ(d.changed(), *c.part != '\0') << c.logins;
  }
  EXPECT_EQ(d.loginList(), (QStringList{QStringLiteral("a@x"), QStringLiteral("a@x"), QStringLiteral("B@x")}));
}

TEST(SettingsDraft, LoadMatchesKeepToByNameAndLibraryRole) {
  const struct {
    const char* keepTo;  // nullptr: none
    bool found;
  } cases[] = {{"Library", true}, {"Inbox", false}, {"library", false}, {nullptr, false}, {"Gone", false}};
  // Keep-to has to match a library's name exactly: "Inbox" exists but has the wrong role, and
  // "library" differs in case. In these cases the draft has no keep-to folder instead of a wrong
  // one.
  for (const auto& c : cases) {
    ConfigSettings s = twoFolders();
    s.keepTo = c.keepTo ? std::optional(QString::fromUtf8(c.keepTo)) : std::nullopt;
    s.allowedLogins = {QStringLiteral("a@x"), QStringLiteral("b@x")};
    SettingsDraft d;
    d.load(s);
    EXPECT_EQ(d.keepTo().has_value(), c.found) << (c.keepTo ? c.keepTo : "none");
    if (c.found) {
      // The draft holds keep-to as a folder's id, not its name, which is why renaming the folder
      // doesn't lose it.
      EXPECT_EQ(*d.keepTo(), d.folders()[1].id);
    }
    EXPECT_EQ(d.logins(), QStringLiteral("a@x\nb@x"));
    // A loaded folder remembers the name it has in the file, so that a later rename can still be
    // matched to it.
    EXPECT_EQ(d.folders()[0].originalName, QStringLiteral("Inbox"));
    EXPECT_EQ(d.folders()[0].settleSeconds, 30);
    EXPECT_NE(d.folders()[0].id, d.folders()[1].id);
  }
}

// A reload keeps the ids of folders that show as before; a changed or new one gets a fresh id and
// two equal entries never share one.
TEST(SettingsDraft, ReloadKeepsTheIdsOfUnchangedFolders) {
  SettingsDraft d;
  d.load(twoFolders());
  const QUuid inbox = d.folders()[0].id;
  const QUuid library = d.folders()[1].id;
  d.load(twoFolders());
  EXPECT_EQ(d.folders()[0].id, inbox);
  EXPECT_EQ(d.folders()[1].id, library);
  EXPECT_EQ(d.keepTo(), library);

  ConfigSettings changed = twoFolders();
  changed.folders[1].path = QStringLiteral("~/Elsewhere");
  // The list is now Inbox, Inbox, Library. The old id goes to the first Inbox, the second needs a
  // fresh one, and the library gets a fresh one because its path differs.
  changed.folders.prepend(folder("Inbox", "inbox", "~/Music/inbox"));  // a second, equal entry
  d.load(changed);
  ASSERT_EQ(d.folders().size(), 3);
  EXPECT_EQ(d.folders()[0].id, inbox);
  EXPECT_NE(d.folders()[1].id, inbox);
  EXPECT_NE(d.folders()[2].id, library);
  // Loading also moves the baseline, so what came from the file isn't taken for the user's edit.
  EXPECT_FALSE(d.changed());
}

TEST(SettingsDraft, AddNamesFoldersAndSetsTheFirstKeepTo) {
  SettingsDraft d;
  const struct {
    const char* role;
    const char* path;
    const char* name;
  } steps[] = {
      {"inbox", "/m/Downloads", "Inbox"},        // the base name is free
      {"inbox", "/m/Bandcamp/", "Bandcamp"},     // taken: the path's last component
      {"inbox", "/n/Bandcamp", "Inbox 2"},       // that too: the counter, on the base name
      {"inbox", "/o/Inbox 2", "Inbox 3"},
      {"library", "/m/Library", "Library"},
      {"library", "/x/Library", "Library 2"},
      {"library", "/", "Library 3"},             // no last component
      {"other", "/m/inbox", "inbox"},            // any role but "inbox" is named like a library; case counts
  };
  // Order matters, since a name depends on those already taken. For the fourth folder both "Inbox"
  // and its last component "Inbox 2" are in use by then, so the counter goes on to "Inbox 3".
  for (const auto& s : steps) d.add(QString::fromUtf8(s.role), QString::fromUtf8(s.path));
  ASSERT_EQ(d.folders().size(), std::size(steps));
  for (qsizetype i = 0; i < d.folders().size(); ++i) {
    EXPECT_EQ(d.folders()[i].name, QString::fromUtf8(steps[i].name));
    // Without an original name a folder counts as new, and without a settle time the choice is
    // left open.
    EXPECT_FALSE(d.folders()[i].originalName);
    EXPECT_FALSE(d.folders()[i].settleSeconds);
  }
  // The first library became the keep-to folder; later ones didn't move it.
  EXPECT_EQ(d.keepTo(), d.folders()[4].id);
  // Indexes 4, 5 and 6. The folder with role "other" is named by the library rule but isn't
  // counted as a library.
  EXPECT_EQ(d.libraries().size(), 3);
}

TEST(SettingsDraft, SaveRepairsKeepToAndSendsNames) {
  const struct {
    const char* what;
    std::function<void(SettingsDraft&)> edit;
    // When the chosen folder is no longer a library, the save falls back to one that is left, or
    // sends no name if there is none. A rename needs no repair, since the new name is looked up at
    // save time.
    std::optional<QString> keepTo;  // the name sent
  } cases[] = {
      {"unchanged", [](SettingsDraft&) {}, QStringLiteral("Library")},
      {"keep-to removed", [](SettingsDraft& d) { d.remove(d.folders()[1].id); }, QStringLiteral("Lib B")},
      {"no library left",
       [](SettingsDraft& d) {
         // Removed from the back, because taking out index 1 first would shift "Lib B" into its
         // place and leave no index 2.
         d.remove(d.folders()[2].id);
         d.remove(d.folders()[1].id);
       },
       std::nullopt},
      {"keep-to turned inbox", [](SettingsDraft& d) { d.setRole(d.folders()[1].id, QStringLiteral("inbox")); },
       QStringLiteral("Lib B")},
      {"keep-to renamed", [](SettingsDraft& d) { d.setName(d.folders()[1].id, QStringLiteral("Crates")); },
       QStringLiteral("Crates")},
  };
  for (const auto& c : cases) {
    ConfigSettings s = twoFolders();
    // A second library at index 2 gives the repair something to fall back to.
    s.folders.push_back(folder("Lib B", "library", "/b"));
    SettingsDraft d;
    d.load(s);
    c.edit(d);
    if (std::string(c.what) == "keep-to turned inbox") {
      EXPECT_TRUE(d.fingerprint().contains(QStringLiteral("#Library#")));  // still named until the save
    }
    FakeSaver saver;
    // The file equals what the draft was loaded from, so the merge finds no outside change and
    // sends the draft as it stands.
    saver.file = s;
    saver.restartReads = s;
    bool result = false;
    d.save(saver, [&](bool ok) { result = ok; });
    ASSERT_EQ(saver.sent.size(), 1u) << c.what;
    EXPECT_EQ(saver.sent[0].keepTo, c.keepTo) << c.what;
    // The draft doesn't edit the server's address, so the update leaves it absent.
    EXPECT_FALSE(saver.sent[0].bind);
    EXPECT_TRUE(result);
    EXPECT_EQ(saver.restarts, 1);
  }
}

TEST(SettingsDraft, RenamedFolderSendsItsOldNameAndAddedOnesNone) {
  SettingsDraft d;
  d.load(twoFolders());
  d.setName(d.folders()[0].id, QStringLiteral("Downloads"));
  // The rename above freed the name "Inbox", so the new folder can take it. The original names are
  // what tells the two apart in the update.
  d.add(QStringLiteral("inbox"), QStringLiteral("~/Soulseek"));
  d.setLogins(QStringLiteral("dj@x\n dj@x "));
  const SettingsUpdate u = d.update();
  ASSERT_EQ(u.folders.size(), 3);
  EXPECT_EQ(u.folders[0].originalName, QStringLiteral("Inbox"));
  EXPECT_EQ(u.folders[0].name, QStringLiteral("Downloads"));
  EXPECT_EQ(u.folders[0].settleSeconds, 30);
  EXPECT_FALSE(u.folders[2].originalName);
  EXPECT_EQ(u.folders[2].name, QStringLiteral("Inbox"));
  EXPECT_EQ(u.folders[2].path, QStringLiteral("~/Soulseek"));
  // Spaces and line breaks are stripped, but duplicates pass through.
  EXPECT_EQ(u.allowedLogins, (QStringList{QStringLiteral("dj@x"), QStringLiteral("dj@x")}));  // sent twice
}

TEST(SettingsDraft, ErrorPlacement) {
  const struct {
    const char* key;  // nullptr: no key
    const char* where;
  } cases[] = {
      {"folder.name", "list"}, {"folder.path", "list"}, {"folder", "list"}, {"folder[2].path", "list"},
      {"inbox.keep_to", "picker"}, {"inbox.batch_format", "picker"}, {"auth.allowed_logins", "logins"},
      {"server.bind", "bar"}, {"rekordbox.xml_path", "bar"}, {nullptr, "bar"}, {"Folder.path", "bar"},
  };
  for (const auto& c : cases) {
    ConfigSettings s = twoFolders();
    // The key decides where a message appears, and what no prefix claims goes to the bar, so an
    // error with an unknown key or none is still shown.
    s.error = CLIError{c.key ? std::optional(QString::fromUtf8(c.key)) : std::nullopt, QStringLiteral("bad")};
    SettingsDraft d;
    d.load(s);  // a loaded document's error shows at once
    // Asks for one prefix at a time, so the comparisons below also prove that an error shows in a
    // single place. "folder[2].path" belongs to the list because the index follows the whole word,
    // while "Folder.path" fails on its capital F.
    const auto at = [&](const char* prefix) { return d.errorFor({QString::fromUtf8(prefix)}).has_value(); };
    const std::string where = c.where;
    EXPECT_EQ(at("folder"), where == "list") << (c.key ? c.key : "none");
    EXPECT_EQ(at("inbox"), where == "picker") << (c.key ? c.key : "none");
    EXPECT_EQ(at("auth"), where == "logins") << (c.key ? c.key : "none");
    const SaveBarModel bar = saveBarModel(d, State::Kind::running);
    EXPECT_EQ(bar.message == SaveBarModel::Message::error, where == "bar") << (c.key ? c.key : "none");
  }
  SettingsDraft none;
  // Without an error there is nothing to show, even when asked for the whole set of tab prefixes.
  EXPECT_FALSE(none.errorFor(SettingsDraft::tabPrefixes()));
}

TEST(SettingsDraft, FailedSaveKeepsEditsBaselineAndShowsTheError) {
  SettingsDraft d;
  d.load(twoFolders());
  const QString baseline = d.baseline();
  d.add(QStringLiteral("inbox"), QStringLiteral("~/Music/inbox/sub"));
  FakeSaver saver;
  saver.saveError = CLIError{QStringLiteral("folder"), QStringLiteral("\"Inbox 2\" is inside \"Inbox\"")};
  // Starts as true, so the false checked below must have come from the callback.
  bool result = true;
  int changes = 0;
  d.onChange = [&] { ++changes; };
  d.save(saver, [&](bool ok) { result = ok; });
  EXPECT_FALSE(result);
  // A refused save must not restart the server, which would interrupt it for settings that were
  // not written.
  EXPECT_EQ(saver.restarts, 0);
  EXPECT_FALSE(d.saving());
  // With the old baseline in place the draft still counts as changed, which keeps Revert and Save
  // enabled for another try.
  EXPECT_EQ(d.baseline(), baseline);
  EXPECT_EQ(d.folders().size(), 3);
  EXPECT_EQ(d.errorFor({QStringLiteral("folder")}), saver.saveError->message);
  EXPECT_GE(changes, 2);  // saving on, then the result
  const SaveBarModel bar = saveBarModel(d, State::Kind::running);
  EXPECT_TRUE(bar.revertEnabled);
  EXPECT_TRUE(bar.saveEnabled);
  EXPECT_EQ(bar.message, SaveBarModel::Message::restartHint);  // the list shows the error, not the bar
}

TEST(SettingsDraft, SaveWhoseRestartCouldNotReadKeepsWhatWasSaved) {
  SettingsDraft d;
  d.load(twoFolders());
  d.setName(d.folders()[1].id, QStringLiteral("Crates"));
  d.setLogins(QStringLiteral("new@x"));
  // Taken before the save, to show that falling back to the saved settings changes nothing the
  // user sees.
  const QString saved = d.fingerprint();
  FakeSaver saver;  // the restart reads nothing
  d.save(saver);
  EXPECT_FALSE(d.saving());
  EXPECT_FALSE(d.changed());  // the saved draft is the new baseline
  EXPECT_EQ(d.fingerprint(), saved);
  EXPECT_EQ(d.folders()[1].name, QStringLiteral("Crates"));

  // A restart that reads the file loads it, with its error.
  ConfigSettings after = twoFolders();
  after.folders[1].name = QStringLiteral("Crates");
  after.keepTo = QStringLiteral("Crates");
  after.error = CLIError{QStringLiteral("server.bind"), QStringLiteral("in use")};
  saver.restartReads = after;
  // This library is missing from what the restart reads. The draft ending with two folders shows
  // that the restart's answer wins over the draft when there is one.
  d.add(QStringLiteral("library"), QStringLiteral("/z"));
  d.save(saver);
  EXPECT_EQ(d.folders().size(), 2);
  // The name from the file is the new original name, so the next rename starts from "Crates" and
  // not from "Library".
  EXPECT_EQ(d.folders()[1].originalName, QStringLiteral("Crates"));
  // The bar names the key: no control of the window shows it.
  EXPECT_EQ(saveBarModel(d, State::Kind::running).text, QStringLiteral("config.toml: server.bind: in use"));
}

TEST(SettingsDraft, SaveAnsweredAfterTheDraftIsGoneDoesNothing) {
  class LateSaver : public SettingsSaver {
   public:
    // Holds the save's callback back, so the test can answer after the draft has been destroyed.
    std::function<void(std::optional<CLIError>)> pending;
    // Reading answers at once, so the save gets as far as waiting for its result while the draft
    // is still alive.
    void read(std::function<void(std::variant<ConfigSettings, CLIError>)> done) override { done(twoFolders()); }
    void save(const SettingsUpdate&, std::function<void(std::optional<CLIError>)> done) override { pending = done; }
    void restart(std::function<void(std::optional<ConfigSettings>)> done) override { done(std::nullopt); }
  } saver;
  bool called = false;
  {
    SettingsDraft d;
    d.load(twoFolders());
    d.save(saver, [&](bool) { called = true; });
    EXPECT_TRUE(d.saving());
  }
  // The draft is gone by now, so the callback must notice that and return without touching it or
  // calling the caller's function.
  saver.pending(std::nullopt);
  EXPECT_FALSE(called);
}

// A login allowed elsewhere after the draft was touched survives its save, beside the user's own
// edit; folders changed on both sides refuse the save, reload and say so; a file that can't be read
// sends nothing and keeps the edits.
TEST(SettingsDraft, SaveMergesWhatChangedElsewhereOrRefusesAStaleDraft) {
  SettingsDraft d;
  ConfigSettings s = twoFolders();
  s.allowedLogins = {QStringLiteral("dj@x")};
  d.load(s);
  d.setName(d.folders()[1].id, QStringLiteral("Crates"));
  FakeSaver saver;
  saver.file = s;
  // Changes the saver's file but not the settings the draft was loaded from, which is what another
  // window's save looks like to the draft.
  saver.file.allowedLogins << QStringLiteral("friend@x");  // allowed in the "Allow a Device" window
  bool result = false;
  d.save(saver, [&](bool ok) { result = ok; });
  EXPECT_TRUE(result);
  ASSERT_EQ(saver.sent.size(), 1u);
  EXPECT_EQ(saver.sent[0].allowedLogins, (QStringList{QStringLiteral("dj@x"), QStringLiteral("friend@x")}));
  EXPECT_EQ(saver.sent[0].folders[1].name, QStringLiteral("Crates"));
  EXPECT_EQ(saver.sent[0].keepTo, QStringLiteral("Crates"));
  EXPECT_EQ(d.logins(), QStringLiteral("dj@x\nfriend@x"));  // the window shows what was saved
  EXPECT_FALSE(d.changed());

  // Folders changed elsewhere while a folder was added here: nothing is sent; the window shows the file.
  d.add(QStringLiteral("library"), QStringLiteral("/mine"));
  // The draft added "/mine" and the file gained "/theirs". Both folder lists now differ from the
  // baseline, and no merge could tell which to keep.
  saver.file.folders.push_back({QStringLiteral("Theirs"), QStringLiteral("library"), QStringLiteral("/theirs"), true, 10});
  d.save(saver, [&](bool ok) { result = ok; });
  EXPECT_FALSE(result);
  // Still the one update from the first save.
  EXPECT_EQ(saver.sent.size(), 1u);
  EXPECT_FALSE(d.saving());
  ASSERT_EQ(d.folders().size(), 3);
  // The refusal reloaded the draft, so the user's "/mine" is gone and the file's own third folder
  // stands in its place.
  EXPECT_EQ(d.folders()[2].name, QStringLiteral("Theirs"));
  EXPECT_FALSE(d.changed());
  const SaveBarModel bar = saveBarModel(d, State::Kind::running);
  EXPECT_EQ(bar.message, SaveBarModel::Message::error);
  EXPECT_EQ(bar.text, staleSettings);

  // `settings get` fails: nothing is sent, the edit stays, the bar says why.
  d.setLogins(QStringLiteral("dj@x"));
  saver.readError = CLIError{std::nullopt, QStringLiteral("settings get took longer than 30 s")};
  d.save(saver, [&](bool ok) { result = ok; });
  EXPECT_FALSE(result);
  EXPECT_EQ(saver.sent.size(), 1u);
  EXPECT_TRUE(d.changed());
  EXPECT_EQ(saveBarModel(d, State::Kind::running).text, QStringLiteral("settings get took longer than 30 s"));
}

TEST(SaveBar, MessagesAndButtons) {
  // The count cuts the list from the front: 0 leaves no folder, 1 the inbox alone, 2 both.
  const auto setUp = [](int folders, bool edit) {
    auto d = std::make_unique<SettingsDraft>();
    ConfigSettings s = twoFolders();
    s.folders = s.folders.mid(0, folders);
    d->load(s);
    if (edit) d->setLogins(QStringLiteral("x@y"));
    return d;
  };
  const struct {
    int folders;
    bool edit;
    State::Kind state;
    SaveBarModel::Message message;
    // Revert follows whether the draft changed, whatever the state. Save needs at least one
    // folder, and outside needs-setup a change as well. So two untouched folders can be saved in
    // needs-setup but not while running, and an edit without folders can be reverted but not
    // saved.
    bool revert, save;
    const char* label;
  } cases[] = {
      {0, false, State::Kind::needsSetup, SaveBarModel::Message::needsSetup, false, false, "Save and Start"},
      {2, false, State::Kind::needsSetup, SaveBarModel::Message::needsSetup, false, true, "Save and Start"},
      {2, true, State::Kind::needsSetup, SaveBarModel::Message::needsSetup, true, true, "Save and Start"},
      {2, false, State::Kind::running, SaveBarModel::Message::none, false, false, "Save and Restart"},
      {2, true, State::Kind::running, SaveBarModel::Message::restartHint, true, true, "Save and Restart"},
      {0, true, State::Kind::failed, SaveBarModel::Message::restartHint, true, false, "Save and Restart"},
      {1, true, State::Kind::stopped, SaveBarModel::Message::restartHint, true, true, "Save and Restart"},
  };
  for (const auto& c : cases) {
    const auto d = setUp(c.folders, c.edit);
    const SaveBarModel m = saveBarModel(*d, c.state);
    EXPECT_EQ(m.message, c.message) << c.folders << c.edit;
    EXPECT_EQ(m.revertEnabled, c.revert) << c.folders << c.edit;
    EXPECT_EQ(m.saveEnabled, c.save) << c.folders << c.edit;
    EXPECT_EQ(m.saveLabel, QString::fromUtf8(c.label));
  }
  // A never-loaded draft counts as changed; adding a folder to it enables Save in needs-setup.
  SettingsDraft fresh;
  // A change alone isn't enough here, since the draft has no folder yet.
  EXPECT_EQ(saveBarModel(fresh, State::Kind::needsSetup).saveEnabled, false);
  fresh.add(QStringLiteral("inbox"), QStringLiteral("/in"));
  EXPECT_TRUE(saveBarModel(fresh, State::Kind::needsSetup).saveEnabled);
  EXPECT_EQ(saveBarModel(fresh, State::Kind::running).message, SaveBarModel::Message::restartHint);
}

TEST(HomePath, WholeComponentsOnly) {
  // The home folder is passed in, so the results don't depend on who runs the tests.
  const QString home = QStringLiteral("/home/dj");
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/home/dj", "~"},          {"/home/dj/", "~"},       {"/home/dj/Music", "~/Music"},
      {"/home/djx", "/home/djx"}, {"/home/djx/M", "/home/djx/M"}, {"/home", "/home"},
      {"/srv/home/dj", "/srv/home/dj"}, {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(homePath::abbreviate(QString::fromUtf8(c.path), home), QString::fromUtf8(c.shown)) << c.path;
  // With / as home, each absolute path would lie below it, so nothing is shortened.
  EXPECT_EQ(homePath::abbreviate(QStringLiteral("/x"), QStringLiteral("/")), QStringLiteral("/x"));
  EXPECT_EQ(homePath::abbreviate(QStringLiteral("/home/dj/a"), QStringLiteral("/home/dj/")), QStringLiteral("~/a"));
  EXPECT_EQ(homePath::expand(QStringLiteral("~"), home), home);
  EXPECT_EQ(homePath::expand(QStringLiteral("~/Music"), home), QStringLiteral("/home/dj/Music"));
  // Only a tilde that is the whole first component stands for home. ~dj is a different component
  // and stays as typed, as does a tilde further along.
  EXPECT_EQ(homePath::expand(QStringLiteral("~dj/Music"), home), QStringLiteral("~dj/Music"));
  EXPECT_EQ(homePath::expand(QStringLiteral("/m/~"), home), QStringLiteral("/m/~"));
  EXPECT_TRUE(homePath::isValidText(QStringLiteral("/m/Café ✓")));
  // A lone 0xe9 byte isn't valid UTF-8. Where file names are decoded as UTF-8, the text no longer
  // stands for the original bytes and must be refused.
  EXPECT_FALSE(homePath::isValidText(QFile::decodeName(QByteArray("/m/caf\xe9"))));
}
