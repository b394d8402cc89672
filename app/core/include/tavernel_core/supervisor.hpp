#pragma once
// The decisions of the server supervisor: when to read the settings, refuse a taken port, launch,
// poll for readiness, restart after unrequested exits with growing delays, and stop. Everything
// it waits for goes through `SupervisorPorts` (clock, sleeper, command line, network, launcher,
// log), so the logic runs the same under the Qt event loop and under a test's hand-driven fakes.
// All calls and callbacks happen on one thread.

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tavernel_core/documents.hpp"

namespace tavernel {

struct State {
  enum class Kind { failed, stopped, needsSetup, starting, running };
  Kind kind = Kind::stopped;
  QString message;  // only for failed

  static State failed(QString message) { return {Kind::failed, std::move(message)}; }
  static State of(Kind kind) { return {kind, {}}; }
  bool operator==(const State&) const = default;

  QString displayText() const;
  // The line printed on each change: "Tavernel: " + display text (+ ": " + message when failed).
  QString line() const;
};

// A launched server. Releasing it releases the app's end of the lifeline; a process that still
// runs then is kept until it has ended and been reaped.
class ServerProcess {
 public:
  virtual ~ServerProcess() = default;
  virtual void terminate() = 0;  // SIGTERM
  virtual void kill() = 0;       // SIGKILL
  virtual bool running() const = 0;
};

struct ProcessEvents {
  // The exit status, or with `signalled` the number of the signal that ended it.
  std::function<void(int code, bool signalled)> exited;
  std::function<void(const QString& error)> failedToStart;  // when the start fails after `launch` returned
};

struct Launched {
  std::unique_ptr<ServerProcess> process;  // none when the start failed at once
  QString error;                           // then the system's description
};

class SupervisorPorts {
 public:
  virtual ~SupervisorPorts() = default;
  virtual double now() = 0;  // seconds on a monotonic clock
  virtual void sleep(double seconds, std::function<void()> done) = 0;
  virtual void readSettings(std::function<void(std::variant<ConfigSettings, CLIError>)> done) = 0;
  // Whether something accepts connections there, given about 1 s.
  virtual void isListening(const QString& ipv4, quint16 port, std::function<void(bool)> done) = 0;
  // GET with a 1 s limit; the HTTP status, 0 when no answer came.
  virtual void get(const QUrl& url, std::function<void(int status)> done) = 0;
  // `morvel serve` with the lifeline on its standard input and its output in the log.
  virtual Launched launch(ProcessEvents events) = 0;
  // The log's latest problem line (serverLog::lastLogLines), or none.
  virtual std::optional<QString> lastLogLines() = 0;
  // Started once by the first `start`: the log-size check.
  virtual void startLifetimeTasks() = 0;
};

class Supervisor {
 public:
  static constexpr int readinessTries = 120;
  static constexpr double readinessPause = 0.5;
  static constexpr double crashWindow = 60;
  static constexpr int crashesBeforeFailing = 4;
  static constexpr int stopChecks = 50;
  static constexpr double stopPause = 0.1;

  explicit Supervisor(SupervisorPorts& ports);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Observers of the observable members.
  std::function<void(const State&)> onState;
  std::function<void()> onSettings;
  std::function<void(bool)> onWantsSetup;

  void start(std::function<void()> done = {});
  void stop(std::function<void()> done = {});
  // A user-requested restart: stop, a fresh allowance of restarts, start.
  void restart(std::function<void()> done = {});

  const State& state() const { return state_; }
  const std::optional<ConfigSettings>& settings() const { return settings_; }
  bool wantsSetup() const { return wantsSetup_; }
  void setWantsSetup(bool wants);
  // Settings read elsewhere (the settings window's own `settings get`); observers hear of a change.
  void adoptSettings(ConfigSettings settings);
  // "http://BIND/" from the loaded settings.
  std::optional<QUrl> localURL() const;

  std::uint64_t generation() const { return generation_; }
  bool hasProcess() const { return process_ != nullptr; }
  const std::vector<double>& crashes() const { return crashes_; }

  // The IPv4 address and port of a bind address, when it is one ("127.0.0.1:8686").
  static std::optional<std::pair<QString, quint16>> ipv4Address(const QString& bind);

 private:
  template <typename F>
  auto guarded(F f) {
    return [alive = std::weak_ptr<int>(alive_), f = std::move(f)](auto&&... args) mutable {
      if (alive.lock()) f(std::forward<decltype(args)>(args)...);
    };
  }
  void setState(State state);
  void afterSettings(std::variant<ConfigSettings, CLIError> result, std::uint64_t generation,
                     const std::function<void()>& done);
  void launch(const QString& bind);
  void poll(const QUrl& url, std::uint64_t generation, int tries);
  void exited(int code, bool signalled, std::uint64_t generation);
  void waitGone(int sleeps);

  SupervisorPorts& ports_;
  State state_;
  std::optional<ConfigSettings> settings_;
  bool wantsSetup_ = false;
  bool watching_ = false;
  std::unique_ptr<ServerProcess> process_;
  bool stopping_ = false;
  std::vector<double> crashes_;
  std::vector<std::function<void()>> stopWaiters_;  // non-empty while a stop waits
  std::uint64_t generation_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tavernel
