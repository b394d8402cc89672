#pragma once
// Runs the server program for the `settings` commands: an argument vector (never a shell), both
// output pipes drained by the event loop while the input is written, a time limit after which the
// child is killed. Nothing here blocks the calling thread; `done` is called on it once.

#include <QObject>

#include <chrono>
#include <functional>
#include <optional>
#include <variant>

#include "tavernel_core/documents.hpp"
#include "tavernel_core/morvel_cli.hpp"
#include "tavernel_core/paths.hpp"

namespace tavernel::MorvelCLI {

// `done` is dropped when `context` goes first.
void run(const Paths& paths, const QStringList& arguments, const std::optional<QByteArray>& input, QObject* context,
         std::function<void(Output)> done, std::chrono::milliseconds limit = runLimit);

void settings(const Paths& paths, QObject* context, std::function<void(std::variant<ConfigSettings, CLIError>)> done);
void save(const Paths& paths, const SettingsUpdate& update, QObject* context,
          std::function<void(std::optional<CLIError>)> done);
void allowLogin(const Paths& paths, const QString& login, QObject* context,
                std::function<void(std::optional<QString>)> done);

}  // namespace tavernel::MorvelCLI
