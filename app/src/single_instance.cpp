/*
 * Settles which process is the running copy with a file lock; the socket beside it only carries
 * the request. That request is percent-encoded `name=value` lines closed by `end`, and the reply
 * is `ok`. claim() takes the lock and listens, or connects and blocks until it is answered or out
 * of patience. In the first copy answer() runs from the event loop, so later starts get their
 * reply only once that loop turns.
 */
#include "single_instance.hpp"

#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

namespace tavernel {

namespace {

constexpr qsizetype k_requestLimit = 4096;
const QByteArray k_end = QByteArrayLiteral("end\n");
const QByteArray k_ok = QByteArrayLiteral("ok\n");

QString socketIn(const QString& folder) { return folder + QStringLiteral("/app.socket"); }

// The first matching line wins. `setup=` with nothing after it gives an empty string, not nullopt,
// so "asked without a value" stays distinct from "not asked".
std::optional<QString> valueOf(const QList<QByteArray>& lines, const QByteArray& name) {
  for (const QByteArray& line : lines)
    if (line.startsWith(name + '=')) return QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(name.size() + 1)));
  return std::nullopt;
}

}  // namespace

SingleInstance::SingleInstance(const QProcessEnvironment& env) : folder_(folderFor(env)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
    }
  });
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::folderFor(const QProcessEnvironment& env) {
  const QString runtime = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return runtime + QStringLiteral("/tavernel");
  return QDir::tempPath() + QStringLiteral("/tavernel-") + QString::number(::getuid());
}

QByteArray SingleInstance::requestOf(const std::optional<QString>& showSetup, const std::optional<QString>& showSettings) {
  QByteArray request;
  // Encoding turns a newline in the value into %0A, so a value can't end its line early or pass
  // for the `end` line.
  if (showSetup) request += "setup=" + showSetup->toUtf8().toPercentEncoding() + '\n';
  if (showSettings) request += "settings=" + showSettings->toUtf8().toPercentEncoding() + '\n';
  return request + k_end;
}

SingleInstance::Role SingleInstance::claim(const QByteArray& request, int patience) {
  if (!QDir().mkpath(folder_) ||
      !QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    error_ = QStringLiteral("Couldn't make the folder ") + folder_;
    return Role::failed;
  }
  const QString socket = socketIn(folder_);
  lock_ = std::make_unique<QLockFile>(folder_ + QStringLiteral("/app.lock"));
  lock_->setStaleLockTime(0);  // stale only when its process is gone
  if (lock_->tryLock(0)) {
    // The lock is ours, so a socket file left there is a crashed copy's.
    QLocalServer::removeServer(socket);
    // Takes effect only when set before listen().
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (server_.listen(socket)) return Role::first;
    error_ = QStringLiteral("Couldn't listen on ") + socket + QStringLiteral(": ") + server_.errorString();
    return Role::failed;
  }
  // Another copy runs; it may not listen yet when both started at once.
  QElapsedTimer waited;
  waited.start();
  QLocalSocket peer;
  while (true) {
    peer.connectToServer(socket);
    // The wait is what remains of the patience, but at least 1 ms: with 5000 allowed and 5001
    // elapsed the difference is -1, which Qt takes as no timeout at all.
    if (peer.waitForConnected(std::max(1, patience - static_cast<int>(waited.elapsed())))) break;
    if (waited.elapsed() >= patience) {
      error_ = QStringLiteral("Tavernel is already running but didn't answer (") + peer.errorString() + QLatin1Char(')');
      return Role::failed;
    }
    QThread::msleep(100);
  }
  peer.write(request);
  QByteArray reply;
  while (!reply.contains('\n') && peer.waitForReadyRead(std::max(1, patience - static_cast<int>(waited.elapsed()))))
    reply += peer.readAll();
  if (reply != k_ok) {
    error_ = QStringLiteral("Tavernel is already running but didn't answer");
    return Role::failed;
  }
  return Role::handedOver;
}

void SingleInstance::answer(QLocalSocket* socket) {
  QByteArray text = socket->property("request").toByteArray() + socket->readAll();
  if (text.size() > k_requestLimit) return socket->abort();
  // The newline before `end` matters: `setup=end` also finishes with "end\n", yet the request
  // isn't complete there. The partial text is kept on the socket, so each connection has its own
  // buffer.
  if (text != k_end && !text.endsWith(QByteArray(1, '\n') + k_end)) {
    socket->setProperty("request", text);  // the rest comes later
    return;
  }
  const QList<QByteArray> lines = text.split('\n');
  // The reply goes out before the signal, so `ok` means the request was received, not that its
  // windows are open.
  socket->write(k_ok);
  socket->flush();
  socket->disconnectFromServer();
  emit handedOver(valueOf(lines, "setup"), valueOf(lines, "settings"));
}

}  // namespace tavernel
