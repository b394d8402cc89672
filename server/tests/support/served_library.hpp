#pragma once
// A small library made at test time and served by the real `morvel serve` on a free port: three
// Inbox releases (one with two CD folders) and two loose Inbox files, a Library with two dated
// batches and a file outside any batch, all tagged tones made with ffmpeg and scanned before the
// server starts.

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/scan_cmd.hpp"
#include "support/app_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/serve_process.hpp"

namespace morvel_test {

struct LibraryFile {
  std::string format;
  std::string name;  // inside its folder
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Folder "Inbox", key "Artist A - Release One (2019) [FLAC]" and so on.
inline const std::vector<LibraryFile>& inbox_files() {
  static const std::vector<LibraryFile> files = {
      {"flac", "Artist A - Release One (2019) [FLAC]/01 One.flac", {{"artist", "Artist A"}, {"title", "One"}, {"track", "1"}}},
      {"flac", "Artist A - Release One (2019) [FLAC]/02 Two.flac", {{"artist", "Artist A"}, {"title", "Two"}, {"track", "2"}}},
      {"mp3", "Artist B - Second (2021)/01 Alpha.mp3", {{"artist", "Artist B"}, {"title", "Alpha"}}},
      {"mp3", "Third/CD1/01 Deep.mp3", {{"artist", "C"}, {"title", "Deep"}}},
      {"mp3", "Third/CD2/01 Deeper.mp3", {{"artist", "C"}, {"title", "Deeper"}}},
      {"mp3", "loose one.mp3", {{"title", "Loose One"}}},
      {"wav", "loose two.wav", {}},
  };
  return files;
}

inline const std::vector<LibraryFile>& library_files() {
  static const std::vector<LibraryFile> files = {
      {"mp3", "20260101/Goldie - Inner City Life.mp3",
       {{"artist", "Goldie"}, {"title", "Inner City Life"}, {"album", "09 DNB E3 Drum & Bass"}}},
      {"flac", "20260202/Calm.flac", {{"artist", "D"}, {"title", "Calm"}, {"album", "01 DWN E2 Downtempo"}}},
      {"mp3", "20260202/Plain.mp3", {{"artist", "E"}, {"title", "Plain"}}},
      {"mp3", "Outside.mp3", {{"artist", "F"}, {"title", "Outside"}}},
  };
  return files;
}

class ServedLibrary {
 public:
  // `edit_config` changes the configuration's text before the server first starts.
  explicit ServedLibrary(const std::string& log_filter = "morvel=info,morvel_core=info",
                         const std::function<void(std::string&)>& edit_config = {})
      : log_filter_(log_filter) {
    ConfigOptions o;
    o.edit = [&](std::string& text) {
      text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0");
      if (edit_config) edit_config(text);
    };
    dir.write("config/config.toml", config_text(dir, o));
    make(dir / "Inbox", inbox_files());
    make(dir / "Library", library_files());
    settle_stamps();
    std::ostringstream out;
    morvel::scan(dir / "config", dir / "data", std::nullopt, out);
    restart();
  }
  ~ServedLibrary() { stop(); }

  // Ends the server with the signal and returns its exit status (-1: it was still running after
  // 10 s and was killed; 128: ended by a signal).
  int stop(int signal = SIGTERM) {
    if (process.pid <= 0) return -1;
    ::kill(process.pid, signal);
    const int status = wait_exit(process, std::chrono::seconds(10));
    if (process.stdin_fd >= 0) ::close(process.stdin_fd);
    stopped_log_ = process.log;
    process = Process{};
    return status;
  }
  // Starts the server (again) on the same folders and database.
  void restart() {
    process = start(dir, std::nullopt, log_filter_);
    port = wait_listening(process);
    if (port == 0) throw std::runtime_error("morvel serve did not start:\n" + log_of(process));
  }
  ServedLibrary(const ServedLibrary&) = delete;
  ServedLibrary& operator=(const ServedLibrary&) = delete;

  Reply get(const std::string& target) const { return request(port, Send{"GET", target, {}, std::nullopt}); }
  Reply post(const std::string& target, std::optional<std::string> body,
             std::string content_type = "application/json") const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    return request(port, Send{"POST", target, std::move(headers), std::move(body)});
  }
  // The body of a 200 answer as JSON (members in their order).
  nlohmann::ordered_json json(const std::string& target) const {
    const Reply r = get(target);
    if (r.status != 200) throw std::runtime_error(target + " answered " + std::to_string(r.status) + ": " + r.body);
    return nlohmann::ordered_json::parse(r.body);
  }
  // The running server's log, or the last one's once it stopped.
  std::string log() const { return process.pid > 0 ? log_of(process) : read_file(stopped_log_); }
  std::size_t count_in_log(const std::string& needle) const { return count_in_log_of(process, needle); }

  TempDir dir;
  Process process;
  unsigned short port = 0;

 private:
  std::string log_filter_;
  std::filesystem::path stopped_log_;

  // A file's stamp taken within 2 s of its last change (its ctime, which aging its mtime sets to
  // now) is one a later scan reads the file again for, taking its tags into the row over a test's
  // own change of the row: the first scan waits until the files made last are past that window.
  void settle_stamps() const {
    std::int64_t newest = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      struct stat st {};
      if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) newest = std::max<std::int64_t>(newest, st.st_ctime);
    }
    const auto settled = std::chrono::system_clock::time_point(std::chrono::seconds(newest + 2));
    std::this_thread::sleep_until(settled + std::chrono::milliseconds(50));
  }

  static void make(const std::filesystem::path& folder, const std::vector<LibraryFile>& files) {
    const auto an_hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(an_hour_ago.time_since_epoch()).count();
    const timeval times[2] = {{us / 1'000'000, us % 1'000'000}, {us / 1'000'000, us % 1'000'000}};
    for (const auto& f : files) {
      AudioSpec spec;
      spec.format = f.format;
      spec.name = f.name;
      spec.seconds = 0.2;
      spec.metadata = f.metadata;
      const auto path = make_audio(folder, spec);
      // Settled long ago, so the scan reads every file.
      if (::utimes(path.c_str(), times) != 0) throw std::runtime_error("can't age " + path.string());
    }
  }
};

// The names of an object's members, in order.
inline std::vector<std::string> member_names(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [k, v] : object.items()) names.push_back(k);
  return names;
}

}  // namespace morvel_test
