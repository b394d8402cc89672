/*
 * Sends GET and empty POST requests to the server at a bind address and hands each result to a
 * callback. Both kinds go through `send`, which reduces a finished reply to either a status with a
 * body or a transport error. The MorvelCLI functions build the URL, pick the time limit and parse
 * the result. When no URL can be built, they call `done` before they return, without a request.
 */
#include "http_client.hpp"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "tavernel_core/morvel_cli.hpp"

namespace tavernel {
namespace {

std::optional<QUrl> serverUrl(const QString& bind, const QString& path) {
  const QUrl url(QStringLiteral("http://") + bind + path, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url;
}

constexpr std::chrono::milliseconds k_readLimit{2000};
constexpr std::chrono::milliseconds k_logoutLimit{5000};

}  // namespace

ServerHttp::ServerHttp() { manager_.setProxy(QNetworkProxy::NoProxy); }

void ServerHttp::get(const QUrl& url, std::chrono::milliseconds limit, QObject* context,
                     std::function<void(HttpAnswer)> done) {
  send(false, url, limit, context, std::move(done));
}

void ServerHttp::post(const QUrl& url, std::chrono::milliseconds limit, QObject* context,
                      std::function<void(HttpAnswer)> done) {
  send(true, url, limit, context, std::move(done));
}

void ServerHttp::send(bool post, const QUrl& url, std::chrono::milliseconds limit, QObject* context,
                      std::function<void(HttpAnswer)> done) {
  QNetworkRequest request(url);
  // The limit runs while no bytes move, not over the whole exchange. When it expires, the reply
  // finishes with a cancelled error (5), which counts as broken below.
  request.setTransferTimeout(static_cast<int>(limit.count()));
  // Redirects aren't followed: a 302 reaches the caller as status 302.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = post ? manager_.post(request, QByteArray()) : manager_.get(request);
  QObject::connect(reply, &QNetworkReply::finished, context, [reply, done = std::move(done)] {
    reply->deleteLater();
    HttpAnswer answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A connection that broke or timed out counts as no answer, even when a status line had come:
    // half an answer is not one (network errors are 1-99, proxy errors 101-199).
    const int error = reply->error();
    // A refused connection (1) is broken. A 404 also sets an error (203), but lies outside the
    // range, so its status and body are passed on.
    const bool broken = error > 0 && error < 200;
    if (status.isValid() && !broken) {
      answer.status = status.toInt();
      answer.body = reply->readAll();
    } else {
      answer.transportError = reply->errorString();
    }
    done(std::move(answer));
  });
}

namespace MorvelCLI {

void net(ServerHttp& http, const QString& bind, QObject* context, std::function<void(std::optional<NetStatus>)> done) {
  const auto url = serverUrl(bind, QStringLiteral("/api/net"));
  if (!url) return done(std::nullopt);
  http.get(*url, k_readLimit, context,
           [done = std::move(done)](const HttpAnswer& a) { done(netFrom(a.status, a.body)); });
}

void netLogout(ServerHttp& http, const QString& bind, QObject* context,
               std::function<void(std::optional<QString>)> done) {
  const auto url = serverUrl(bind, QStringLiteral("/api/net/logout"));
  if (!url) return done(badAddress(bind));
  // The transport error goes along here, since the result is a message for the user; the two GET
  // functions pass only status and body.
  http.post(*url, k_logoutLimit, context, [done = std::move(done)](const HttpAnswer& a) {
    done(netLogoutFrom(a.transportError, a.status, a.body));
  });
}

void visit(ServerHttp& http, const QString& which, const QString& bind, QObject* context,
           std::function<void(std::optional<RemoteVisit>)> done) {
  const auto url = serverUrl(bind, QStringLiteral("/api/devices/") + which);
  if (!url) return done(std::nullopt);
  http.get(*url, k_readLimit, context,
           [done = std::move(done)](const HttpAnswer& a) { done(visitFrom(a.status, a.body)); });
}

}  // namespace MorvelCLI
}  // namespace tavernel
