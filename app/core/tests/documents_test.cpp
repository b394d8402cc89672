/*
 * Checks the JSON documents exchanged with the server side: settings, tailnet status and remote
 * visits are read, and a settings update is written. Reading is all or nothing: a missing required
 * member or a wrong type gives no document, while unknown members are ignored. The settings tests
 * share k_settings and change one member at a time through settingsWith, so a failed read can be
 * traced to that member.
 */
#include "tavernel_core/documents.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "support/qt_print.hpp"

using tavernel::CLIError;
using tavernel::ConfigSettings;
using tavernel::NetStatus;
using tavernel::RemoteVisit;

namespace {

// A complete document that reads without error. "unknown" is there to show that extra members do
// no harm, and the two folders differ in each field so that a mix-up would show.
const char* k_settings = R"({
  "config_file": "/home/dj/.config/tavernel/config.toml", "exists": true, "bind": "127.0.0.1:8686",
  "folders": [{"name": "Inbox", "role": "inbox", "path": "~/Downloads", "exists": true, "settle_seconds": 60},
              {"name": "Library", "role": "library", "path": "/music", "exists": false, "settle_seconds": 0}],
  "keep_to": "Library", "allowed_logins": ["dj@example.com"], "error": null, "unknown": [1, 2]})";

// k_settings with one member replaced (or removed when `value` is empty).
QByteArray settingsWith(const char* member, const char* value) {
  QJsonObject o = QJsonDocument::fromJson(k_settings).object();
  if (*value == '\0') {
    o.remove(QLatin1String(member));
  } else {
    // The value is wrapped in an array and taken out again, because a JSON document in Qt is read
    // from an array or object, not from a bare null or 3.
    o.insert(QLatin1String(member), QJsonDocument::fromJson(QByteArray("[") + value + "]").array().at(0));
  }
  return QJsonDocument(o).toJson();
}

}  // namespace

TEST(Documents, SnakeCaseOfMemberNames) {
  EXPECT_EQ(tavernel::snakeCase(QStringLiteral("configFile")), QStringLiteral("config_file"));
  EXPECT_EQ(tavernel::snakeCase(QStringLiteral("authUrl")), QStringLiteral("auth_url"));
  EXPECT_EQ(tavernel::snakeCase(QStringLiteral("exists")), QStringLiteral("exists"));
}

TEST(Documents, SettingsReadAFullDocumentAndIgnoreUnknownKeys) {
  const auto s = ConfigSettings::read(k_settings);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->configFile, QStringLiteral("/home/dj/.config/tavernel/config.toml"));
  ASSERT_EQ(s->folders.size(), 2);
  EXPECT_EQ(s->folders[0].settleSeconds, 60);
  EXPECT_FALSE(s->folders[1].exists);
  EXPECT_EQ(s->keepTo, QStringLiteral("Library"));
  EXPECT_EQ(s->allowedLogins, QStringList{QStringLiteral("dj@example.com")});
  EXPECT_FALSE(s->error);
  // Two separate reads of the same text must compare equal, as callers tell a real change of
  // settings by comparison.
  EXPECT_EQ(*s, *ConfigSettings::read(k_settings));
  auto other = *s;
  std::swap(other.folders[0], other.folders[1]);
  EXPECT_NE(*s, other);  // folder order counts
}

// keep_to and error may be null or missing; the other members tried here must be present with the
// right type. Types aren't converted: "true" is no boolean and 8686 is no bind string.
TEST(Documents, SettingsOptionalAndRequiredMembers) {
  const struct {
    const char* member;
    const char* value;  // "" removes the member
    bool reads;
  } cases[] = {
      {"keep_to", "null", true},
      {"keep_to", "", true},
      {"error", "", true},
      {"error", R"({"key": "server.bind", "message": "bad"})", true},
      {"error", R"({"key": null, "message": "syntax"})", true},
      {"error", R"({"key": "x"})", false},
      {"error", "\"text\"", false},
      {"keep_to", "3", false},
      {"config_file", "", false},
      {"config_file", "null", false},
      {"exists", "\"true\"", false},
      {"bind", "8686", false},
      {"folders", "null", false},
      {"folders", R"([{"name": "A", "role": "inbox", "path": "/a", "exists": true}])", false},
      {"folders", R"([{"name": "A", "role": "inbox", "path": "/a", "exists": true, "settle_seconds": 1.5}])", false},
      {"folders", R"([{"name": "A", "role": "inbox", "path": "/a", "exists": true, "settle_seconds": "1"}])", false},
      {"folders", "[null]", false},
      {"allowed_logins", "[1]", false},
      {"allowed_logins", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigSettings::read(settingsWith(c.member, c.value)).has_value(), c.reads) << c.member << " " << c.value;
  }
  const auto keyed = ConfigSettings::read(settingsWith("error", R"({"key": "server.bind", "message": "bad"})"));
  EXPECT_EQ(keyed->error, (CLIError{QStringLiteral("server.bind"), QStringLiteral("bad")}));
  // Empty, invalid and cut-off text fails, and so does valid JSON whose top level isn't an object.
  for (const char* bad : {"", "not json", "[]", "null", "{\"config_file\": \"x\""}) {
    EXPECT_FALSE(ConfigSettings::read(bad)) << bad;
  }
}

