/*
 * Hands settings reads and saves to command runs bound to one context object, and restarts to the
 * server controller.
 */
#include "settings_saver.hpp"

#include <memory>

#include "cli_runner.hpp"

namespace tavernel {

void ControllerSaver::read(std::function<void(std::variant<ConfigSettings, CLIError>)> done) {
  MorvelCLI::settings(server_.paths(), &context_, std::move(done));
}

void ControllerSaver::save(const SettingsUpdate& update, std::function<void(std::optional<CLIError>)> done) {
  MorvelCLI::save(server_.paths(), update, &context_, std::move(done));
}

void ControllerSaver::restart(std::function<void(std::optional<ConfigSettings>)> done) {
  // Shared, since the slot and the restart callback both outlive this call. The callback
  // disconnects first, so a later settings change no longer touches the flag.
  auto fresh = std::make_shared<bool>(false);
  auto watch = std::make_shared<QMetaObject::Connection>(
      QObject::connect(&server_, &ServerController::settingsChanged, &context_, [fresh] { *fresh = true; }));
  server_.restart([&server = server_, fresh, watch, done = std::move(done)] {
    QObject::disconnect(*watch);
    done(*fresh ? server.settings() : std::nullopt);
  });
}

}  // namespace tavernel
