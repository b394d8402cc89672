/*
 * Defines the command line with CLI11, parses it and runs the chosen command. The option values
 * land in one Parsed object, which run() hands on to the command's function once the directories
 * are settled. Parse errors are turned into text here, with the help of the command that was
 * reached, while errors thrown by a command go through format_error.
 */
#include "cli/main.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/check_config_cmd.hpp"
#include "cli/directories.hpp"
#include "cli/error_output.hpp"
#include "cli/export_rekordbox_cmd.hpp"
#include "cli/init_cmd.hpp"
#include "cli/scan_cmd.hpp"
#include "cli/settings_cmd.hpp"
#include "morvel_core/log.hpp"
#include "serve.hpp"

namespace morvel {
namespace {

constexpr const char* k_description =
    "DJ library tagger: inbox triage, streaming and tagging, on your phone through Tailscale";

// Where the options store their values. CLI11 keeps references to these fields, so the object must
// stay alive and in place until parsing is over.
struct Parsed {
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> data_dir;
  InitOptions init;
  std::string init_library;
  // Empty when --inbox isn't given; run() then leaves InitOptions::inbox unset.
  std::string init_inbox;
  std::optional<std::string> scan_folder;
  std::optional<std::filesystem::path> export_out;
  std::string allow_login;
};

// Global options are declared on the program and reached from every command through fallthrough,
// so `morvel serve --config DIR` means the same as `morvel --config DIR serve`.
void add_global_options(CLI::App& app, Parsed& p) {
  app.add_option("--config", p.config_dir, "Config directory (holds config.toml). Default: ~/.config/tavernel")
      ->type_name("DIR");
  app.add_option("--data", p.data_dir, "Data directory (DB, caches). Default: the platform data dir")
      ->type_name("DIR");
}

// Adds a subcommand that passes options it doesn't know up to its parent.
CLI::App* command(CLI::App& parent, const std::string& name, const std::string& help) {
  auto* sub = parent.add_subcommand(name, help);
  sub->fallthrough();
  return sub;
}

// The command the parser had reached when it stopped: the program itself, a command, or one of
// `settings`' commands.
const CLI::App& reached_command(const CLI::App& app) {
  // Without an argument get_subcommands() gives the subcommands that were parsed, so each step
  // goes one level deeper into what the user typed.
  const CLI::App* reached = &app;
  while (!reached->get_subcommands().empty()) reached = reached->get_subcommands().front();
  return *reached;
}

// "error: ..." naming the unknown command or option when there is one, then the help of the
// command that was reached (the program's own when no command was).
std::string parse_error_text(const CLI::App& app, const CLI::ParseError& e) {
  const CLI::App& reached = reached_command(app);
  std::string parents;  // "morvel settings" for `settings get`
  // Goes up from the reached command, putting each parent's name in front.
  for (const CLI::App* a = reached.get_parent(); a != nullptr; a = a->get_parent()) {
    parents = a->get_name() + (parents.empty() ? "" : " " + parents);
  }
  const std::string path = parents.empty() ? reached.get_name() : parents + " " + reached.get_name();
  // With an empty filter get_subcommands() gives the declared subcommands, parsed or not: this
  // asks whether the command needs another word after it.
  const bool takes_command = !reached.get_subcommands({}).empty();
  // "settings get" without the program's name.
  const std::string command = path.size() > app.get_name().size() ? path.substr(app.get_name().size() + 1) : "";
  std::string message = e.what();
  // Only a default: a leftover word found below gives a more exact message. For a bare `morvel
  // settings`, path is "morvel settings" and command is "settings", so the text is "`settings`
  // needs a command".
  if (takes_command) message = command.empty() ? "a command is required" : "`" + command + "` needs a command";
  // Words the parser took for no option or command, the command's own and the program's.
  for (const std::string& arg : app.remaining(true)) {
    if (arg.starts_with("-")) {
      message = fmt::format("unknown option `{}` for `{}`", arg, path);
    } else if (takes_command) {
      // `morvel settings foo` gives "unknown command `settings foo`", and `morvel foo` gives
      // "unknown command `foo`".
      message = fmt::format("unknown command `{}`", command.empty() ? arg : command + " " + arg);
    } else {
      message = fmt::format("unexpected argument `{}` for `{}`", arg, path);
    }
    // One message is enough: the first leftover word decides it.
    break;
  }
  // The parents' names go in so that the usage line shows the full command.
  std::string text = "error: " + message + "\n\n" + reached.help(parents);
  if (&reached != &app) text += "The global options --config DIR and --data DIR go before or after the command.\n";
  return text;
}

// Returns the exit status: 0 on success, 1 when a command throws, 2 for a command line that can't
// be parsed; the settings commands choose their own.
int run(int argc, char** argv) {
  CLI::App app{k_description, "morvel"};
  app.set_version_flag("--version", std::string("morvel ") + MORVEL_VERSION);
  // Exactly one command per run.
  app.require_subcommand(1);
  Parsed p;
  add_global_options(app, p);

  auto* serve = command(app, "serve", "Run the server: scan and watch folders, serve the API and web app");
  auto* init = command(app, "init", "Write a starter config.toml with your folder paths");
  init->add_option("--library", p.init_library, "Library folder (dated batches live here), e.g. ~/Music/DJ")
      ->type_name("LIBRARY")
      ->required();
  init->add_option("--inbox", p.init_inbox, "Inbox folder where downloads land, e.g. ~/Downloads/Torrents")
      ->type_name("INBOX");
  init->add_option("--login", p.init.logins,
                   "Tailscale login allowed to use Tavernel (repeatable). Your own is added when Tavernel signs "
                   "in to Tailscale")
      ->type_name("LOGINS")
      ->take_all()
      ->expected(0, 1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  init->add_flag("--force", p.init.force, "Overwrite an existing config.toml");
  auto* check = command(app, "check-config", "Validate config.toml and print the folders it configures");
  auto* scan = command(app, "scan", "Scan folders once and print what was found");
  scan->add_option("--folder", p.scan_folder)->type_name("FOLDER");
  auto* exp = command(app, "export-rekordbox",
                      "Write rekordbox.xml now: library tracks and Tavernel's playlists, for Rekordbox to import");
  exp->add_option("--out", p.export_out, "Write here instead of `[rekordbox] xml_path`")->type_name("OUT");
  auto* settings = command(app, "settings", "Read or change folders and logins as JSON (used by the Tavernel app)");
  settings->require_subcommand(1);
  auto* settings_get = command(*settings, "get", "Print the settings as JSON");
  auto* settings_set = command(*settings, "set",
                               "Read the full settings as JSON on stdin, validate them and write config.toml. On an "
                               "error, prints `{\"error\": {\"key\", \"message\"}}` and exits with status 1");
  auto* allow = command(*settings, "allow-login",
                        "Add a Tailscale login to `auth.allowed_logins` (if it isn't there). Restart the server for "
                        "it to take effect");
  allow->add_option("LOGIN", p.allow_login)->required();
  // Added without command(), so it doesn't get the fallthrough the other commands have.
  auto* help = app.add_subcommand("help", "Print this message");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too, with the success code; exit() prints
    // their text.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return app.exit(e, std::cout, std::cerr);
    }
    std::cerr << parse_error_text(app, e);
    return 2;
  }
  // Answered before the directories are settled, since help needs none.
  if (help->parsed()) {
    // app.help() would show the help of the parsed subcommand, which is `help` itself, so the
    // formatter is called on the program directly.
    std::cout << app.get_formatter()->make_help(&app, "morvel", CLI::AppFormatMode::Normal);
    return 0;
  }

