#pragma once
// Requests to the local server: no proxy ever, a time limit on each, answers on the calling thread.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

#include "tavernel_core/documents.hpp"

namespace tavernel {

struct HttpAnswer {
  int status = 0;                           // 0 when no HTTP answer arrived
  QByteArray body;
  std::optional<QString> transportError;  // set with status 0
};

class ServerHttp {
 public:
  ServerHttp();
  void get(const QUrl& url, std::chrono::milliseconds limit, QObject* context, std::function<void(HttpAnswer)> done);
  void post(const QUrl& url, std::chrono::milliseconds limit, QObject* context, std::function<void(HttpAnswer)> done);

 private:
  void send(bool post, const QUrl& url, std::chrono::milliseconds limit, QObject* context,
            std::function<void(HttpAnswer)> done);
  QNetworkAccessManager manager_;
};

namespace MorvelCLI {
// GET /api/net: the tailnet status, or none.
void net(ServerHttp& http, const QString& bind, QObject* context, std::function<void(std::optional<NetStatus>)> done);
// POST /api/net/logout: none on success, else the message to show.
void netLogout(ServerHttp& http, const QString& bind, QObject* context,
               std::function<void(std::optional<QString>)> done);
// GET /api/devices/WHICH ("last-denied" or "last-remote"): the visit, or none.
void visit(ServerHttp& http, const QString& which, const QString& bind, QObject* context,
           std::function<void(std::optional<RemoteVisit>)> done);
}  // namespace MorvelCLI

}  // namespace tavernel
