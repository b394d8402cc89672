#pragma once
// The settings draft's way to the server: `settings get` and `settings set`, then the controller's restart.

#include <QObject>

#include "server_controller.hpp"
#include "tavernel_core/settings_draft.hpp"

namespace tavernel {

class ControllerSaver final : public SettingsSaver {
 public:
  explicit ControllerSaver(ServerController& server) : server_(server) {}
  void read(std::function<void(std::variant<ConfigSettings, CLIError>)> done) override;
  void save(const SettingsUpdate& update, std::function<void(std::optional<CLIError>)> done) override;
  // The settings are handed on only when this restart read them afresh.
  void restart(std::function<void(std::optional<ConfigSettings>)> done) override;

 private:
  ServerController& server_;
  QObject context_;  // drops answers that arrive after the saver is gone
};

}  // namespace tavernel
