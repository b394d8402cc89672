#pragma once
// The window "settings": the Folders, Phone and General tabs over one settings draft, and the save
// bar that saves the draft and restarts the server.

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <functional>
#include <memory>

#include "focus.hpp"
#include "error_line.hpp"
#include "folders_tab.hpp"
#include "general_tab.hpp"
#include "phone_tab.hpp"
#include "server_controller.hpp"
#include "settings_saver.hpp"
#include "tailnet_port.hpp"
#include "window_parts.hpp"

namespace tavernel {

struct SettingsWindowParts {
  FolderPicker pick;                                // the app's: the folder dialog
  ConfirmSignOut confirmSignOut;                    // the app's: a message box
  std::function<void(const QString& id)> openWindow;
  LoginItemStore* loginItem = nullptr;
  QString program;  // the running executable
  OpenWithDesktop open;  // the config folder and the log
};

class SettingsWindow : public QDialog {
 public:
  SettingsWindow(ServerController& server, TailnetPort& tailnet, SettingsWindowParts parts, QWidget* parent = nullptr);
  ~SettingsWindow() override;

  DraftModel& model() { return model_; }
  QTabWidget* tabs() const { return tabs_; }
  FoldersTab* folders() const { return folders_; }
  PhoneTab* phone() const { return phone_; }
  GeneralTab* general() const { return general_; }
  FocusRingButton* save() const { return save_; }
  QPushButton* revert() const { return revert_; }
  QLabel* hint() const { return hint_; }
  ErrorLine* barError() const { return barError_; }
  QWidget* saveBar() const { return bar_; }
  // Whether the window's own `settings get` has answered.
  bool loaded() const { return loaded_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void refreshBar();
  void settingsChanged();

  ServerController& server_;
  SettingsWindowParts parts_;
  ControllerSaver saver_;  // goes after the draft: a save answered while closing finds no draft
  DraftModel model_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QTabWidget* tabs_;
  FoldersTab* folders_;
  PhoneTab* phone_;
  GeneralTab* general_;
  QWidget* rule_;
  QWidget* bar_;
  ErrorLine* barError_;
  QLabel* hint_;
  QPushButton* revert_;
  FocusRingButton* save_;
  bool started_ = false;
  bool loaded_ = false;
};

}  // namespace tavernel
