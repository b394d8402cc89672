// Show Log hands a file address to the desktop, after making sure there is a file to show.

#include "show_log.hpp"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include "support/app_home.hpp"

namespace {

class Opener : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
  Q_INVOKABLE void open(const QUrl& url) { opened.push_back(url); }
};

}  // namespace

TEST(ShowLog, CreatesAMissingLogAndOpensIt) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "show-log-test";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  Opener opener;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");

  tavernel_test::AppHome h;
  const QString log = h.home + QStringLiteral("/state/tavernel/tavernel.log");
  tavernel::showLog(log);
  EXPECT_TRUE(std::filesystem::exists(log.toStdString()));
  ASSERT_EQ(opener.opened.size(), 1);
  EXPECT_EQ(opener.opened.front(), QUrl::fromLocalFile(log));
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

#include "show_log_test.moc"