// An address needs the running state and a name that is nothing but a host. A slash, @, port, ? or
// # in the name gives none, as each would change where the URL leads. The scheme is https only
// when the status says true; false, null and missing mean http.
TEST(Documents, PhoneAddressOfATailnetStatus) {
  const struct {
    const char* json;
    const char* phone;  // "" for none
  } cases[] = {
      {R"({"state": "running", "name": "tavernel.tail1.ts.net", "https": true})", "https://tavernel.tail1.ts.net/"},
      {R"({"state": "running", "name": "tavernel.tail1.ts.net", "https": false})", "http://tavernel.tail1.ts.net/"},
      {R"({"state": "running", "name": "tavernel.tail1.ts.net", "https": null})", "http://tavernel.tail1.ts.net/"},
      {R"({"state": "running", "name": "tavernel.tail1.ts.net"})", "http://tavernel.tail1.ts.net/"},
      {R"({"state": "needs-login", "name": "tavernel.tail1.ts.net", "https": true})", ""},
      {R"({"state": "running", "name": ""})", ""},
      {R"({"state": "running"})", ""},
      {R"({"state": "running", "name": "bad name/with space"})", ""},
      {R"({"state": "running", "name": "evil.example/x"})", ""},
      {R"({"state": "running", "name": "me@evil.example"})", ""},
      {R"({"state": "running", "name": "host:8080"})", ""},
      {R"({"state": "running", "name": "host?q"})", ""},
      {R"({"state": "running", "name": "host#f"})", ""},
      {R"({"state": "running", "name": "Tavernel.Tail1.ts.net"})", "http://tavernel.tail1.ts.net/"},
  };
  for (const auto& c : cases) {
    const auto status = NetStatus::read(c.json);
    ASSERT_TRUE(status) << c.json;
    const auto url = status->phoneURL();
    // No address is compared as an empty string, which matches the "" in the table.
    EXPECT_EQ(url ? url->toString() : QString(), QString::fromUtf8(c.phone)) << c.json;
  }
  // state is required, and https must be a boolean if it is given.
  EXPECT_FALSE(NetStatus::read(R"({"name": "x"})"));
  EXPECT_FALSE(NetStatus::read(R"({"state": "running", "https": "yes"})"));
  // For an optional member null equals missing, but an empty string is a value of its own.
  EXPECT_EQ(NetStatus::read(R"({"state": "stopped", "ip": null})"), NetStatus::read(R"({"state": "stopped"})"));
  EXPECT_NE(NetStatus::read(R"({"state": "stopped", "ip": ""})"), NetStatus::read(R"({"state": "stopped"})"));
}

// The device word comes from case-sensitive parts of the user agent, so "iphone" in lower case is
// just a phone. CFNetwork alone means iPhone, but a named iPad wins over it.
TEST(Documents, DeviceWordOfAVisit) {
  const struct {
    const char* agent;  // nullptr for none
    const char* device;
  } cases[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", "iPhone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0) CFNetwork/1", "iPad"},
      {"Mozilla/5.0 (Linux; Android 14)", "Android phone"},
      {"Tavernel/1 CFNetwork/1490 Darwin/23", "iPhone"},
      {"iphone lower case", "phone"},
      {"", "phone"},
      {nullptr, "phone"},
  };
  for (const auto& c : cases) {
    RemoteVisit v{QStringLiteral("dj"), QStringLiteral("DJ"), std::nullopt, 1};
    if (c.agent) v.userAgent = QString::fromUtf8(c.agent);
    EXPECT_EQ(v.device(), QString::fromUtf8(c.device)) << (c.agent ? c.agent : "(none)");
  }
  const auto v = RemoteVisit::read(R"({"login": "dj@x", "name": "DJ", "user_agent": "UA", "at": 1700000000})");
  ASSERT_TRUE(v);
  // The time is written as a whole number and read as a double; text in its place, as below, is
  // refused.
  EXPECT_EQ(v->at, 1700000000.0);
  EXPECT_EQ(v->userAgent, QStringLiteral("UA"));
  EXPECT_FALSE(RemoteVisit::read("null"));
  EXPECT_FALSE(RemoteVisit::read(R"({"login": "dj@x", "name": "DJ", "at": "now"})"));
}

// Optional members that aren't set are left out instead of written as null. The first folder has
// neither original_name nor settle_seconds, the second has both. allowed_logins appears even when
// empty.
TEST(Documents, SettingsUpdateLeavesAbsentMembersOut) {
  tavernel::SettingsUpdate update;
  update.folders.push_back({std::nullopt, QStringLiteral("New"), QStringLiteral("inbox"), QStringLiteral("~/In"),
                            std::nullopt});
  update.folders.push_back({QStringLiteral("Old \"one\""), QStringLiteral("Lib"), QStringLiteral("library"),
                            QStringLiteral("/m"), 30});
  // An exact comparison works because QJsonObject keeps its keys sorted, whatever order they were
  // inserted in.
  EXPECT_EQ(update.write(),
            QByteArray(R"({"allowed_logins":[],"folders":[{"name":"New","path":"~/In","role":"inbox"},)"
                       R"({"name":"Lib","original_name":"Old \"one\"","path":"/m","role":"library","settle_seconds":30}]})"));
  update.keepTo = QStringLiteral("Lib");
  update.bind = QStringLiteral("127.0.0.1:9000");
  update.allowedLogins = {QStringLiteral("a@b")};
  const QJsonObject o = QJsonDocument::fromJson(update.write()).object();
  EXPECT_EQ(o.value(QLatin1String("keep_to")).toString(), QStringLiteral("Lib"));
  EXPECT_EQ(o.value(QLatin1String("bind")).toString(), QStringLiteral("127.0.0.1:9000"));
  // The four members are folders, allowed_logins, keep_to and bind; the last two appear now that
  // they are set.
  EXPECT_EQ(o.size(), 4);
}
