#pragma once
// One QApplication per test program under the offscreen platform, and where screenshots go.

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <memory>

namespace tavernel_test {

inline QApplication& widgetsApp() {
  static int argc = 1;
  static char name[] = "tavernel_ui_tests";
  static char* argv[] = {name, nullptr};
  static const std::unique_ptr<QApplication> app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<QApplication>(argc, argv);
  }();
  return *app;
}

// The build tree's app-screenshots/ folder, next to the test programs' folder.
inline QString screenshotPath(const QString& name) {
  QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/../app-screenshots"));
  dir.mkpath(QStringLiteral("."));
  return dir.absoluteFilePath(name + QStringLiteral(".png"));
}

inline bool saveScreenshot(QWidget& widget, const QString& name) {
  return widget.grab().save(screenshotPath(name));
}

}  // namespace tavernel_test
