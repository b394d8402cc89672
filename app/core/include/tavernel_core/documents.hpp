#pragma once
// The JSON documents the app exchanges with the server program: what `settings get` prints, what
// `settings set` reads, the tailnet status and the remote visits of the HTTP interface.
// Members are lowerCamelCase; on the wire every key is their snake_case form.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace tavernel {

// `configFile` -> "config_file": each upper-case letter becomes "_" and its lower-case form.
QString snakeCase(const QString& member);

struct CLIError {
  std::optional<QString> key;  // a key path such as "server.bind"
  QString message;
  // The message after the file and key it is about ("config.toml: server.bind: use 127.0.0.1 …"),
  // so that it says what to change where no control of the window shows that key; one about no key
  // as it is.
  QString withKey() const;
  bool operator==(const CLIError&) const = default;
};

struct FolderInfo {
  QString name;
  QString role;  // "inbox" or "library"
  QString path;
  bool exists = false;
  qint64 settleSeconds = 0;
  bool operator==(const FolderInfo&) const = default;
};

struct ConfigSettings {
  QString configFile;
  bool exists = false;
  QString bind;
  QList<FolderInfo> folders;
  std::optional<QString> keepTo;
  QStringList allowedLogins;
  std::optional<CLIError> error;
  bool operator==(const ConfigSettings&) const = default;

  // None when the bytes are not such a document (a required member missing, null or mistyped).
  static std::optional<ConfigSettings> read(const QByteArray& json);
};

struct NetStatus {
  QString state;
  std::optional<QString> authUrl;
  std::optional<QString> name;
  std::optional<QString> ip;
  std::optional<QString> login;
  std::optional<bool> https;
  std::optional<QString> error;
  std::optional<QString> helperError;  // why the tailnet helper last failed, in its own words
  bool operator==(const NetStatus&) const = default;

  // The phone's address while the tailnet runs: "https://NAME/" (or "http://" without HTTPS).
  std::optional<QUrl> phoneURL() const;
  static std::optional<NetStatus> read(const QByteArray& json);
};

struct RemoteVisit {
  QString login;
  QString name;
  std::optional<QString> userAgent;
  double at = 0;  // Unix seconds
  bool operator==(const RemoteVisit&) const = default;

  // "iPhone", "iPad", "Android phone" or "phone", from the user agent.
  QString device() const;
  static std::optional<RemoteVisit> read(const QByteArray& json);
};

struct FolderUpdate {
  std::optional<QString> originalName;
  QString name;
  QString role;
  QString path;
  std::optional<qint64> settleSeconds;
};

struct SettingsUpdate {
  QList<FolderUpdate> folders;
  std::optional<QString> keepTo;
  QStringList allowedLogins;
  std::optional<QString> bind;

  // Absent optional members are left out, never written as null.
  QByteArray write() const;
};

// The `CLIError` under the member "error" of an object ({"error": {"key", "message"}}), if it reads.
std::optional<CLIError> readErrorObject(const QByteArray& json);

}  // namespace tavernel
