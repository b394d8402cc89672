// Tavernel, the menu-bar app. Until its menu exists it moves an old log into place, repairs the
// login item and keeps the server running; SIGTERM or SIGINT stops the server, then the app.

#include <signal.h>

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include "quit_signals.hpp"
#include "server_controller.hpp"
#include "tavernel_core/login_item.hpp"
#include "tavernel_core/paths.hpp"
#include "tavernel_core/xdg_autostart.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the app and its server
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tavernel"));
  QApplication::setQuitOnLastWindowClosed(false);

  const tavernel::Paths& paths = tavernel::Paths::shared();
  tavernel::ServerController server(paths);
  tavernel::QuitSignals quitSignals;

  bool quitting = false;
  QObject::connect(&quitSignals, &tavernel::QuitSignals::received, &app, [&] {
    if (std::exchange(quitting, true)) return;
    server.stop([] { QCoreApplication::quit(); });
  });

  QTimer::singleShot(0, &app, [&] {
    paths.moveOldLog();
    tavernel::XdgAutostart loginItem(paths.configHome(), paths.home());
    tavernel::LoginItem::followThisCopy(loginItem, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    if (!quitting) server.start();
  });
  return QApplication::exec();
}
