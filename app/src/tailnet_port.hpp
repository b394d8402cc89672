#pragma once
// What the Phone tab and the setup wizard need of the tailnet: the status the controller keeps, its
// sign-in and sign-out, and the last allowed visit. The app's implementation forwards to
// `ServerController`; tests drive a stand-in.

#include <QObject>

#include <functional>
#include <optional>

#include "tavernel_core/documents.hpp"

namespace tavernel {

class TailnetPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual std::optional<NetStatus> net() const = 0;
  virtual bool signingIn() const = 0;
  virtual std::optional<RemoteVisit> waitingDevice() const = 0;
  virtual void refreshNet(std::function<void()> done) = 0;
  virtual void signIn() = 0;
  // The error message, or none.
  virtual void signOut(std::function<void(std::optional<QString>)> done) = 0;
  virtual void signInAsNewDevice(std::function<void(std::optional<QString>)> done) = 0;
  // GET /api/devices/last-remote at the loaded settings' address; none without settings.
  virtual void lastRemoteVisit(std::function<void(std::optional<RemoteVisit>)> done) = 0;
  // A view that shows the device prompt inline came on screen (+1) or left it (-1).
  virtual void promptShown(int delta) { (void)delta; }

 signals:
  // Any of net, signingIn or waitingDevice changed.
  void changed();
};

}  // namespace tavernel
