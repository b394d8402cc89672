#pragma once
// One Tavernel per user. The first copy to start holds a lock file and listens on a local socket in
// the user's runtime folder; a later start hands its launch requests (MORVEL_SHOW_SETUP,
// MORVEL_SHOW_SETTINGS) to it through the socket, waits for its answer and ends.

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <optional>

class QLocalSocket;

namespace tavernel {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role { first, handedOver, failed };

  explicit SingleInstance(const QProcessEnvironment& env);
  ~SingleInstance() override;

  // $XDG_RUNTIME_DIR/tavernel, else a private folder in the system's temporary folder.
  static QString folderFor(const QProcessEnvironment& env);
  // What a start asks of the running copy: the values of the two variables it has set.
  static QByteArray requestOf(const std::optional<QString>& showSetup, const std::optional<QString>& showSettings);

  // Becomes the running copy (first), or hands `request` to the running one (handedOver), waiting
  // up to `patience` ms for it to answer; failed, with `error()`, when neither worked.
  Role claim(const QByteArray& request, int patience = 5000);
  const QString& error() const { return error_; }

 signals:
  // A later start asked for these.
  void handedOver(std::optional<QString> showSetup, std::optional<QString> showSettings);

 private:
  void answer(QLocalSocket* socket);

  QString folder_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  QString error_;
};

}  // namespace tavernel
