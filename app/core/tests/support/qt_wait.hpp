#pragma once
// An application object for tests of the Qt layer, and a wait that runs its event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace tavernel_test {

inline QCoreApplication& qtApp() {
  static int argc = 1;
  static char name[] = "tavernel-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the event loop until `done` is true or `limitMs` passed; answers `done()`.
inline bool waitFor(const std::function<bool()>& done, int limitMs = 20000) {
  if (QCoreApplication::instance() == nullptr) qtApp();  // a widget test has its own application
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return done();
}

}  // namespace tavernel_test
