#include "controller_tailnet.hpp"

#include "http_client.hpp"

namespace tavernel {

// The controller doesn't keep a tailnet status yet: no status, and nothing to sign in or out.
ControllerTailnet::ControllerTailnet(ServerController& server, QObject* parent) : TailnetPort(parent), server_(server) {}

std::optional<NetStatus> ControllerTailnet::net() const { return std::nullopt; }
bool ControllerTailnet::signingIn() const { return false; }
std::optional<RemoteVisit> ControllerTailnet::waitingDevice() const { return std::nullopt; }
void ControllerTailnet::refreshNet(std::function<void()> done) { done(); }
void ControllerTailnet::signIn() {}
void ControllerTailnet::signOut(std::function<void(std::optional<QString>)> done) { done(std::nullopt); }
void ControllerTailnet::signInAsNewDevice(std::function<void(std::optional<QString>)> done) { done(std::nullopt); }

void ControllerTailnet::lastRemoteVisit(std::function<void(std::optional<RemoteVisit>)> done) {
  const auto& settings = server_.settings();
  if (!settings) return done(std::nullopt);
  MorvelCLI::visit(server_.http(), QStringLiteral("last-remote"), settings->bind, this, std::move(done));
}

}  // namespace tavernel
