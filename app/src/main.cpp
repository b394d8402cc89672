// Tavernel, the menu-bar app: a tray icon and menu (or a small window where there is no tray) over
// the server it keeps running. Quit, SIGTERM, SIGINT and the end of the session stop the server,
// then the app.

#include <signal.h>

#include <cstdio>

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include "app_shell.hpp"
#include "quit_signals.hpp"
#include "single_instance.hpp"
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
  const auto env = [](const char* name) {
    return qEnvironmentVariableIsSet(name) ? std::optional<QString>(qEnvironmentVariable(name)) : std::nullopt;
  };
  // One copy per user: a second start hands its requests to the running one and ends.
  tavernel::SingleInstance instance(paths.environment());
  switch (instance.claim(tavernel::SingleInstance::requestOf(env("MORVEL_SHOW_SETUP"), env("MORVEL_SHOW_SETTINGS")))) {
    case tavernel::SingleInstance::Role::handedOver: return 0;
    case tavernel::SingleInstance::Role::failed:
      std::fprintf(stderr, "Tavernel: %s\n", qPrintable(instance.error()));
      return 1;
    case tavernel::SingleInstance::Role::first: break;
  }
  tavernel::ServerController server(paths);
  tavernel::QuitSignals quitSignals;

  bool quitting = false;
  const auto quit = [&] {
    if (std::exchange(quitting, true)) return;
    server.stop([] { QCoreApplication::quit(); });
  };
  QObject::connect(&quitSignals, &tavernel::QuitSignals::received, &app, quit);
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, quit);

  tavernel::AppShell shell(server, qEnvironmentVariableIsEmpty("TAVERNEL_NO_TRAY"), quit);

  QObject::connect(&instance, &tavernel::SingleInstance::handedOver, &shell,
                   [&](std::optional<QString> setup, std::optional<QString> settings) {
                     shell.launchedAgain(tavernel::launchRequests(setup, settings));
                   });

  QTimer::singleShot(0, &app, [&] {
    shell.openRequested(tavernel::launchRequests(env("MORVEL_SHOW_SETUP"), env("MORVEL_SHOW_SETTINGS")));
    paths.moveOldLog();
    tavernel::XdgAutostart loginItem(paths.configHome(), paths.home());
    tavernel::LoginItem::followThisCopy(loginItem, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    if (!quitting) server.start();
  });
  return QApplication::exec();
}
