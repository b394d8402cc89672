/*
 * Checks the prompt for a device that wants access: which visits are offered, how the banner words
 * them, which windows the environment asks for at launch, and which sign-in addresses may be
 * opened. Most tests run a table of inputs through one function and print the input on a mismatch.
 * visitAt builds the visits for the first two tests, so that a case states only what matters to
 * it.
 */
#include "tavernel_core/device_prompt.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/qt_print.hpp"

using namespace tavernel;

namespace {

// Without an agent the visit has no user agent at all, which is not the same as an empty one.
RemoteVisit visitAt(double at, const char* login = "dj@example.com", const char* agent = nullptr) {
  return {QString::fromUtf8(login), QStringLiteral("phone-1"),
          agent ? std::optional<QString>(QString::fromUtf8(agent)) : std::nullopt, at};
}

}  // namespace

// A visit is offered while it is less than 600 s old: 599.9 passes, 600 doesn't. A time ahead of
// `now` passes too, so clocks that differ don't hide a device, but an endless or undefined time is
// refused.
TEST(DevicePrompt, CandidateRule) {
  const double now = 1'700'000'000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A plain age test would let +inf through, since now - inf is below 600; that case needs a check
  // of its own.
  const double inf = std::numeric_limits<double>::infinity();
  const QSet<QString> dismissed = {QStringLiteral("gone@example.com")};
  const struct {
    const char* name;
    std::optional<RemoteVisit> visit;
    bool offered;
  } cases[] = {
      {"none", std::nullopt, false},
      {"599 s old", visitAt(now - 599), true},
      {"599.9 s old", visitAt(now - 599.9), true},
      {"600 s old", visitAt(now - 600), false},
      {"far in the past", visitAt(0), false},
      {"in the future", visitAt(now + 3600), true},
      {"not a number", visitAt(nan), false},
      {"infinitely old", visitAt(-inf), false},
      {"infinitely new", visitAt(inf), false},
      {"dismissed", visitAt(now, "gone@example.com"), false},
      {"dismissed, other case", visitAt(now, "Gone@Example.COM"), false},
      {"empty login", visitAt(now, ""), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deviceCandidate(c.visit, now, dismissed).has_value(), c.offered) << c.name;
  }
}

// Besides the iPad, each device here gets the iphone symbol, even an Android phone or an unknown
// one. The text still names them apart.
TEST(DevicePrompt, BannerArticleAndSymbol) {
  const struct {
    const char* agent;
    const char* symbol;
    const char* detailStart;
  } cases[] = {
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "ipad", "From an iPad on"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", "iphone", "From an iPhone on"},
      {"Mozilla/5.0 (Linux; Android 14)", "iphone", "From an Android phone on"},
      {"curl/8.0", "iphone", "From a phone on"},
      {nullptr, "iphone", "From a phone on"},
      // Several device names in one string: the first rule that matches decides.
      {"iPad iPhone Android", "iphone", "From an iPhone on"},
  };
  for (const auto& c : cases) {
    const RemoteVisit v = visitAt(0, "dj", c.agent);
    EXPECT_EQ(deviceSymbol(v.device()), QString::fromUtf8(c.symbol)) << c.agent;
    EXPECT_TRUE(bannerDetail(v).startsWith(QString::fromUtf8(c.detailStart))) << bannerDetail(v).toStdString();
  }
  // The article goes by the first letter, in either case: a, e, i, o and u take "an". "Ünder" and
  // the empty word take "a".
  const struct {
    const char* word;
    const char* article;
  } articles[] = {{"apple", "an"}, {"Echo", "an"}, {"iPad", "an"}, {"Owl", "an"}, {"umbrella", "an"},
                  {"phone", "a"},  {"", "a"},      {"Yak", "a"},   {"Ünder", "a"}};
  for (const auto& a : articles) EXPECT_EQ(deviceArticle(QString::fromUtf8(a.word)), QString::fromUtf8(a.article)) << a.word;
  // Markup characters in a login stay as they are: the title is plain text, not HTML.
  EXPECT_EQ(bannerTitle(visitAt(0, "<b>x</b>")), QStringLiteral("<b>x</b> wants to open Tavernel"));
  EXPECT_EQ(bannerDetail(visitAt(0)),
            QStringLiteral("From a phone on your Tailscale network. Allow it if it's yours: it can then use Tavernel "
                           "like this computer can."));
}

// An unset variable asks for nothing, but one that is set opens something, even when empty or
// unknown: setup falls back to welcome, settings to the folders tab. Matching is case-sensitive,
// so "Phone" gives welcome. Both can be asked for at once.
TEST(DevicePrompt, LaunchRequestsFromTheEnvironment) {
  using S = SetupStep;
  using T = SettingsTab;
  const std::optional<QString> unset;
  const auto v = [](const char* s) { return std::optional<QString>(QString::fromUtf8(s)); };
  const struct {
    std::optional<QString> setup, settings;
    LaunchRequests expected;
  } cases[] = {
      {unset, unset, {}},
      {v("phone"), unset, {S::phone, {}}},
      {v("Phone"), unset, {S::welcome, {}}},
      {v(""), unset, {S::welcome, {}}},
      {v("folders"), unset, {S::folders, {}}},
      {v("tailscale"), unset, {S::tailscale, {}}},
      {v("done"), unset, {S::done, {}}},
      {unset, v("general"), {{}, T::general}},
      {unset, v("phone"), {{}, T::phone}},
      {unset, v(""), {{}, T::folders}},
      {unset, v("GENERAL"), {{}, T::folders}},
      {v("welcome"), v("phone"), {S::welcome, T::phone}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(launchRequests(c.setup, c.settings) == c.expected)
        << c.setup.value_or(QStringLiteral("-")).toStdString() << " " << c.settings.value_or(QStringLiteral("-")).toStdString();
  }
}

TEST(DevicePrompt, SignInOpensOnlySafeAddresses) {
  const struct {
    const char* auth;  // nullptr: none
    bool opens;
  } cases[] = {
      {"https://login.example.com/a/123", true},
      {"http://127.0.0.1:9000/a", true},
      {"http://localhost:9000/a", true},
      {"http://[::1]:9000/a", true},
      {"http://login.example.com/a", false},
      {"http://127.evil.example.com/a", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://login.example.com/", false},
      {"https:///nohost", false},
      {"", false},
      {"not a url", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    NetStatus n;
    n.state = QStringLiteral("needs-login");
    // For nullptr authUrl stays unset, so the last case differs from the one with an empty
    // address.
    if (c.auth) n.authUrl = QString::fromUtf8(c.auth);
    EXPECT_EQ(signInURL(n).has_value(), c.opens) << (c.auth ? c.auth : "none");
  }
  EXPECT_FALSE(signInURL(std::nullopt));
}
