// Show Log hands the log's file address to the desktop, after making sure there is a file to show.

#include "show_log.hpp"

#include <gtest/gtest.h>

#include <QUrl>

#include "support/app_home.hpp"

TEST(ShowLog, CreatesAMissingLogAndOpensIt) {
  tavernel_test::AppHome h;
  const QString log = h.home + QStringLiteral("/state/tavernel/tavernel.log");
  QList<QUrl> opened;
  tavernel::showLog(log, [&](const QUrl& target, tavernel::OpenTarget what) {
    EXPECT_EQ(what, tavernel::OpenTarget::log);
    opened.push_back(target);
  });
  EXPECT_TRUE(std::filesystem::exists(log.toStdString()));
  EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(log)});
}
