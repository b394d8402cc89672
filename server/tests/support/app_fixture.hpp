#pragma once
// Test helpers for the server core: a validated configuration in a scratch folder, the shared
// state built around a fresh database, and the real application served on 127.0.0.1 port 0.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/taxonomy.hpp"
#include "state/app_state.hpp"
#include "http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace morvel_test {

struct ConfigOptions {
  std::vector<std::string> logins;
  bool auth_none = false;
  std::string extra;  // appended TOML
  std::function<void(std::string&)> edit;  // changes the text last
};

// A config.toml text with an Inbox and a Library folder inside `dir`.
inline std::string config_text(const TempDir& dir, const ConfigOptions& o = {}) {
  std::filesystem::create_directories(dir / "Inbox");
  std::filesystem::create_directories(dir / "Library");
  std::string text =
      morvel_core::config::starter_config((dir / "Inbox").string(), (dir / "Library").string(), o.logins);
  if (o.auth_none) {
    const auto at = text.find("mode = \"tailscale\"");
    if (at == std::string::npos) throw std::runtime_error("starter config without auth.mode");
    text.replace(at, 18, "mode = \"none\"");
  }
  text += o.extra;
  if (o.edit) o.edit(text);
  return text;
}

inline std::shared_ptr<const morvel_core::config::Config> make_config(const TempDir& dir, const ConfigOptions& o = {}) {
  const auto file = dir / "config" / "config.toml";
  return std::make_shared<const morvel_core::config::Config>(
      morvel_core::config::Config::parse(config_text(dir, o), file, dir.path()));
}

struct StateFixture {
  explicit StateFixture(const ConfigOptions& o = {}) {
    auto config = make_config(dir, o);
    auto conn = morvel_core::db::open((dir / "data" / "morvel.db").string());
    auto tax = morvel_core::taxonomy::Taxonomy::parse("", dir / "config" / "taxonomy.toml");
    auto created = morvel::state::AppState::make(config, std::move(conn), dir / "data", tax);
    state = std::move(created.state);
  }
  TempDir dir;
  morvel::state::AppState state;
};

// The state served by the real application.
struct AppFixture : StateFixture {
  explicit AppFixture(const ConfigOptions& o = {}) : StateFixture(o), server(morvel::app(state)) {}
  ~AppFixture() { state.shutdown->set(); }
  TestServer server;

  Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request(server.port(), Send{"GET", target, std::move(headers), std::nullopt});
  }
};

}  // namespace morvel_test
