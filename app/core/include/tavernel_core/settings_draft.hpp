#pragma once
// The settings window's editable copy of the server's settings: folders, the keep-to folder and the
// allowed logins. It knows whether it differs from what was loaded (a text fingerprint), saves the
// whole draft through `settings set` and restarts the server, and decides which control shows its
// one error. Plain data and callbacks on one thread; the widgets watch it through `onChange`.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

#include "tavernel_core/documents.hpp"

namespace tavernel {

struct EditableFolder {
  QUuid id = QUuid::createUuid();  // the row's identity; never sent
  std::optional<QString> originalName;  // the name when loaded; none for a folder added here
  QString name;
  QString role;  // "inbox" or "library"
  QString path;  // as loaded, typed or chosen; a loaded path keeps its "~"
  std::optional<qint64> settleSeconds;  // as loaded; none for an added folder
  bool operator==(const EditableFolder&) const = default;
};

// What a save needs of the app: `settings set`, and a restart of the server.
class SettingsSaver {
 public:
  virtual ~SettingsSaver() = default;
  // Runs `settings set`; none on success.
  virtual void save(const SettingsUpdate& update, std::function<void(std::optional<CLIError>)> done) = 0;
  // Stop, a fresh allowance of restarts, start. `done` gets the settings this restart read, or none
  // when it couldn't read them (the controller then still holds the ones from before the save).
  virtual void restart(std::function<void(std::optional<ConfigSettings>)> done) = 0;
};

class SettingsDraft {
 public:
  // Called after every change of what the draft shows.
  std::function<void()> onChange;

  void load(const ConfigSettings& settings);
  QString fingerprint() const;
  const QString& baseline() const { return baseline_; }
  bool changed() const { return fingerprint() != baseline_; }

  const QList<EditableFolder>& folders() const { return folders_; }
  QList<EditableFolder> libraries() const;
  const std::optional<QUuid>& keepTo() const { return keepTo_; }
  const QString& logins() const { return logins_; }
  QStringList loginList() const;
  const std::optional<CLIError>& error() const { return error_; }
  bool saving() const { return saving_; }

  // Edits. A folder is found by its id; an unknown id changes nothing.
  void add(const QString& role, const QString& path);
  void remove(const QUuid& id);
  void setName(const QUuid& id, const QString& name);
  void setRole(const QUuid& id, const QString& role);
  void setPath(const QUuid& id, const QString& path);
  void setKeepTo(const std::optional<QUuid>& id);
  void setLogins(const QString& logins);

  // The update the draft sends (after the keep-to repair).
  SettingsUpdate update() const;
  // Sends the draft and restarts the server; `done` (optional) gets whether the server accepted it.
  // `done` is not called when the draft is gone by then.
  void save(SettingsSaver& saver, std::function<void(bool)> done = {});

  // The error's message when its key (empty text without one) begins with one of `prefixes`.
  std::optional<QString> errorFor(const QStringList& prefixes) const;
  // The save bar's list: what none of the tabs shows.
  static QStringList tabPrefixes();

 private:
  EditableFolder* find(const QUuid& id);
  void changedNow();
  void repairKeepTo();

  QList<EditableFolder> folders_;
  std::optional<QUuid> keepTo_;
  QString logins_;
  std::optional<CLIError> error_;
  bool saving_ = false;
  QString baseline_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tavernel
