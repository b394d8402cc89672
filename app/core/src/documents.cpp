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

  QString text(const QString& member) {
    const QJsonValue v = value(member);
    if (!v.isString()) return fail(QString());
    return v.toString();
  }
  std::optional<QString> optionalText(const QString& member) {
    const QJsonValue v = value(member);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isString()) return fail(std::optional<QString>());
    return v.toString();
  }
  bool boolean(const QString& member) {
    const QJsonValue v = value(member);
    if (!v.isBool()) return fail(false);
    return v.toBool();
  }
  std::optional<bool> optionalBoolean(const QString& member) {
    const QJsonValue v = value(member);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isBool()) return fail(std::optional<bool>());
    return v.toBool();
  }
  double number(const QString& member) {
    const QJsonValue v = value(member);
    if (!v.isDouble()) return fail(0.0);
    return v.toDouble();
  }
  qint64 wholeNumber(const QString& member) {
    const double d = number(member);
    if (!ok_ || std::trunc(d) != d || std::fabs(d) > 9.0e15) return fail(qint64{0});
    return static_cast<qint64>(d);
  }
  QJsonArray array(const QString& member) {
    const QJsonValue v = value(member);
    if (!v.isArray()) return fail(QJsonArray());
    return v.toArray();
  }
  QStringList texts(const QString& member) {
    QStringList out;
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
      if (!one) return fail(QList<T>());
      out.push_back(std::move(*one));
    }
    return out;
  }
  // Null or missing gives none; anything else must be an object.
  std::optional<QJsonObject> optionalObject(const QString& member) {
    const QJsonValue v = value(member);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isObject()) return fail(std::optional<QJsonObject>());
    return v.toObject();
  }

  template <typename T>
  T fail(T value) {
    ok_ = false;
    return value;
  }

 private:
  QJsonValue value(const QString& member) const { return object_.value(snakeCase(member)); }

  QJsonObject object_;
  bool ok_ = true;
};

std::optional<QJsonObject> parseObject(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

std::optional<CLIError> readCLIError(const QJsonObject& object) {
  Reader r(object);
  CLIError e{r.optionalText("key"), r.text("message")};
  if (!r.ok()) return std::nullopt;
  return e;
}

std::optional<FolderInfo> readFolder(const QJsonObject& object) {
  Reader r(object);
  FolderInfo f;
  f.name = r.text("name");
  f.role = r.text("role");
  f.path = r.text("path");
  f.exists = r.boolean("exists");
  f.settleSeconds = r.wholeNumber("settleSeconds");
  if (!r.ok()) return std::nullopt;
  return f;
}

void put(QJsonObject& object, const QString& member, const QJsonValue& value) {
  object.insert(snakeCase(member), value);
}

void putIf(QJsonObject& object, const QString& member, const std::optional<QString>& value) {
  if (value) put(object, member, *value);
}

}  // namespace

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
  const auto object = parseObject(json);
  if (!object) return std::nullopt;
  Reader r(*object);
  ConfigSettings s;
  s.configFile = r.text("configFile");
  s.exists = r.boolean("exists");
  s.bind = r.text("bind");
  s.folders = r.objects<FolderInfo>("folders", readFolder);
  s.keepTo = r.optionalText("keepTo");
  s.allowedLogins = r.texts("allowedLogins");
  if (const auto error = r.optionalObject("error")) {
    s.error = readCLIError(*error);
    if (!s.error) r.fail(0);
  }
  if (!r.ok()) return std::nullopt;
  return s;
}

std::optional<QUrl> NetStatus::phoneURL() const {
  if (state != QLatin1String("running") || !name || name->isEmpty()) return std::nullopt;
  const QString scheme = https.value_or(false) ? QStringLiteral("https") : QStringLiteral("http");
  const QUrl url(scheme + QStringLiteral("://") + *name + QLatin1Char('/'), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url;
}

std::optional<NetStatus> NetStatus::read(const QByteArray& json) {
  const auto object = parseObject(json);
  if (!object) return std::nullopt;
  Reader r(*object);
  NetStatus s;
  s.state = r.text("state");
  s.authUrl = r.optionalText("authUrl");
  s.name = r.optionalText("name");
  s.ip = r.optionalText("ip");
  s.login = r.optionalText("login");
  s.https = r.optionalBoolean("https");
  s.error = r.optionalText("error");
  if (!r.ok()) return std::nullopt;
  return s;
}

QString RemoteVisit::device() const {
  const QString agent = userAgent.value_or(QString());
  if (agent.contains(QLatin1String("iPhone"))) return QStringLiteral("iPhone");
  if (agent.contains(QLatin1String("iPad"))) return QStringLiteral("iPad");
  if (agent.contains(QLatin1String("Android"))) return QStringLiteral("Android phone");
  if (agent.contains(QLatin1String("CFNetwork"))) return QStringLiteral("iPhone");
  return QStringLiteral("phone");
}

std::optional<RemoteVisit> RemoteVisit::read(const QByteArray& json) {
  const auto object = parseObject(json);
  if (!object) return std::nullopt;
  Reader r(*object);
  RemoteVisit v;
  v.login = r.text("login");
  v.name = r.text("name");
  v.userAgent = r.optionalText("userAgent");
  v.at = r.number("at");
  if (!r.ok()) return std::nullopt;
  return v;
}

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
  if (!error.isObject()) return std::nullopt;
  return readCLIError(error.toObject());
}

}  // namespace tavernel
