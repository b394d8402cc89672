/*
 * Translates between JSON bytes and the app's document types. Reading goes from `parseObject`
 * through `readObject`, which hands a `Reader` to a lambda that fills the value member by member;
 * one failed member makes the whole document none, so callers don't see a half-filled one. Nested
 * objects get a `Reader` of their own, and their failure has to be carried to the outer one.
 * Writing goes through `put` and `putIf`. Both directions pass member names through `snakeCase`,
 * so the code names members in lowerCamelCase while the JSON holds snake_case.
 */
#include "tavernel_core/documents.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

namespace tavernel {
namespace {

// Reads members of one object by their lowerCamelCase names. Any failure of a required member
// (missing, null, another kind) marks the whole read as failed.
class Reader {
 public:
  explicit Reader(QJsonObject object) : object_(std::move(object)) {}

  bool ok() const { return ok_; }

  QString text(const QString& member) { return required<QString>(member, &QJsonValue::isString, asText); }
  std::optional<QString> optionalText(const QString& member) {
    return optional<QString>(member, &QJsonValue::isString, asText);
  }
  bool boolean(const QString& member) { return required<bool>(member, &QJsonValue::isBool, asBool); }
  std::optional<bool> optionalBoolean(const QString& member) {
    return optional<bool>(member, &QJsonValue::isBool, asBool);
  }
  double number(const QString& member) { return required<double>(member, &QJsonValue::isDouble, asNumber); }
  qint64 wholeNumber(const QString& member) {
    const double d = number(member);
    // The bound lies just under 2^53 (about 9.007e15), so a double holds whole numbers up to it
    // exactly and the cast can't overflow. 30.0 gives 30; 30.5 fails the read.
    if (!ok_ || std::trunc(d) != d || std::fabs(d) > 9.0e15) return fail(qint64{0});
    return static_cast<qint64>(d);
  }
  QJsonArray array(const QString& member) { return required<QJsonArray>(member, &QJsonValue::isArray, asArray); }
  QStringList texts(const QString& member) {
    QStringList out;
    // When the member isn't an array, `array` has already marked the failure and returned an empty
    // one, so the loop is skipped and the empty list goes back.
    for (const QJsonValue& v : array(member)) {
      if (!v.isString()) return fail(QStringList());
      out.push_back(v.toString());
    }
    return out;
  }
  template <typename T, typename ReadOne>
  QList<T> objects(const QString& member, ReadOne readOne) {
    QList<T> out;
    for (const QJsonValue& v : array(member)) {
      if (!v.isObject()) return fail(QList<T>());
      std::optional<T> one = readOne(v.toObject());
      // `readOne` judges the element with a separate `Reader`, so its failure must be repeated on
      // this one. A single bad element rejects the whole list.
      if (!one) return fail(QList<T>());
      out.push_back(std::move(*one));
    }
    return out;
  }
  std::optional<QJsonObject> optionalObject(const QString& member) {
    return optional<QJsonObject>(member, &QJsonValue::isObject, asObject);
  }

  // Marks the read as failed and hands `value` back, so a caller can fail and return in one
  // statement. Nothing sets `ok_` to true again, so later successful reads can't hide an earlier
  // failure.
  template <typename T>
  T fail(T value) {
    ok_ = false;
    return value;
  }

 private:
  static QString asText(const QJsonValue& v) { return v.toString(); }
  static bool asBool(const QJsonValue& v) { return v.toBool(); }
  static double asNumber(const QJsonValue& v) { return v.toDouble(); }
  static QJsonObject asObject(const QJsonValue& v) { return v.toObject(); }
  static QJsonArray asArray(const QJsonValue& v) { return v.toArray(); }

  QJsonValue value(const QString& member) const { return object_.value(snakeCase(member)); }

  // A member that must be there, not null, of the kind `is` accepts.
  template <typename T>
  T required(const QString& member, bool (QJsonValue::*is)() const, T (*as)(const QJsonValue&)) {
    const QJsonValue v = value(member);
    // The kind is checked before converting because QJsonValue's conversions don't report a
    // mismatch: `toString()` on a number just gives an empty string.
    if (!(v.*is)()) return fail(T());
    return as(v);
  }
  // Null or missing gives none; anything else must be of the kind `is` accepts.
  template <typename T>
  std::optional<T> optional(const QString& member, bool (QJsonValue::*is)() const, T (*as)(const QJsonValue&)) {
    const QJsonValue v = value(member);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!(v.*is)()) return fail(std::optional<T>());
    return as(v);
  }

