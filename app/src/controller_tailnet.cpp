/*
 * Passes the windows' tailnet questions and requests on to the server controller and gathers three
 * of its signals into the one `changed`. No answer is cached: the getters ask the controller at
 * each call.
 */
#include "controller_tailnet.hpp"

#include "http_client.hpp"

namespace tavernel {

// The reference is kept for the whole life of this object, so the controller has to outlive it.
ControllerTailnet::ControllerTailnet(ServerController& server, QObject* parent) : TailnetPort(parent), server_(server) {
  connect(&server_, &ServerController::netChanged, this, &TailnetPort::changed);
  connect(&server_, &ServerController::signingInChanged, this, &TailnetPort::changed);
  connect(&server_, &ServerController::waitingDeviceChanged, this, &TailnetPort::changed);
}

std::optional<NetStatus> ControllerTailnet::net() const { return server_.net(); }
bool ControllerTailnet::signingIn() const { return server_.signingIn(); }
std::optional<RemoteVisit> ControllerTailnet::waitingDevice() const { return server_.waitingDevice(); }
void ControllerTailnet::refreshNet(std::function<void()> done) { server_.refreshNet(std::move(done)); }
void ControllerTailnet::signIn() { server_.signIn(); }
void ControllerTailnet::signOut(std::function<void(std::optional<QString>)> done) { server_.signOut(std::move(done)); }
void ControllerTailnet::signInAsNewDevice(std::function<void(std::optional<QString>)> done) {
  server_.signInAsNewDevice(std::move(done));
}

void ControllerTailnet::lastRemoteVisit(std::function<void(std::optional<RemoteVisit>)> done) {
  const auto& settings = server_.settings();
  // With no settings there is no bind address to ask: `done` runs at once, before this method
  // returns, so a caller must be ready for that.
  if (!settings) return done(std::nullopt);
  MorvelCLI::visit(server_.http(), QStringLiteral("last-remote"), settings->bind, this, std::move(done));
}

}  // namespace tavernel
