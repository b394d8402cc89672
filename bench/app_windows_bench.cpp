// How long the settings window and the setup wizard take from being asked for to their content
// drawn (the window's own `settings get` runs afterwards and isn't waited for), offscreen.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <memory>

#include "app_shell.hpp"
#include "settings_window.hpp"
#include "setup_window.hpp"

namespace {

// Times each window from the call that opens it until it has been rendered to a pixmap. One
// application, controller and shell, built on first use, serve both benchmarks, with ten folders
// handed to the controller as its settings instead of being read from a file. Each iteration opens
// the window by its id, draws it, and closes it again with the timer paused. The shared objects
// are dropped in main, before static destruction begins.
struct AppFixture {
  // Members are destroyed in reverse order, so the shell goes before the server it refers to, the
  // widgets before the application, and the directory last.
  QTemporaryDir home;
  std::unique_ptr<QApplication> app;
  std::unique_ptr<tavernel::Paths> paths;
  std::unique_ptr<tavernel::ServerController> server;
  std::unique_ptr<tavernel::AppShell> shell;

  AppFixture() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and uses argv for its whole life, so these outlive
    // the constructor.
    static int argc = 1;
    static char name[] = "app_windows_bench";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/xdg"));
    env.insert(QStringLiteral("MORVEL_CONFIG_DIR"), home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("MORVEL_BIN"), QCoreApplication::applicationDirPath() + QStringLiteral("/morvel"));
    paths = std::make_unique<tavernel::Paths>(env, QString());
    server = std::make_unique<tavernel::ServerController>(*paths);
    tavernel::ConfigSettings s;
    s.exists = true;
    s.bind = QStringLiteral("127.0.0.1:1");
    // Folder 0 is the inbox and folders 1 to 9 are libraries, so "Folder 1" below names a library.
    for (int i = 0; i < 10; ++i)
      s.folders.push_back({QStringLiteral("Folder %1").arg(i), i == 0 ? QStringLiteral("inbox") : QStringLiteral("library"),
                           QStringLiteral("~/Music/folder-%1").arg(i), false, 10});
    s.keepTo = QStringLiteral("Folder 1");
    server->adoptSettings(s);
    shell = std::make_unique<tavernel::AppShell>(*server, false, [] {});
  }
};

std::unique_ptr<AppFixture>& fixtureSlot() {
  static std::unique_ptr<AppFixture> f;
  return f;
}

AppFixture& fixture() {
  if (!fixtureSlot()) fixtureSlot() = std::make_unique<AppFixture>();
  return *fixtureSlot();
}

void open(benchmark::State& state, const QString& id) {
  AppFixture& f = fixture();
  for (auto _ : state) {
    QWidget& window = f.shell->openWindow(id);
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(window.grab());  // drawn
    state.PauseTiming();
    f.shell->closeWindow(id);
    // Handles the events left by closing while the timer is still paused, so they don't count
    // towards the next opening.
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}

void BM_SettingsWindowDrawn(benchmark::State& state) { open(state, QStringLiteral("settings")); }
void BM_SetupWindowDrawn(benchmark::State& state) {
  fixture().server->setSetupStep(tavernel::SetupStep::phone);
  open(state, QStringLiteral("setup"));
}

}  // namespace

BENCHMARK(BM_SettingsWindowDrawn)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SetupWindowDrawn)->Unit(benchmark::kMillisecond)->Iterations(20);
// The windows and the application end before the program's statics do.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixtureSlot().reset();
  return 0;
}
