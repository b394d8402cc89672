// Requests to the real server: an application-wide proxy that answers nothing is never used, and
// the answers of a server whose tailnet helper can't start read as a status that isn't "running",
// "no visit", and a logout refused with a message.

#include "http_client.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"

using tavernel_test::waitFor;
namespace cli = tavernel::MorvelCLI;

TEST(ServerHttp, TalksToTheServerDirectlyAndReadsItsAnswers) {
  tavernel_test::qtApp();
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1));
  tavernel_test::AppHome h;
  const int port = tavernel_test::freePort();
  const QString bind = QStringLiteral("127.0.0.1:%1").arg(port);
  h.writeConfig(bind);
  QProcess server;
  // A helper that can't be started, so the logout's refusal doesn't race a helper's exit.
  QProcessEnvironment env = h.env();
  env.insert(QStringLiteral("MORVEL_NET_BIN"), h.home + QStringLiteral("/no-such-helper"));
  server.setProcessEnvironment(env);
  server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server.start(h.morvel, {QStringLiteral("--config"), h.home + QStringLiteral("/config"), QStringLiteral("--data"),
                          h.home + QStringLiteral("/data"), QStringLiteral("serve")});

  tavernel::ServerHttp http;
  QObject context;
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::optional<int> answer;
    http.get(QUrl(QStringLiteral("http://%1/").arg(bind)), std::chrono::milliseconds(1000), &context,
             [&](const tavernel::HttpAnswer& a) { answer = a.status; });
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    status = *answer;
    if (status != 200) waitFor([] { return false; }, 100);
  }
  ASSERT_EQ(status, 200);

  std::optional<std::optional<tavernel::RemoteVisit>> denied;
  cli::visit(http, QStringLiteral("last-denied"), bind, &context, [&](auto v) { denied = v; });
  std::optional<std::optional<tavernel::NetStatus>> net;
  cli::net(http, bind, &context, [&](auto n) { net = n; });
  std::optional<std::optional<QString>> logout;
  cli::netLogout(http, bind, &context, [&](auto m) { logout = m; });
  ASSERT_TRUE(waitFor([&] { return denied && net && logout; }));
  EXPECT_EQ(*denied, std::nullopt);  // null: nobody was refused yet
  ASSERT_TRUE(net->has_value());
  EXPECT_NE((*net)->state, QStringLiteral("running"));
  ASSERT_TRUE(logout->has_value());
  EXPECT_FALSE((*logout)->isEmpty());

  std::optional<std::optional<QString>> bad;
  cli::netLogout(http, QStringLiteral("no such host:80:1"), &context, [&](auto m) { bad = m; });
  EXPECT_EQ(bad, std::optional<std::optional<QString>>(QStringLiteral("Bad address no such host:80:1")));

  server.terminate();
  EXPECT_TRUE(server.waitForFinished(10000));
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

// A server that takes the connection and never answers, and one that hangs up halfway through its
// answer: no status, no visit, and the logout says what happened, each within its time limit.
TEST(ServerHttp, AServerThatStallsOrHangsUpGivesNothingInTime) {
  tavernel_test::qtApp();
  for (const bool hangUp : {false, true}) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
      while (QTcpSocket* s = listener.nextPendingConnection()) {
        held.emplace_back(s);
        if (!hangUp) continue;
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          s->write("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"state\": \"runn");
          s->flush();
          s->disconnectFromHost();
        });
      }
    });
    const QString bind = QStringLiteral("127.0.0.1:%1").arg(listener.serverPort());
    tavernel::ServerHttp http;
    QObject context;
    QElapsedTimer t;
    t.start();
    std::optional<std::optional<tavernel::NetStatus>> net;
    std::optional<std::optional<tavernel::RemoteVisit>> visit;
    std::optional<std::optional<QString>> logout;
    cli::net(http, bind, &context, [&](auto n) { net = n; });
    cli::visit(http, QStringLiteral("last-denied"), bind, &context, [&](auto v) { visit = v; });
    cli::netLogout(http, bind, &context, [&](auto m) { logout = m; });
    ASSERT_TRUE(waitFor([&] { return net && visit && logout; }, 8000)) << hangUp;
    EXPECT_LT(t.elapsed(), 7000);
    EXPECT_EQ(*net, std::nullopt);
    EXPECT_EQ(*visit, std::nullopt);
    ASSERT_TRUE(logout->has_value());
    EXPECT_FALSE((*logout)->isEmpty());
  }
}
