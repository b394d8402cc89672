#pragma once
// One QApplication per test program under the offscreen platform, and where screenshots go.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace tavernel_test {

// The app's own settings (QSettings in the user's scope) go to a folder of this test program's,
// removed when it ends, never to the user's: Qt reads where they go once per program.
inline void useScratchSettings() {
  static const QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/tavernel-ui-settings-XXXXXX"));
  qputenv("XDG_CONFIG_HOME", folder.path().toUtf8());
}

// Held by a test for its whole body, so the application ends before the program's statics.
// When it ends, every widget of the test must be gone with the window that owned it: one left over
// has no owner (a widget never deleted, or one left to a deleteLater that no event loop ran) and
// would outlive its application.
class WidgetsApp {
 public:
  WidgetsApp() {
    useScratchSettings();
    // Offscreen, a screen with room for every window at its own size, at scale 1 and 2 (the
    // platform's own is 800 x 600): the windows' pictures show them as laid out. The windows on
    // real screen sizes are the X server's tests (under_screens.sh).
    QTemporaryFile screens(QDir::tempPath() + QStringLiteral("/tavernel-offscreen-XXXXXX.json"));
    const bool offscreen = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    if (offscreen && screens.open()) {
      screens.write(R"({"screens": [{"name": "Large", "x": 0, "y": 0, "width": 3840, "height": 2400,
                                     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
      screens.flush();
      qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens.fileName()).toUtf8());
    }
    app_ = std::make_unique<QApplication>(argc_, argv_);
    if (offscreen) qunsetenv("QT_QPA_PLATFORM");
  }
  ~WidgetsApp() {
    QStringList left;
    for (const QWidget* w : QApplication::allWidgets())
      left << QString::fromUtf8(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName();
    EXPECT_TRUE(left.isEmpty()) << "widgets outlive the test: " << left.join(QStringLiteral(", ")).toStdString();
  }
  WidgetsApp(const WidgetsApp&) = delete;
  WidgetsApp& operator=(const WidgetsApp&) = delete;
  QApplication& operator*() { return *app_; }

 private:
  int argc_ = 1;
  char name_[18] = "tavernel_ui_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// The build tree's app-screenshots/ folder, next to the test programs' folder (its subfolder
// $TAVERNEL_SCREENSHOT_DIR when that is set).
inline QString screenshotPath(const QString& name) {
  QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../app-screenshots");
  if (const QString sub = qEnvironmentVariable("TAVERNEL_SCREENSHOT_DIR"); !sub.isEmpty()) folder += QLatin1Char('/') + sub;
  QDir dir(folder);
  dir.mkpath(QStringLiteral("."));
  return dir.absoluteFilePath(name + QStringLiteral(".png"));
}

// What zbarimg reads in a picture, or an empty text.
inline QString decodedQR(const QString& png) {
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
  if (!zbar.waitForFinished(10'000)) return {};
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Whether `w`, which has the keyboard's focus, shows a mark for it: it looks different without the
// focus. The focus comes back to it.
inline bool showsFocusMark(QWidget& w) {
  QCoreApplication::processEvents();
  if (!w.hasFocus()) return false;
  const QImage marked = w.grab().toImage();
  w.clearFocus();
  const QImage plain = w.grab().toImage();
  w.setFocus(Qt::OtherFocusReason);
  QCoreApplication::processEvents();
  return marked != plain;
}

inline bool saveScreenshot(QWidget& widget, const QString& name) {
  return widget.grab().save(screenshotPath(name));
}

}  // namespace tavernel_test
