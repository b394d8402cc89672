/*
 * Declares the adapter that lets windows work against TailnetPort without knowing the server
 * controller behind it.
 */
#pragma once
// The tailnet as the windows see it, from the shared controller.

#include "server_controller.hpp"
#include "tailnet_port.hpp"

namespace tavernel {

class ControllerTailnet final : public TailnetPort {
 public:
  explicit ControllerTailnet(ServerController& server, QObject* parent = nullptr);
  std::optional<NetStatus> net() const override;
  bool signingIn() const override;
  std::optional<RemoteVisit> waitingDevice() const override;
  void refreshNet(std::function<void()> done) override;
  void signIn() override;
  void signOut(std::function<void(std::optional<QString>)> done) override;
  void signInAsNewDevice(std::function<void(std::optional<QString>)> done) override;
  void lastRemoteVisit(std::function<void(std::optional<RemoteVisit>)> done) override;

 private:
  // Not owned, and the class's one field of its own: the state behind the overrides stays in the
  // controller, which must outlive this object.
  ServerController& server_;
};

}  // namespace tavernel
