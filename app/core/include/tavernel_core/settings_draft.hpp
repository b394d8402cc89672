#pragma once
// The settings window's editable copy of the server's settings: folders, the keep-to folder and the
// allowed logins. It knows whether it differs from what was loaded (a text fingerprint), saves what
// the user changed through `settings set` (merged with what changed elsewhere meanwhile) and restarts
// the server, and decides which control shows its one error. Plain data and callbacks on one thread;
// the widgets watch it through `onChange`.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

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

// What a save needs of the app: `settings get`, `settings set`, and a restart of the server.
class SettingsSaver {
 public:
  virtual ~SettingsSaver() = default;
  // Runs `settings get`: the settings as config.toml holds them now.
  virtual void read(std::function<void(std::variant<ConfigSettings, CLIError>)> done) = 0;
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

  // The update the draft sends (after the keep-to repair) when nothing changed elsewhere.
  SettingsUpdate update() const;
  // The settings the draft was last loaded from (or saved as): what its edits are changes of.
  const ConfigSettings& loaded() const { return loaded_; }
  // Reads the settings anew, sends the user's changes merged into them (see settings_merge.hpp) and
  // restarts the server; `done` (optional) gets whether the server accepted it. Where the folders
  // changed on both sides the save is refused: the draft is loaded from the file and says so.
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
  void send(SettingsSaver& saver, const SettingsUpdate& update, std::function<void(bool)> done);
  void refuse(std::optional<CLIError> error, std::function<void(bool)>& done);

  QList<EditableFolder> folders_;
  std::optional<QUuid> keepTo_;
  QString logins_;
  std::optional<CLIError> error_;
  bool saving_ = false;
  QString baseline_;
  ConfigSettings loaded_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tavernel
