#pragma once
// The device prompt: `DeviceRequestBanner` asks about one refused visit ("{login} wants to open
// Tavernel", Don't Allow, Allow; in the "allow" window Allow is the default button); `AllowDeviceView` is the "allow" window, showing the
// banner for the waiting device and closing itself once nothing waits any more;
// `ShowsDeviceRequests` wraps a banner shown inside another window so the watcher doesn't also
// open the "allow" window while that one is on screen. Of the places on screen, only the last to
// come holds a live prompt (see PromptHosts): the "allow" window closes when another place comes,
// and an inline place shows its banner only while it is the live one.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <optional>

#include "error_line.hpp"
#include "focus.hpp"
#include "server_controller.hpp"

namespace tavernel {

class DeviceRequestBanner : public QWidget {
  Q_OBJECT
 public:
  DeviceRequestBanner(ServerController& server, const RemoteVisit& visit, QWidget* parent = nullptr);
  void setVisit(const RemoteVisit& visit);
  const RemoteVisit& visit() const { return visit_; }
  FocusRingButton& allowButton() { return *allow_; }
  QPushButton& dontAllowButton() { return *dontAllow_; }
  // The symbol's name for the shown visit ("iphone" or "ipad").
  const QString& symbolName() const { return symbolName_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void showAllowing();
  void drawSymbol();

  ServerController& server_;
  RemoteVisit visit_;
  QString symbolName_;
  QLabel* symbol_;
  QLabel* title_;
  QLabel* detail_;
  QProgressBar* busy_;
  QPushButton* dontAllow_;
  FocusRingButton* allow_;
  ErrorLine* error_;
};

class AllowDeviceView : public QWidget {
  Q_OBJECT
 public:
  explicit AllowDeviceView(ServerController& server, QWidget* parent = nullptr);
  ~AllowDeviceView() override;
  DeviceRequestBanner& banner() { return *banner_; }
  QLabel& nothingWaiting() { return *none_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void follow();
  // Sized to its content at its fixed width; wrapped texts take the lines they need.
  void fit();

  ServerController& server_;
  DeviceRequestBanner* banner_;
  QLabel* none_;
  std::optional<int> host_;  // while on screen
};

// Counts its content in the controller's `promptShownElsewhere` while it is on screen (a page of a
// tab widget that isn't the current one is not on screen), as an inline prompt host.
class ShowsDeviceRequests : public QWidget {
  Q_OBJECT

 public:
  ShowsDeviceRequests(ServerController& server, QWidget* content, QWidget* parent = nullptr);
  ~ShowsDeviceRequests() override;
  // On screen and holding the live prompt: its content shows the waiting device.
  bool live() const { return host_ && server_.promptLive(*host_); }

 signals:
  void liveChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  ServerController& server_;
  std::optional<int> host_;  // while on screen
};

}  // namespace tavernel
