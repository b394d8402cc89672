#pragma once
// The settings window's General tab: start at login, the server's state and address, the config
// folder and the log, and the app's version.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "error_line.hpp"
#include "server_controller.hpp"
#include "tavernel_core/login_item.hpp"
#include "window_parts.hpp"

namespace tavernel {

class GeneralTab : public QWidget {
 public:
  // `program` is the running executable, the one start at login should open.
  GeneralTab(ServerController& server, LoginItemStore& loginItem, QString program, OpenWithDesktop open,
             QWidget* parent = nullptr);
  QCheckBox* startAtLogin() const { return startAtLogin_; }
  QPushButton* useThisCopy() const { return useThisCopy_; }
  QWidget* otherCopyRow() const { return otherCopyRow_; }
  ErrorLine* error() const { return error_; }

 private:
  void refreshState();
  void refreshOtherCopy();
  void switched(bool on);

  ServerController& server_;
  LoginItemStore& loginItem_;
  QString program_;
  OpenWithDesktop open_;
  QCheckBox* startAtLogin_;
  QWidget* otherCopyRow_;
  QLabel* otherCopy_;
  QPushButton* useThisCopy_;
  ErrorLine* error_;
  QLabel* state_;
  ErrorLine* failure_;
  QLabel* listening_;
};

}  // namespace tavernel
