/*
 * Pins down the setup and settings windows' decisions as results of plain values: which step is
 * shown, which buttons are enabled, what gets saved and how each sentence reads. The tests create
 * no window and start no server; each passes its inputs in and compares what comes back. Where
 * many cases matter, a local table holds inputs beside the expected result and one loop walks it.
 * Statuses come from one small helper, so a case names just the fields it depends on. User-facing
 * sentences are mostly compared whole, so a change of wording has to be made here as well.
 */
#include "tavernel_core/setup_flow.hpp"

#include <gtest/gtest.h>

#include "support/qt_print.hpp"
#include "tavernel_core/platform_words.hpp"
#include "tavernel_core/settings_window_model.hpp"

using namespace tavernel;

namespace {

// A null argument leaves the field as NetStatus makes it, while "" assigns an empty string. The
// bottom bar test uses both forms, as neither may count as a node name.
NetStatus status(const char* state, const char* name = nullptr, const char* login = nullptr) {
  NetStatus n;
  n.state = QString::fromUtf8(state);
  if (name) n.name = QString::fromUtf8(name);
  if (login) n.login = QString::fromUtf8(login);
  return n;
}

}  // namespace

TEST(SetupFlow, StepListsAndBack) {
  using S = SetupStep;
  // The lists also fix the order. A run that isn't the first drops welcome and folders, so
  // tailscale becomes its first step.
  EXPECT_EQ(setupSteps(true), (std::vector<S>{S::welcome, S::folders, S::tailscale, S::phone, S::done}));
  EXPECT_EQ(setupSteps(false), (std::vector<S>{S::tailscale, S::phone, S::done}));
  // All ten pairs of step and firstRun. Back is the previous entry of the matching list, and a
  // step outside the list or at its head has none. The exception is done: on a first run it has no
  // way back, while later it returns to phone.
  const struct {
    S step;
    bool firstRun;
    std::optional<S> back;
  } cases[] = {
      {S::welcome, true, std::nullopt}, {S::folders, true, S::welcome}, {S::tailscale, true, S::folders},
      {S::phone, true, S::tailscale},   {S::done, true, std::nullopt},   {S::welcome, false, std::nullopt},
      {S::folders, false, std::nullopt}, {S::tailscale, false, std::nullopt}, {S::phone, false, S::tailscale},
      {S::done, false, S::phone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backTarget(c.step, c.firstRun), c.back) << static_cast<int>(c.step) << c.firstRun;
}

TEST(SetupFlow, PageWhenTheWindowOpens) {
  using S = SetupStep;
  // Three kinds of input: settings that exist, settings whose `exists` is left at its default, and
  // no settings at all.
  ConfigSettings existing;
  existing.exists = true;
  ConfigSettings missing;
  const struct {
    S step;
    bool firstRun;
    std::optional<ConfigSettings> settings;
    S shown;
  } cases[] = {
      {S::folders, false, existing, S::tailscale},  // outside the list: the list's first
      {S::welcome, false, existing, S::tailscale},
      {S::phone, false, existing, S::phone},
      {S::folders, false, std::nullopt, S::folders},  // no settings: left alone
      {S::folders, false, missing, S::folders},
      {S::welcome, true, missing, S::welcome},
      {S::folders, true, existing, S::folders},
  };
  // The step changes only when this isn't a first run, the settings exist and the step is missing
  // from the short list. So folders becomes tailscale with existing settings, but stays folders
  // while there are none to rely on.
  for (const auto& c : cases) EXPECT_EQ(stepOnOpen(c.step, c.firstRun, c.settings), c.shown);
}

TEST(SetupFlow, BottomBarButtons) {
  using S = SetupStep;
  // Writes a button row as one string: "(off)" marks a disabled button, then "*" the primary one,
  // with commas between buttons. "Close,Open Tavernel(off)*" thus checks order, text, enabling and
  // emphasis in a single comparison.
  const auto texts = [](const std::vector<SetupButton>& b) {
    QStringList out;
    for (const auto& x : b) out << x.text + (x.enabled ? QString() : QStringLiteral("(off)")) + (x.primary ? QStringLiteral("*") : QString());
    return out.join(QLatin1Char(','));
  };
  // A baseline with both folders filled in, so that each case below changes just the field it is
  // about.
  const auto in = [](S step) {
    SetupBarInput i;
    i.step = step;
    i.inbox = QStringLiteral("~/Music/inbox");
    i.library = QStringLiteral("~/Music/library");
    return i;
  };
  EXPECT_EQ(texts(setupButtons(in(S::welcome))), QStringLiteral("Get Started*"));
  auto f = in(S::folders);
  EXPECT_EQ(texts(setupButtons(f)), QStringLiteral("Continue*"));
  f.saving = true;
  EXPECT_EQ(texts(setupButtons(f)), QStringLiteral("Continue(off)*"));
  // Saving is switched off again before the library is cleared; otherwise the disabled button
  // below would prove nothing about the empty folder.
  f.saving = false;
  f.library.clear();
  EXPECT_EQ(texts(setupButtons(f)), QStringLiteral("Continue(off)*"));

  // Continue needs both the state "running" and a non-empty name. Skip for Now stays enabled in
  // each row, so the step can be left without a tailnet.
  const struct {
    std::optional<NetStatus> net;
    bool enabled;
  } tailnet[] = {
      {std::nullopt, false},
      {status("needs-login"), false},
      {status("running"), false},  // signed in without a node name
      {status("running", ""), false},
      {status("running", "tavernel.tail1.ts.net"), true},
  };
  for (const auto& c : tailnet) {
    auto t = in(S::tailscale);
    t.net = c.net;
    EXPECT_EQ(texts(setupButtons(t)), c.enabled ? QStringLiteral("Skip for Now,Continue*")
                                                : QStringLiteral("Skip for Now,Continue(off)*"));
  }
  EXPECT_EQ(texts(setupButtons(in(S::phone))), QStringLiteral("Continue*"));
  auto d = in(S::done);
  // Without a local address the primary button is still shown, only disabled; Close works either
  // way.
  EXPECT_EQ(texts(setupButtons(d)), QStringLiteral("Close,Open Tavernel(off)*"));
  d.hasLocalURL = true;
  EXPECT_EQ(texts(setupButtons(d)), QStringLiteral("Close,Open Tavernel*"));
}

TEST(SetupFlow, VisitRule) {
  RemoteVisit v{QStringLiteral("dj@x"), QStringLiteral("phone"), std::nullopt, 1000};
  // The visit's time is 1000 and the second argument is the moment to compare it with. A visit may
  // be up to 5 seconds older than that: 1005 - 1000 = 5 still counts, 5.5 doesn't. A visit later
  // than the moment, as with 900, counts too.
  EXPECT_TRUE(visitCounts(v, 1005));
  EXPECT_FALSE(visitCounts(v, 1005.5));
  EXPECT_TRUE(visitCounts(v, 900));
  // No visit never counts, not even against the earliest moment.
  EXPECT_FALSE(visitCounts(std::nullopt, 0));
}

TEST(SetupFlow, MusicDirAndFirstSettings) {
  QProcessEnvironment env;
  // With the variable unset, the folder is Music in the home folder, written with a tilde.
  EXPECT_EQ(musicDir(env, QStringLiteral("/home/dj")), QStringLiteral("~/Music"));
  env.insert(QStringLiteral("MORVEL_SETUP_MUSIC_DIR"), QStringLiteral("/home/dj/Sets"));
  EXPECT_EQ(musicDir(env, QStringLiteral("/home/dj")), QStringLiteral("~/Sets"));
  // The home folder is shortened only at a folder boundary. /home/djx begins with the letters of
  // /home/dj but is another folder, so it must stay whole rather than turn into a path starting
  // with "~x".
  env.insert(QStringLiteral("MORVEL_SETUP_MUSIC_DIR"), QStringLiteral("/home/djx/Sets"));
  EXPECT_EQ(musicDir(env, QStringLiteral("/home/dj")), QStringLiteral("/home/djx/Sets"));

  // First save: two new folders, keep-to Library, no logins; the bind only when asked.
  const SettingsUpdate first = firstSettings(QStringLiteral("~/Music/inbox"), QStringLiteral("~/Music/library"),
                                             std::nullopt, std::nullopt);
  // Compared byte for byte, so key order and the lack of spaces are fixed too, and a "bind" key
  // written without being asked for would show up here.
  EXPECT_EQ(first.write(), QByteArray(R"({"allowed_logins":[],"folders":[{"name":"Inbox","path":"~/Music/inbox",)"
                                      R"("role":"inbox"},{"name":"Library","path":"~/Music/library",)"
                                      R"("role":"library"}],"keep_to":"Library"})"));

  // Back after the first save: the file's logins and entries stay.
  ConfigSettings loaded;
  loaded.exists = true;
  // Library is listed before Inbox on purpose: the update puts Inbox first, so matching entries by
  // position would pair each folder with the wrong one.
  loaded.folders = {{QStringLiteral("Library"), QStringLiteral("library"), QStringLiteral("/l"), true, 10},
                    {QStringLiteral("Inbox"), QStringLiteral("inbox"), QStringLiteral("/i"), true, 60}};
  loaded.allowedLogins = {QStringLiteral("owner@x")};
  const SettingsUpdate again =
      firstSettings(QStringLiteral("~/a"), QStringLiteral("~/b"), QStringLiteral("127.0.0.1:9"), loaded);
  // An existing file's logins are carried over; an empty list here would shut out owner@x on the
  // second save.
  EXPECT_EQ(again.allowedLogins, QStringList{QStringLiteral("owner@x")});
  EXPECT_EQ(again.folders[0].originalName, QStringLiteral("Inbox"));
  EXPECT_EQ(again.folders[1].originalName, QStringLiteral("Library"));
  EXPECT_EQ(again.bind, QStringLiteral("127.0.0.1:9"));
  // Renamed meanwhile: matched by role.
  loaded.folders[1].name = QStringLiteral("Downloads");
  // The paths and the bind are left empty, as only the original name matters here.
  EXPECT_EQ(firstSettings({}, {}, {}, loaded).folders[0].originalName, QStringLiteral("Downloads"));
  loaded.exists = false;
  // The entries are still in `loaded`, but with `exists` false they belong to no file, so the
  // folder is treated as new and gets no original name.
  EXPECT_FALSE(firstSettings({}, {}, {}, loaded).folders[0].originalName);
}

TEST(SetupFlow, TextsFromValues) {
  EXPECT_EQ(signedInTitle(status("running", "n", "dj@x"), true), QStringLiteral("Signed in as dj@x"));
  // Without a login the sentence falls back to "you", and accountName to "yours", so neither ends
  // in a gap.
  EXPECT_EQ(signedInTitle(status("running"), true), QStringLiteral("Signed in as you"));
  EXPECT_EQ(signedInTitle(status("needs-login"), false), QStringLiteral("Sign in to Tailscale"));
  EXPECT_EQ(accountName(status("running")), QStringLiteral("yours"));
  // The name is inserted unchanged, angle brackets included: the result is plain text, not rich
  // text.
  EXPECT_EQ(thisComputerLine(QStringLiteral("<b>m</b>")), QStringLiteral("This computer is \u201c<b>m</b>\u201d on your tailnet."));
  // The first flag adds the ending about the phone, and the second picks between the phone's
  // browser and the iPhone app. With the first false, the sentence stops at this computer.
  EXPECT_EQ(doneSummary(false, true),
            QStringLiteral("It lives in the system tray. Open it in your browser on this computer any time."));
  EXPECT_TRUE(doneSummary(true, true).endsWith(QStringLiteral(", or in your phone's browser.")));
  EXPECT_TRUE(doneSummary(true, false).endsWith(QStringLiteral(", or in the Tavernel app on your iPhone.")));
  // Without a tray the small window stands in for the icon, and the page says why: no tray, or
  // the user's choice while a tray runs.
  EXPECT_EQ(doneSummary(false, true, AppPlace::noTray),
            QStringLiteral("As the system tray isn't available here, it lives in the small window named "
                           "\u201cTavernel\u201d: starting Tavernel again brings it back after you close it. Open it "
                           "in your browser on this computer any time."));
  EXPECT_EQ(doneSummary(false, true, AppPlace::trayTurnedOff),
            QStringLiteral("As you turned off its icon in the system tray (TAVERNEL_NO_TRAY), it lives in the small "
                           "window named \u201cTavernel\u201d: starting Tavernel again brings it back after you close "
                           "it. Open it in your browser on this computer any time."));
  EXPECT_EQ(couldNotCreate(QStringLiteral("~/x"), QStringLiteral("Permission denied")),
            QStringLiteral("Couldn't create ~/x: Permission denied"));
}

TEST(PlatformWords, EachDesktopsOwn) {
  // wordsFor takes the platform as an argument, so both sets of words are checked on whichever
  // system runs the test.
  const struct {
    bool mac;
    const char* computer;
    const char* place;
  } cases[] = {{false, "this computer", "the system tray"}, {true, "this Mac", "the menu bar"}};
  for (const auto& c : cases) {
    const PlatformWords w = wordsFor(c.mac);
    EXPECT_EQ(w.thisComputer, QString::fromUtf8(c.computer));
    // The capitalised form may differ from the other in its first letter only: "this Mac" gives
    // "T" + "his Mac".
    EXPECT_EQ(w.ThisComputer, QStringLiteral("T") + QString::fromUtf8(c.computer).mid(1));
    EXPECT_EQ(w.iconPlace, QString::fromUtf8(c.place));
    // Tailscale is built in only in the Mac's copy; elsewhere it is the system's service, to install.
    for (const QString& text : {w.phoneIntro, w.tailnetIntro})
      EXPECT_EQ(text.contains(QStringLiteral("built in")), c.mac) << text.toStdString();
    EXPECT_EQ(w.tailnetIntro.contains(QStringLiteral("nothing to install")), c.mac);
    EXPECT_EQ(w.noTailnetService.isEmpty(), c.mac);
  }
#ifndef Q_OS_MACOS
  // words() picks the set for the system it is built on, so this holds only off the Mac.
  EXPECT_EQ(words().thisComputer, QStringLiteral("this computer"));
#endif
}

TEST(SettingsWindowModel, PhoneStatusAndTexts) {
  using V = PhoneStatusView;
  using K = State::Kind;
  // When a status is present it decides the view, even beside a stopped server. Without one the
  // server's state decides: connecting while it runs, notRunning for starting, failed and
  // needsSetup.
  const struct {
    std::optional<NetStatus> net;
    K state;
    V view;
  } cases[] = {
      {status("running"), K::running, V::running},      {status("needs-login"), K::running, V::signIn},
      {status("unavailable"), K::running, V::unavailable}, {status("starting"), K::running, V::connecting},
      {status("stopped"), K::stopped, V::connecting},   {status(""), K::running, V::connecting},
      {std::nullopt, K::running, V::connecting},        {std::nullopt, K::starting, V::notRunning},
      {std::nullopt, K::failed, V::notRunning},         {std::nullopt, K::needsSetup, V::notRunning},
  };
  for (const auto& c : cases) EXPECT_EQ(phoneStatusView(c.net, c.state), c.view);
  // Nothing answered at the Tailscale service's socket: the helper's words for it.
  NetStatus noService = status("stopped");
  noService.helperError = QStringLiteral("tailnet daemon at /run/tailscale/tailscaled.sock: GET /x: Connection refused");
  EXPECT_EQ(phoneStatusView(noService, K::running), V::noService);
  // A 403 is an answer, so the service is there. Only the error about the unreachable socket may
  // lead to the view that says there is no service.
  noService.helperError = QStringLiteral("GET /localapi/v0/status: status 403: access denied");
  EXPECT_EQ(phoneStatusView(noService, K::running), V::connecting);
  EXPECT_EQ(runningLine(status("running")),
            QStringLiteral("This computer is \u201cmorvel\u201d on your tailnet, signed in as you."));
  // Both values look like placeholders. Filling them in with two chained arg() calls would put
  // "%2" in for the name and then replace it again with the login, so the two have to be inserted
  // in one go.
  EXPECT_EQ(runningLine(status("running", "%2", "%1")),
            QStringLiteral("This computer is \u201c%2\u201d on your tailnet, signed in as %1."));
  // A status without an error text of its own gets the general message.
  EXPECT_EQ(unavailableMessage(status("unavailable")), connectionUnavailable);
  EXPECT_EQ(versionLine(QString()), QStringLiteral("Tavernel dev"));
  EXPECT_EQ(versionLine(QStringLiteral("0.1.1")), QStringLiteral("Tavernel 0.1.1"));
  // The line appears only if start at login is on, its program is known and that program differs
  // from the one running. The three checks after it each break one of these conditions.
  EXPECT_EQ(otherCopyLine(true, QStringLiteral("/opt/t"), QStringLiteral("/usr/bin/t")),
            QStringLiteral("Start at login opens /opt/t."));
  EXPECT_FALSE(otherCopyLine(true, QStringLiteral("/usr/bin/t"), QStringLiteral("/usr/bin/t")));
  EXPECT_FALSE(otherCopyLine(false, QStringLiteral("/opt/t"), QStringLiteral("/usr/bin/t")));
  EXPECT_FALSE(otherCopyLine(true, std::nullopt, QStringLiteral("/usr/bin/t")));
}