  QJsonObject object_;
  bool ok_ = true;
};

// None for malformed JSON and also for valid JSON whose top level isn't an object, such as an
// array.
std::optional<QJsonObject> parseObject(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

// One document of type T from an object: `fill` reads its members; none when any read failed.
template <typename T, typename Fill>
std::optional<T> readObject(const QJsonObject& object, Fill fill) {
  Reader r(object);
  T value;
  // `fill` runs to its end even after a member failed; the reads return defaults meanwhile, and
  // the check below throws the value away.
  fill(r, value);
  if (!r.ok()) return std::nullopt;
  return value;
}

template <typename T, typename Fill>
std::optional<T> readDocument(const QByteArray& json, Fill fill) {
  const auto object = parseObject(json);
  if (!object) return std::nullopt;
  return readObject<T>(*object, fill);
}

std::optional<CLIError> readCLIError(const QJsonObject& object) {
  return readObject<CLIError>(object, [](Reader& r, CLIError& e) {
    e.key = r.optionalText("key");
    e.message = r.text("message");
  });
}

std::optional<FolderInfo> readFolder(const QJsonObject& object) {
  return readObject<FolderInfo>(object, [](Reader& r, FolderInfo& f) {
    f.name = r.text("name");
    f.role = r.text("role");
    f.path = r.text("path");
    f.exists = r.boolean("exists");
    f.settleSeconds = r.wholeNumber("settleSeconds");
  });
}

void put(QJsonObject& object, const QString& member, const QJsonValue& value) {
  object.insert(snakeCase(member), value);
}

// An absent value leaves the member out altogether instead of writing null.
void putIf(QJsonObject& object, const QString& member, const std::optional<QString>& value) {
  if (value) put(object, member, *value);
}

}  // namespace

// Puts "_" before each upper-case letter and lowers it: "settleSeconds" becomes "settle_seconds".
// Runs of capitals are split letter by letter, so "authURL" would become "auth_u_r_l"; that is why
// the member is spelled "authUrl".
QString snakeCase(const QString& member) {
  QString out;
  out.reserve(member.size() + 4);
  for (const QChar c : member) {
    if (c.isUpper()) {
      out += QLatin1Char('_');
      out += c.toLower();
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<ConfigSettings> ConfigSettings::read(const QByteArray& json) {
  return readDocument<ConfigSettings>(json, [](Reader& r, ConfigSettings& s) {
    s.configFile = r.text("configFile");
    s.exists = r.boolean("exists");
    s.bind = r.text("bind");
    s.folders = r.objects<FolderInfo>("folders", readFolder);
    s.keepTo = r.optionalText("keepTo");
    s.allowedLogins = r.texts("allowedLogins");
    if (const auto error = r.optionalObject("error")) {
      s.error = readCLIError(*error);
      // An error object that is there but can't be read fails the whole document; otherwise it
      // would look like settings without an error. The 0 is only a value for `fail` to return.
      if (!s.error) r.fail(0);
    }
  });
}

std::optional<QUrl> NetStatus::phoneURL() const {
  // There is an address only while the state is "running" and a name is known.
  if (state != QLatin1String("running") || !name || name->isEmpty()) return std::nullopt;
  const QString scheme = https.value_or(false) ? QStringLiteral("https") : QStringLiteral("http");
  const QUrl url(scheme + QStringLiteral("://") + *name + QLatin1Char('/'), QUrl::StrictMode);
  // The name must be the whole host: no user, port, path or anything the parser would drop.
  if (!url.isValid() || url.host().isEmpty() || url.host() != name->toLower() || url.port() != -1 ||
      url.path() != QLatin1String("/") || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
    return std::nullopt;
  return url;
}

std::optional<NetStatus> NetStatus::read(const QByteArray& json) {
  return readDocument<NetStatus>(json, [](Reader& r, NetStatus& s) {
    s.state = r.text("state");
    s.authUrl = r.optionalText("authUrl");
    s.name = r.optionalText("name");
    s.ip = r.optionalText("ip");
    s.login = r.optionalText("login");
    s.https = r.optionalBoolean("https");
    s.error = r.optionalText("error");
    s.helperError = r.optionalText("helperError");
  });
}

// With key "bind" and message "not an address" this gives "config.toml: bind: not an address";
// without a key, the message alone.
QString CLIError::withKey() const {
  return key ? QStringLiteral("config.toml: ") + *key + QStringLiteral(": ") + message : message;
}

QString RemoteVisit::device() const {
  // The tests run from specific to general, and the first match wins. "CFNetwork" comes last
  // because it names Apple's networking library and not a device: an agent with both "iPad" and
  // "CFNetwork" must give "iPad". A missing or unknown agent gives "phone".
  const QString agent = userAgent.value_or(QString());
  if (agent.contains(QLatin1String("iPhone"))) return QStringLiteral("iPhone");
  if (agent.contains(QLatin1String("iPad"))) return QStringLiteral("iPad");
  if (agent.contains(QLatin1String("Android"))) return QStringLiteral("Android phone");
  if (agent.contains(QLatin1String("CFNetwork"))) return QStringLiteral("iPhone");
  return QStringLiteral("phone");
}

std::optional<RemoteVisit> RemoteVisit::read(const QByteArray& json) {
  return readDocument<RemoteVisit>(json, [](Reader& r, RemoteVisit& v) {
    v.login = r.text("login");
    v.name = r.text("name");
    v.userAgent = r.optionalText("userAgent");
    v.at = r.number("at");
  });
}

// Folders and allowed logins are written even when empty, while the optional members appear only
// when set, so the receiver can tell "not given" from "empty".
QByteArray SettingsUpdate::write() const {
  QJsonArray folderList;
  for (const FolderUpdate& f : folders) {
    QJsonObject o;
    putIf(o, QStringLiteral("originalName"), f.originalName);
    put(o, QStringLiteral("name"), f.name);
    put(o, QStringLiteral("role"), f.role);
    put(o, QStringLiteral("path"), f.path);
    if (f.settleSeconds) put(o, QStringLiteral("settleSeconds"), static_cast<double>(*f.settleSeconds));
    folderList.push_back(o);
  }
  QJsonObject doc;
  put(doc, QStringLiteral("folders"), folderList);
  putIf(doc, QStringLiteral("keepTo"), keepTo);
  put(doc, QStringLiteral("allowedLogins"), QJsonArray::fromStringList(allowedLogins));
  putIf(doc, QStringLiteral("bind"), bind);
  return QJsonDocument(doc).toJson(QJsonDocument::Compact);
}

std::optional<CLIError> readErrorObject(const QByteArray& json) {
  const auto object = parseObject(json);
  if (!object) return std::nullopt;
  const QJsonValue error = object->value(QStringLiteral("error"));
  // A missing "error" member ends here too, as an undefined value. An error without a text message
  // also gives none, through `readCLIError`.
  if (!error.isObject()) return std::nullopt;
  return readCLIError(error.toObject());
}

}  // namespace tavernel
