#pragma once
// An application object for tests of the Qt layer, and a wait that runs its event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace tavernel_test {

// It lives until the program ends: only for programs whose tests make no application object of
// their own (Qt supports one at a time).
inline QCoreApplication& qtApp() {
  static int argc = 1;
  static char name[] = "tavernel-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the event loop of the application that exists until `done` is true or `limitMs` passed;
// answers `done()`.
inline bool pumpUntil(const std::function<bool()>& done, int limitMs = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return done();
}

// The same, with the tests' own application object.
inline bool waitFor(const std::function<bool()>& done, int limitMs = 20000) {
  qtApp();
  return pumpUntil(done, limitMs);
}

}  // namespace tavernel_test
