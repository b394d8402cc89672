// The controller's observable members through Qt's property system.

#include "server_controller.hpp"

#include <gtest/gtest.h>

#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"

using tavernel::State;

TEST(ServerController, PropertiesAndTheirChangeSignals) {
  tavernel_test::qtApp();
  tavernel_test::AppHome h;
  const tavernel::Paths paths(h.env(), QString());
  tavernel::ServerController server(paths);
  std::vector<State> states;
  int settingsChanges = 0;
  std::vector<bool> wants;
  // The recorders are connected before `start`, so that they catch the passing `starting` state as
  // well.
  QObject::connect(&server, &tavernel::ServerController::stateChanged, [&](const State& s) { states.push_back(s); });
  QObject::connect(&server, &tavernel::ServerController::settingsChanged, [&] { ++settingsChanges; });
  QObject::connect(&server, &tavernel::ServerController::wantsSetupChanged, [&](bool w) { wants.push_back(w); });

  bool started = false;
  // Having no config.toml still completes the start: the callback runs, and the state ends at
  // needsSetup.
  server.start([&] { started = true; });  // no config.toml yet
  ASSERT_TRUE(tavernel_test::waitFor([&] { return started; }));
  EXPECT_EQ(states, (std::vector<State>{State::of(State::Kind::starting), State::of(State::Kind::needsSetup)}));
  EXPECT_EQ(server.property("state").value<State>(), State::of(State::Kind::needsSetup));
  EXPECT_EQ(settingsChanges, 1);
  // With no configured address, the URL is already filled with the default one.
  EXPECT_EQ(server.property("localURL").toUrl(), QUrl(QStringLiteral("http://127.0.0.1:8686/")));
  EXPECT_TRUE(server.property("wantsSetup").toBool());
  server.setProperty("wantsSetup", false);  // the window opened
  // The `true` came from the start and the `false` from the property write, which shows that
  // writing through the property system emits the signal too.
  EXPECT_EQ(wants, (std::vector<bool>{true, false}));
}
