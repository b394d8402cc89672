/*
 * Runs the server process and reports its state, with all outside work done through
 * SupervisorPorts. A start reads the settings, checks that the port is free, launches the process
 * and polls it until it answers 200; an unexpected exit leads to a delayed new start or, after too
 * many, to the failed state. Since these steps finish later through callbacks, launch and stop
 * raise generation_, and a callback that holds an older number gives up. process_ is set while a
 * server is owned, and stopping_ tells a wanted exit from a crash.
 */
#include "tavernel_core/supervisor.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "tavernel_core/server_log.hpp"

namespace tavernel {
namespace {

// Callers may pass no callback, and calling an empty std::function would throw.
void call(const std::function<void()>& done) {
  if (done) done();
}

QString portText(const QString& bind) {
  // Taking the last colon keeps the result right when the host part has colons itself:
  // "[::1]:8686" gives "8686".
  const qsizetype colon = bind.lastIndexOf(QLatin1Char(':'));
  return colon < 0 ? QString() : bind.mid(colon + 1);
}

QString configErrorMessage(const CLIError& error) {
  return error.key ? error.withKey() : QStringLiteral("config.toml: ") + error.message;
}

}  // namespace

QString State::displayText() const {
  switch (kind) {
    case Kind::stopped: return QStringLiteral("Tavernel is stopped");
    case Kind::needsSetup: return QStringLiteral("Choose your folders to start");
    case Kind::starting: return QStringLiteral("Tavernel is starting\u2026");
    case Kind::running: return QStringLiteral("Tavernel is running");
    case Kind::failed: break;
  }
  return QStringLiteral("Tavernel stopped with a problem");
}

QString State::line() const {
  QString text = QStringLiteral("Tavernel: ") + displayText();
  if (kind == Kind::failed) text += QStringLiteral(": ") + message;
  return text;
}

Supervisor::Supervisor(SupervisorPorts& ports) : ports_(ports) {}

void Supervisor::setState(State state) {
  if (state == state_) return;
  // The new state is stored before the observer runs, so code called from onState already sees it.
  state_ = std::move(state);
  if (onState) onState(state_);
}

void Supervisor::setWantsSetup(bool wants) {
  if (wants == wantsSetup_) return;
  wantsSetup_ = wants;
  if (onWantsSetup) onWantsSetup(wants);
}

void Supervisor::adoptSettings(ConfigSettings settings) {
  if (settings_ == settings) return;
  settings_ = std::move(settings);
  if (onSettings) onSettings();
}

std::optional<QUrl> Supervisor::localURL() const {
  if (!settings_) return std::nullopt;
  const QUrl url(QStringLiteral("http://") + settings_->bind + QLatin1Char('/'));
  if (!url.isValid()) return std::nullopt;
  return url;
}

std::optional<std::pair<QString, quint16>> Supervisor::ipv4Address(const QString& bind) {
  const QStringList pieces = bind.split(QLatin1Char(':'), Qt::SkipEmptyParts);
  if (pieces.size() != 2) return std::nullopt;
  bool ok = false;
  const uint port = pieces[1].toUInt(&ok, 10);
  // The digit check is needed besides toUInt, which would also accept a sign, as in "+8686".
  if (!ok || port > 65535 || !std::all_of(pieces[1].cbegin(), pieces[1].cend(), [](QChar c) { return c.isDigit(); })) {
    return std::nullopt;
  }
  in_addr address{};
  if (::inet_pton(AF_INET, pieces[0].toLatin1().constData(), &address) != 1) return std::nullopt;
  return std::pair{pieces[0], static_cast<quint16>(port)};
}

void Supervisor::start(std::function<void()> done) {
  // The lifetime tasks begin with the first start and are not begun again by restarts or crash
  // recovery.
  if (!watching_) {
    watching_ = true;
    ports_.startLifetimeTasks();
  }
  if (process_) return call(done);
  // Reached only when no process is left. A start during a pending stop returns above and leaves
  // stopping_ set, so the exit still counts as wanted.
  stopping_ = false;
  setState(State::of(State::Kind::starting));
  // A start doesn't raise the number itself. If two starts read the settings at once, the first to
  // launch raises it and the other one gives up in afterSettings.
  const std::uint64_t generation = generation_;
  ports_.readSettings(guarded([this, generation, done](std::variant<ConfigSettings, CLIError> result) {
    afterSettings(std::move(result), generation, done);
  }));
}

void Supervisor::afterSettings(std::variant<ConfigSettings, CLIError> result, std::uint64_t generation,
                               const std::function<void()>& done) {
  // A stop, a launch or another start came first while the settings were read.
  if (generation_ != generation || process_) return call(done);
  if (const auto* error = std::get_if<CLIError>(&result)) {
    setState(State::failed(error->message));
    return call(done);
  }
  // Observers reload what they show from the settings: tell them only of a real change.
  if (ConfigSettings fresh = std::get<ConfigSettings>(std::move(result)); fresh != settings_) {
    settings_ = std::move(fresh);
    if (onSettings) onSettings();
  }
  if (!settings_->exists) {
    setState(State::of(State::Kind::needsSetup));
    setWantsSetup(true);
    return call(done);
  }
  if (settings_->error) {
    setState(State::failed(configErrorMessage(*settings_->error)));
    return call(done);
  }
  const QString bind = settings_->bind;
  const auto address = ipv4Address(bind);
  // The port can be probed only for a numeric IPv4 address; with other binds the server is
  // launched without the check.
  if (!address) {
    launch(bind);
    return call(done);
  }
  ports_.isListening(address->first, address->second, guarded([this, bind, generation, done](bool taken) {
    // The probe took time too, so a stop or launch may have come in between.
    if (generation_ != generation || process_) return call(done);
    if (taken) {
      setState(State::failed(QStringLiteral("Port ") + portText(bind) +
                             QStringLiteral(" is in use. Is Tavernel already running in a terminal? Stop it, then "
                                            "choose Restart Server.")));
    } else {
      launch(bind);
    }
    call(done);
  }));
}

void Supervisor::launch(const QString& bind) {
  // The new number makes callbacks of earlier starts and processes stale; those of this process
  // carry it along.
  const std::uint64_t generation = ++generation_;
  ProcessEvents events;
  events.exited = guarded([this, generation](int code, bool signalled) { exited(code, signalled, generation); });
  events.failedToStart = guarded([this, generation](const QString& error) {
    if (generation_ != generation || !process_) return;
    process_.reset();
    setState(State::failed(QStringLiteral("Couldn't start the server: ") + error));
  });
  Launched launched = ports_.launch(std::move(events));
  if (!launched.process) {
    setState(State::failed(QStringLiteral("Couldn't start the server: ") + launched.error));
    return;
  }
  process_ = std::move(launched.process);
  // A launched process isn't running yet for observers: that state waits for the first 200 answer
  // in poll.
  setState(State::of(State::Kind::starting));
  const QUrl url(QStringLiteral("http://") + bind + QLatin1Char('/'));
  if (url.isValid()) poll(url, generation, 1);
}

// Asks the server until it answers 200, with a pause after each other answer and at most
// readinessTries requests. It ends quietly once the process is gone or replaced.
void Supervisor::poll(const QUrl& url, std::uint64_t generation, int tries) {
  if (generation_ != generation || !process_) return;
  ports_.get(url, guarded([this, url, generation, tries](int status) {
    if (status == 200) {
      if (generation_ == generation && process_) setState(State::of(State::Kind::running));
      return;
    }
    if (tries >= readinessTries) return;  // stays starting until the process exits
    ports_.sleep(readinessPause, guarded([this, url, generation, tries] { poll(url, generation, tries + 1); }));
  }));
}

void Supervisor::exited(int code, bool signalled, std::uint64_t generation) {
  // During a stop, waitGone clears the process and sets the state, so the exit must not be counted
  // as a crash here.
  if (generation_ != generation || stopping_) return;
  process_.reset();
  const double now = ports_.now();
  // Only crashes within the last crashWindow count towards the limit, so rare ones don't add up
  // over a long run.
  std::erase_if(crashes_, [now](double at) { return now - at >= crashWindow; });
  crashes_.push_back(now);
  const QString message = serverLog::exitMessage(
      code, signalled, serverLog::logMayTellWhy(code, signalled) ? ports_.lastLogLines() : std::nullopt);
  if (crashes_.size() < static_cast<size_t>(crashesBeforeFailing)) {
    setState(State::of(State::Kind::starting));
    // The wait doubles with the crashes in the window: 2 after one, 4 after two. A stop or another
    // launch during the wait raises generation_ and cancels this start.
    const double delay = std::pow(2.0, static_cast<double>(crashes_.size()));
    ports_.sleep(delay, guarded([this, generation] {
      if (generation_ == generation && !stopping_) start();
    }));
    return;
  }
  setState(State::failed(message));
}

void Supervisor::stop(std::function<void()> done) {
  stopping_ = true;
  // Also drops a start that is still reading settings or probing the port, even when there is no
  // process to end.
  ++generation_;
  if (!stopWaiters_.empty()) {  // a stop is already waiting for the process: finish with it
    stopWaiters_.push_back(std::move(done));
    return;
  }
  if (!process_) {
    // With setup still to be done, a stop keeps that state, as there was no server to stop.
    if (state_.kind != State::Kind::needsSetup) setState(State::of(State::Kind::stopped));
    return call(done);
  }
  stopWaiters_.push_back(done ? std::move(done) : [] {});
  process_->terminate();
  waitGone(0);
}

// Checks up to stopChecks times, stopPause apart, whether the process has ended after terminate(),
// then kills it.
void Supervisor::waitGone(int sleeps) {
  if (process_ && process_->running()) {
    if (sleeps < stopChecks) {
      ports_.sleep(stopPause, guarded([this, sleeps] { waitGone(sleeps + 1); }));
      return;
    }
    process_->kill();
  }
  process_.reset();
  setState(State::of(State::Kind::stopped));
  // The list is emptied before the callbacks run: restart's callback calls start, and a callback
  // that calls stop would otherwise be queued behind a stop that is already over.
  const auto waiters = std::exchange(stopWaiters_, {});
  for (const auto& waiter : waiters) call(waiter);
}

void Supervisor::restart(std::function<void()> done) {
  // The number generation_ will have after the stop below. From 4 it expects 5; if a second stop
  // makes it 6 meanwhile, the restart doesn't start the server again.
  const std::uint64_t afterStop = generation_ + 1;
  stop(guarded([this, afterStop, done] {
    if (generation_ != afterStop) return call(done);  // another stop came meanwhile: it wins
    // A restart by request begins with a fresh count of crashes.
    crashes_.clear();
    start(done);
  }));
}

}  // namespace tavernel
