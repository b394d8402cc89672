#pragma once
// A scratch home whose server runs the stand-in tailnet helper from a scenario file, a browser
// that notes the addresses it is asked to open, and requests through the stand-in's relay from a
// tailnet device (127.0.0.x stands for a device).

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "support/app_home.hpp"
#include "tavernel_core/paths.hpp"

namespace tavernel_test::tailnet {

using tavernel::Paths;

// A GET through the relay from a tailnet address (127.0.0.x stands for a device); the status.
inline int relayGet(int port, const char* from, const std::string& path, const std::string& agent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: tavernel.tail-x.ts.net\r\nUser-Agent: " + agent + "\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      if (::read(fd, buf, sizeof buf - 1) > 12) status = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return status;
}

inline const char* k_iphone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)";

inline std::string scenario(const std::string& status, const std::filesystem::path& journal) {
  return R"({"status": )" + status + R"(, "journal": ")" + journal.string() + R"(",
    "whois": {
      "127.0.0.2": {"Node": {}, "UserProfile": {"LoginName": "dj@example.com", "DisplayName": "DJ"}},
      "127.0.0.5": {"Node": {}, "UserProfile": {"LoginName": "friend@example.com", "DisplayName": "Friend"}},
      "127.0.0.6": {"Node": {}, "UserProfile": {"LoginName": "Stranger@Example.com", "DisplayName": "Stranger"}}},
    "after_logout": {"BackendState": "NeedsLogin", "AuthURL": "https://login.example.invalid/a/second"}})";
}

inline const std::string k_needsLogin = R"({"BackendState": "NeedsLogin", "AuthURL": "https://login.example.invalid/a/first"})";
inline const std::string k_running = R"({"BackendState": "Running",
  "Self": {"DNSName": "tavernel.tail-x.ts.net.", "TailscaleIPs": ["100.64.0.1"], "UserID": 7},
  "User": {"7": {"LoginName": "dj@example.com", "DisplayName": "DJ"}}})";

struct Tailnet {
  tavernel_test::AppHome h;
  const int port = tavernel_test::freePort();
  std::filesystem::path scenarioFile = h.dir / "scenario.json";
  std::filesystem::path journal = h.dir / "journal";
  std::filesystem::path browserLog = h.dir / "browser.log";
  std::unique_ptr<Paths> paths;

  // Without a config.toml when `withConfig` is false: a first run.
  explicit Tailnet(bool withConfig = true) {
    if (withConfig) h.writeConfig(QStringLiteral("127.0.0.1:%1").arg(port));
    setScenario(k_needsLogin);
    // The browser: a script that notes each address. xdg-open uses $BROWSER outside a desktop.
    const auto browser = h.dir.write("browser.sh", "#!/bin/sh\necho \"$1\" >> '" + browserLog.string() + "'\n");
    ::chmod(browser.c_str(), 0755);
    qputenv("BROWSER", browser.c_str());
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "DEFAULT_BROWSER"})
      qunsetenv(v);
    auto env = h.env();
    env.insert(QStringLiteral("MORVEL_NET_BIN"), QStringLiteral(MORVEL_BIN_DIR "/morvel-net-fake"));
    env.insert(QStringLiteral("MORVEL_NET_SCENARIO"), tavernel_test::q(scenarioFile));
    env.insert(QStringLiteral("MORVEL_SETUP_MUSIC_DIR"), h.home + QStringLiteral("/Music"));
    env.insert(QStringLiteral("MORVEL_SETUP_BIND"), QStringLiteral("127.0.0.1:%1").arg(port));
    paths = std::make_unique<Paths>(env, QString());
  }
  // The stand-in reads its scenario again every second: replaced whole, never half-written.
  void setScenario(const std::string& status) const {
    h.dir.write("scenario.tmp", scenario(status, journal));
    std::filesystem::rename(h.dir / "scenario.tmp", scenarioFile);
  }
  std::string browsed() const { return morvel_test::read_file(browserLog); }
  std::string config() const { return morvel_test::read_file(h.dir / "config" / "config.toml"); }
  // The loopback port that stands for the tailnet's port 80, from the latest helper run.
  int relayPort() const {
    const std::string text = morvel_test::read_file(journal);
    const std::regex listen(R"(listen 80 127\.0\.0\.1:(\d+))");
    int found = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), listen), end; it != end; ++it) found = std::stoi((*it)[1]);
    return found;
  }
};

}  // namespace tavernel_test::tailnet
