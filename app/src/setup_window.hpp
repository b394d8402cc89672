#pragma once
// The window "setup": the first-run wizard (welcome, folders, Tailscale, phone, done) and, after
// the first run, the way to connect a phone (the last three steps). The page is always the
// controller's `setupStep`.

#include <QCheckBox>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <optional>

#include "server_controller.hpp"
#include "tailnet_port.hpp"
#include "tavernel_core/login_item.hpp"
#include "tavernel_core/setup_flow.hpp"
#include "window_parts.hpp"

namespace tavernel {

struct SetupWindowParts {
  FolderPicker pick;
  LoginItemStore* loginItem = nullptr;
  QString program;  // the running executable
  std::function<void(const QUrl&)> openURL;  // the browser
  // Where the app's entries are: in the tray, or in the small window that stands in for it.
  std::function<AppPlace()> appPlace = [] { return AppPlace::tray; };
  double pollSeconds = 2;
};

class SetupWindow : public QDialog {
 public:
  SetupWindow(ServerController& server, TailnetPort& tailnet, SetupWindowParts parts, QWidget* parent = nullptr);
  ~SetupWindow() override;

  bool firstRun() const { return firstRun_; }
  const QString& inbox() const { return inbox_; }
  const QString& library() const { return library_; }
  bool saving() const { return saving_; }
  const std::optional<QString>& folderError() const { return folderError_; }
  const std::optional<RemoteVisit>& visit() const { return visit_; }
  bool startAtLogin() const { return startAtLogin_; }
  bool otherPhone() const;
  void setOtherPhone(bool other);
  // The bottom bar's button with this text, when shown.
  QPushButton* button(const QString& text) const;
  QWidget* page() const { return page_; }
  QScrollArea* pageScroll() const { return scroll_; }
  QWidget* buttonBar() const { return bar_; }
  int polls() const { return polls_; }

  void saveFolders();
  void finish(bool open);

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();
  // Where the window puts the focus on its page: the primary button, or, while that can't be
  // pressed, the page's first control, else the bar's first.
  QWidget* focusTarget();
  void followPrompts();
  bool promptLive() const;
  void stepChanged();
  void poll(std::uint64_t generation);
  void act(SetupAction action);
  QWidget* welcomePage();
  QWidget* foldersPage();
  QWidget* tailscalePage();
  QWidget* phonePage();
  QWidget* phoneSteps(const QUrl& phone, bool other);
  QWidget* donePage();
  void choose(QString SetupWindow::*path);
  void writeSettings(const std::optional<ConfigSettings>& current);

  ServerController& server_;
  TailnetPort& tailnet_;
  SetupWindowParts parts_;
  bool firstRun_ = false;
  QString inbox_;
  QString library_;
  bool saving_ = false;
  std::optional<QString> folderError_;
  std::optional<RemoteVisit> visit_;
  bool startingOver_ = false;
  std::optional<QString> startOverError_;
  double phoneSince_;
  bool startAtLogin_ = true;
  bool shown_ = false;
  std::optional<int> promptHost_;  // while the phone page is on screen
  bool shownLive_ = false;        // whether the page was built holding the live prompt
  bool building_ = false;
  std::uint64_t pollGeneration_ = 0;
  int polls_ = 0;
  QVBoxLayout* column_;
  QWidget* strip_ = nullptr;
  QScrollArea* scroll_;
  QVBoxLayout* pages_;  // in the scroll area: the page
  QWidget* page_ = nullptr;
  std::optional<SetupStep> builtStep_;
  QPointer<QWidget> placed_;  // where the window put the focus; the user hasn't moved it while it is there
  QWidget* bar_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavernel
