#pragma once
// The settings window's Phone tab: the tailnet status with the phone address's QR code, sign-in and
// sign-out, and the editor of the allowed logins (part of the draft, saved with the save bar).

#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

#include "error_line.hpp"
#include "folders_tab.hpp"
#include "server_controller.hpp"
#include "tailnet_port.hpp"
#include "tavernel_core/settings_window_model.hpp"

namespace tavernel {

// Asks whether to sign out over a widget's window and returns at once; `confirmed` runs on Sign Out.
using ConfirmSignOut = std::function<void(QWidget* over, std::function<void()> confirmed)>;

class PhoneTab : public QWidget {
 public:
  // `openSetup` opens the setup window at the controller's `setupStep`; `confirmSignOut` asks the
  // user (a message box in the app, an answer in tests).
  PhoneTab(ServerController& server, TailnetPort& tailnet, DraftModel& model, std::function<void()> openSetup,
           ConfirmSignOut confirmSignOut, QWidget* parent = nullptr);
  QPlainTextEdit* logins() const { return logins_; }
  ErrorLine* error() const { return error_; }
  ErrorLine* loginsError() const { return loginsError_; }
  PhoneStatusView shown() const { return shown_; }
  QWidget* status() const { return status_; }
  bool startingOver() const { return startingOver_; }
  // Whether this tab holds the live device prompt (see ShowsDeviceRequests): only then does it show
  // the waiting device.
  void setPromptLive(bool live);

  // Asks the user whether to sign out: the app's confirmation box.
  // The question in a message box over `parent`'s window; returns at once.
  static void askSignOut(QWidget* parent, std::function<void()> confirmed);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refreshStatus();
  void refreshDraft();
  void refreshBanner();
  QWidget* runningView(const NetStatus& net);
  QWidget* signInView(const NetStatus& net);

  ServerController& server_;
  TailnetPort& tailnet_;
  DraftModel& model_;
  std::function<void()> openSetup_;
  ConfirmSignOut confirmSignOut_;
  QVBoxLayout* bannerHolder_;
  QWidget* banner_ = nullptr;
  std::optional<RemoteVisit> bannerVisit_;
  bool promptLive_ = false;
  QGroupBox* box_;
  QVBoxLayout* boxLayout_;
  QWidget* status_ = nullptr;
  PhoneStatusView shown_ = PhoneStatusView::notRunning;
  std::optional<NetStatus> shownNet_;
  bool shownSigningIn_ = false;
  bool startingOver_ = false;  // "Use a Different Account…" runs
  bool shownStartingOver_ = false;
  bool refreshedOnce_ = false;
  ErrorLine* error_;
  QPlainTextEdit* logins_;
  ErrorLine* loginsError_;
};

}  // namespace tavernel
