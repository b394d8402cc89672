#pragma once
// The settings window's Folders tab: the folder rows in a framed, scrolling list, the add buttons,
// the keep-to picker and the errors placed below them.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QScrollArea>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

#include <vector>

#include "error_line.hpp"
#include "tavernel_core/settings_draft.hpp"
#include "window_parts.hpp"

namespace tavernel {

// The draft for the widgets: `changed` after every change of it.
class DraftModel : public QObject {
  Q_OBJECT
 public:
  DraftModel() {
    draft.onChange = [this] { emit changed(); };
  }
  SettingsDraft draft;

 signals:
  void changed();
};

class FolderRow : public QWidget {
 public:
  // `choose` opens the folder chooser for the folder with this id.
  FolderRow(DraftModel& model, const EditableFolder& folder, QString home, std::function<void(const QUuid&)> choose,
            QWidget* parent);
  void sync(const EditableFolder& folder);
  const QUuid& id() const { return id_; }
  QComboBox* role() const { return role_; }
  QLineEdit* name() const { return name_; }
  ElidedLabel* path() const { return path_; }
  QLabel* notFound() const { return notFound_; }

 private:
  DraftModel& model_;
  QUuid id_;
  QString home_;
  QString checkedPath_;
  QComboBox* role_;
  QLineEdit* name_;
  ElidedLabel* path_;
  QLabel* notFound_;
};

class FoldersTab : public QWidget {
 public:
  FoldersTab(DraftModel& model, QString home, FolderPicker pick, QWidget* parent = nullptr);
  const std::vector<FolderRow*>& rows() const { return rows_; }
  QComboBox* keepTo() const { return keepTo_; }
  ErrorLine* listError() const { return listError_; }
  ErrorLine* keepToError() const { return keepToError_; }
  ErrorLine* pickError() const { return pickError_; }
  QScrollArea* list() const { return list_; }
  void addFolder(const QString& role);
  // The chooser for a row's folder; the answer goes to the folder with this id, if it still exists.
  void choosePath(const QUuid& id);
  // Tab goes from the tab bar down the rows, then to the buttons and the picker.
  void fixTabOrder();

 private:
  void refresh();
  // A chosen path that can't be kept as text gets the error; true when it can.
  bool acceptable(const QString& chosen);

  DraftModel& model_;
  QString home_;
  FolderPicker pick_;
  QScrollArea* list_;
  QVBoxLayout* rowsLayout_;
  QLabel* empty_;
  std::vector<FolderRow*> rows_;
  ErrorLine* listError_;
  ErrorLine* pickError_;
  QComboBox* keepTo_;
  ErrorLine* keepToError_;
  QWidget* addInbox_ = nullptr;
  QWidget* addLibrary_ = nullptr;
};

}  // namespace tavernel
