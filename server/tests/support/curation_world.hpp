#pragma once
// A scratch setup for the curation endpoints end to end: an Inbox of tones made by ffmpeg, a
// Library, `morvel scan` run first, picks written into the database while the server is stopped,
// and the real `morvel serve` answering on a free port.

#include <sys/time.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvel_core/db.hpp"
#include "support/app_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/serve_process.hpp"

namespace morvel_test {

struct CurationWorld {
  explicit CurationWorld(const std::string& transfer = "copy", int undo_seconds = 2) {
    ConfigOptions o;
    o.auth_none = true;
    o.edit = [&](std::string& text) {
      const auto replace = [&](const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        if (at == std::string::npos) throw std::runtime_error("starter config without " + from);
        text.replace(at, from.size(), to);
      };
      replace("127.0.0.1:8686", "127.0.0.1:0");
      replace("transfer = \"copy\"", "transfer = \"" + transfer + "\"");
      replace("undo_seconds = 10", "undo_seconds = " + std::to_string(undo_seconds));
    };
    dir.write("config/config.toml", config_text(dir, o));
  }
  ~CurationWorld() {
    if (server.pid > 0) {
      ::kill(server.pid, SIGKILL);
      wait_exit(server, 5s);
    }
  }

  // A one-second tone at Inbox/`rel`.
  std::filesystem::path tone(const std::string& rel, double seconds = 1.0) {
    AudioSpec spec;
    spec.format = "mp3";
    spec.name = rel;
    spec.seconds = seconds;
    spec.metadata = {{"title", std::filesystem::path(rel).stem().string()}, {"artist", "Tester"}};
    return make_audio(dir / "Inbox", spec);
  }

  // Scans after ageing every Inbox file past its settle time.
  void scan() {
    const auto then = std::chrono::system_clock::now() - std::chrono::minutes(5);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(then.time_since_epoch()).count();
    const timeval tv[2] = {{us / 1'000'000, us % 1'000'000}, {us / 1'000'000, us % 1'000'000}};
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "Inbox")) {
      if (e.is_regular_file()) ::utimes(e.path().c_str(), tv);
    }
    Process p = start(dir, std::nullopt, "morvel=info,morvel_core=info", "scan");
    if (wait_exit(p, 120s) != 0) throw std::runtime_error("morvel scan failed:\n" + log_of(p));
  }

  // The track ids by path relative to the scratch folder.
  std::map<std::string, std::string> ids() {
    std::map<std::string, std::string> out;
    auto c = morvel_core::db::open_reader((dir / "data/morvel.db").string());
    auto st = c.prepare("SELECT path, id FROM tracks");
    while (st.step()) {
      out[std::filesystem::relative(st.row().get<std::string>(0), dir.path()).string()] = st.row().get<std::string>(1);
    }
    return out;
  }

  // A statement on the database while the server is stopped.
  void sql(const std::string& text) {
    auto c = morvel_core::db::open((dir / "data/morvel.db").string());
    c.exec(text);
  }

  // One text column of one row (read-only, also while serving).
  std::optional<std::string> value(const std::string& query, const std::string& param) {
    auto c = morvel_core::db::open_reader((dir / "data/morvel.db").string());
    auto st = c.prepare(query);
    st.bind(1, param);
    if (!st.step()) return std::nullopt;
    return st.row().get<std::optional<std::string>>(0);
  }

  void serve(const std::vector<std::string>& extra_env = {}) {
    server = start(dir, std::nullopt, "morvel=info,morvel_core=info", "serve", extra_env);
    port = wait_listening(server);
    if (port == 0) throw std::runtime_error("morvel serve didn't start:\n" + log_of(server));
  }
  int stop() {
    ::kill(server.pid, SIGTERM);
    const int status = wait_exit(server, 10s);
    server.pid = -1;
    return status;
  }
  void kill9() {
    ::kill(server.pid, SIGKILL);
    wait_exit(server, 10s);
    server.pid = -1;
  }

  Reply post(const std::string& target, const std::string& body) {
    return request(port, {"POST", target, {{"Content-Type", "application/json"}}, body});
  }
  nlohmann::json post_json(const std::string& target, const nlohmann::json& body, unsigned status = 200) {
    const auto r = post(target, body.dump());
    if (r.status != status) {
      throw std::runtime_error(target + " answered " + std::to_string(r.status) + ": " + r.body + "\n" + log_of(server));
    }
    return nlohmann::json::parse(r.body);
  }

  // The Album tag as ffprobe reads it ("" when none).
  std::string probe_album(const std::filesystem::path& file) {
    const auto out = dir / "ffprobe.txt";
    fixtures_detail::run({"ffprobe", "-v", "error", "-show_entries", "format_tags=album", "-of",
                          "default=noprint_wrappers=1:nokey=1", "file:" + file.string()},
                         out);
    auto text = read_file(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  TempDir dir;
  Process server;
  unsigned short port = 0;
};

}  // namespace morvel_test