  try {
    const Directories dirs = settle_directories(p.config_dir, p.data_dir);
    if (init->parsed()) {
      p.init.library = p.init_library;
      if (!p.init_inbox.empty()) p.init.inbox = p.init_inbox;
      // Qualified because the local pointer `init` hides the function; the same holds for `scan`
      // below.
      morvel::init(dirs.config, p.init, std::cout);
    } else if (check->parsed()) {
      check_config(dirs.config, std::cout);
    } else if (serve->parsed()) {
      serve_command(dirs.config, dirs.data);
    } else if (scan->parsed()) {
      morvel::scan(dirs.config, dirs.data, p.scan_folder, std::cout);
    } else if (exp->parsed()) {
      export_rekordbox(dirs.config, dirs.data, p.export_out, std::cout);
    } else if (settings_get->parsed()) {
      // The settings commands can fail without throwing, after printing the error as JSON, so
      // their status is passed on.
      return settings_cmd::get(dirs.config, std::cout);
    } else if (settings_set->parsed()) {
      return settings_cmd::set(dirs.config, std::cin, std::cout);
    } else if (allow->parsed()) {
      return settings_cmd::allow_login(dirs.config, p.allow_login, std::cout);
    }
  } catch (const std::exception& e) {
    // Output already produced comes out before the error text when both streams go to the same
    // terminal.
    std::cout.flush();
    std::cerr << format_error(e);
    return 1;
  }
  return 0;
}

}  // namespace

// Being inside the namespace, this isn't the function the system starts; the global main has to
// call it. Logging is set up before anything else runs.
int main(int argc, char** argv) {
  morvel_core::log::init_from_env();
  return run(argc, argv);
}

}  // namespace morvel
