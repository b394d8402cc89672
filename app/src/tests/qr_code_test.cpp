#include "qr_code.hpp"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include "support/qt_print.hpp"
#include "ui_support.hpp"

using namespace tavernel;


TEST(QRCode, WholeModulesQuietZoneAndSmallestScale) {
  const QString address = QStringLiteral("https://tavernel.tail1.ts.net/");
  const auto image = QRCode::image(address, 180);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), image->height());
  EXPECT_GE(image->width(), 360);
  // The smallest whole scale that reaches 360 pixels: one step smaller falls short.
  const int modules = 29 + 2 * QRCode::quietModules;  // version 3 at level M holds this address
  ASSERT_EQ(image->width() % modules, 0);
  const int scale = image->width() / modules;
  EXPECT_LT((scale - 1) * modules, 360);
  // A white margin of at least one module on every side.
  for (int i = 0; i < image->width(); ++i) {
    for (int m = 0; m < scale; ++m) {
      const int far = image->width() - 1 - m;
      EXPECT_EQ(image->pixelIndex(i, m), 0);
      EXPECT_EQ(image->pixelIndex(m, i), 0);
      EXPECT_EQ(image->pixelIndex(i, far), 0);
      EXPECT_EQ(image->pixelIndex(far, i), 0);
    }
  }
  // Tiny sizes still give one pixel per module.
  const auto tiny = QRCode::image(address, 1);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->width(), modules);
}

TEST(QRCode, NoCodeForEmptyOrOversizedText) {
  EXPECT_FALSE(QRCode::image(QString(), 180));
  EXPECT_FALSE(QRCode::image(QString(3000, QLatin1Char('x')), 180));  // beyond level M's capacity
  EXPECT_FALSE(QRCode::image(QStringLiteral("x"), 0));
}

TEST(QRCode, ViewReadsBackAsTheAddress) {
  if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) GTEST_SKIP() << "zbarimg not installed";
  tavernel_test::WidgetsApp widgets;
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"qr-phone-address", "https://tavernel.tail1.ts.net/"},
      {"qr-long-name", "http://a-very-long-machine-name-for-a-dj-laptop.tail1234abcd.ts.net/"},
  };
  for (const auto& c : cases) {
    QRCodeView view(QString::fromUtf8(c.text), 180);
    EXPECT_EQ(view.accessibleName(), QStringLiteral("QR code for ") + QString::fromUtf8(c.text));
    const QString png = tavernel_test::screenshotPath(QString::fromUtf8(c.name));
    ASSERT_TRUE(view.grab().save(png));
    EXPECT_EQ(tavernel_test::decodedQR(png), QString::fromUtf8(c.text)) << c.name;
  }
  // Too long for a code: an empty card, not a crash.
  QRCodeView empty(QString(3000, QLatin1Char('x')), 180);
  EXPECT_TRUE(tavernel_test::saveScreenshot(empty, QStringLiteral("qr-too-long")));
  EXPECT_EQ(tavernel_test::decodedQR(tavernel_test::screenshotPath(QStringLiteral("qr-too-long"))), QString());
}
