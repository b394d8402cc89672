/*
 * Holds the settings being edited, next to the settings they were loaded from. load fills the
 * fields and takes a fingerprint as the baseline; the setters report through onChange only when a
 * value really changes. save reads the settings again, merges changes made elsewhere, stores the
 * result, restarts the server and loads what came back, while a failed read, merge or store ends
 * in refuse. The callbacks check alive_ because an answer can arrive after the draft is gone.
 */
#include "tavernel_core/settings_draft.hpp"

#include "tavernel_core/settings_merge.hpp"

#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace tavernel {


void SettingsDraft::load(const ConfigSettings& settings) {
  // A folder that shows as before keeps its id, so its row (and a folder dialog opened from it)
  // stays valid across a reload.
  QList<EditableFolder> before = std::exchange(folders_, {});
  for (const FolderInfo& f : settings.folders) {
    EditableFolder e;
    const auto same = std::find_if(before.begin(), before.end(), [&](const EditableFolder& old) {
      return !old.id.isNull() && old.name == f.name && old.role == f.role && old.path == f.path;
    });
    // Taking the id out of the old row keeps two identical folders from getting the same one.
    if (same != before.end()) e.id = std::exchange(same->id, QUuid());
    e.originalName = f.name;
    e.name = f.name;
    e.role = f.role;
    e.path = f.path;
    e.settleSeconds = f.settleSeconds;
    folders_.push_back(std::move(e));
  }
  keepTo_.reset();
  // The setting names a folder, while the draft points at an id. A name that matches no library
  // leaves keepTo_ empty.
  if (settings.keepTo) {
    const auto it = std::find_if(folders_.cbegin(), folders_.cend(), [&](const EditableFolder& f) {
      return f.name == *settings.keepTo && f.role == QLatin1String("library");
    });
    if (it != folders_.cend()) keepTo_ = it->id;
  }
  logins_ = settings.allowedLogins.join(QLatin1Char('\n'));
  error_ = settings.error;
  loaded_ = settings;
  // Must follow the assignments above, as the fingerprint is built from the folders, keepTo_ and
  // logins_.
  baseline_ = fingerprint();
  changedNow();
}

// An Inbox at /in and a kept-to Library at /lib with the login "me" give
// "Inbox|inbox|/in;Library|library|/lib#Library#me". The kept-to folder goes in by name and the
// logins go in cleaned, so new ids or extra spaces count as no change.
QString SettingsDraft::fingerprint() const {
  QStringList pieces;
  for (const EditableFolder& f : folders_) pieces << f.name + QLatin1Char('|') + f.role + QLatin1Char('|') + f.path;
  QString keep;
  if (keepTo_) {
    const auto it = std::find_if(folders_.cbegin(), folders_.cend(), [&](const EditableFolder& f) { return f.id == *keepTo_; });
    if (it != folders_.cend()) keep = it->name;
  }
  return pieces.join(QLatin1Char(';')) + QLatin1Char('#') + keep + QLatin1Char('#') + loginList().join(QLatin1Char(','));
}

QList<EditableFolder> SettingsDraft::libraries() const {
  QList<EditableFolder> out;
  for (const EditableFolder& f : folders_)
    if (f.role == QLatin1String("library")) out.push_back(f);
  return out;
}

QStringList SettingsDraft::loginList() const {
  return cleanLogins(logins_.split(QRegularExpression(QStringLiteral("[\n,]")), Qt::SkipEmptyParts));
}

// The plain role name is tried first, then the last part of the path, then a number: with Library
// taken, /data/Photos/ gives Photos, and if that is taken too, Library 2. The path / has no last
// part and goes straight to the number.
void SettingsDraft::add(const QString& role, const QString& path) {
  const QString base = role == QLatin1String("inbox") ? QStringLiteral("Inbox") : QStringLiteral("Library");
  const auto taken = [this](const QString& name) {
    return std::any_of(folders_.cbegin(), folders_.cend(), [&](const EditableFolder& f) { return f.name == name; });
  };
  QString candidate = base;
  if (taken(candidate)) {
    QString last = path;
    while (last.size() > 1 && last.endsWith(QLatin1Char('/'))) last.chop(1);
    candidate = last.mid(last.lastIndexOf(QLatin1Char('/')) + 1);
  }
  for (int counter = 2; candidate.isEmpty() || taken(candidate); ++counter)
    candidate = base + QLatin1Char(' ') + QString::number(counter);
  EditableFolder f;
  f.name = candidate;
  f.role = role;
  f.path = path;
  folders_.push_back(f);
  // As long as no keep-to folder is chosen, a new library becomes it.
  if (role == QLatin1String("library") && !keepTo_) keepTo_ = f.id;
  changedNow();
}

// The pointer is good only until folders_ next gains or loses an entry.
EditableFolder* SettingsDraft::find(const QUuid& id) {
  const auto it = std::find_if(folders_.begin(), folders_.end(), [&](const EditableFolder& f) { return f.id == id; });
  return it == folders_.end() ? nullptr : &*it;
}

// keepTo_ may be left pointing at the removed folder; fingerprint then treats it as none, and
// repairKeepTo settles it on save.
void SettingsDraft::remove(const QUuid& id) {
  if (folders_.removeIf([&](const EditableFolder& f) { return f.id == id; }) > 0) changedNow();
}

void SettingsDraft::setName(const QUuid& id, const QString& name) {
  if (EditableFolder* f = find(id); f && f->name != name) {
    f->name = name;
    changedNow();
  }
}

void SettingsDraft::setRole(const QUuid& id, const QString& role) {
  if (EditableFolder* f = find(id); f && f->role != role) {
    f->role = role;
    changedNow();
  }
}

void SettingsDraft::setPath(const QUuid& id, const QString& path) {
  if (EditableFolder* f = find(id); f && f->path != path) {
    f->path = path;
    changedNow();
  }
}

void SettingsDraft::setKeepTo(const std::optional<QUuid>& id) {
  if (keepTo_ == id) return;
  keepTo_ = id;
  changedNow();
}

void SettingsDraft::setLogins(const QString& logins) {
  if (logins_ == logins) return;
  logins_ = logins;
  changedNow();
}

void SettingsDraft::repairKeepTo() {
  const QList<EditableFolder> libs = libraries();
  const bool valid = keepTo_ && std::any_of(libs.cbegin(), libs.cend(), [&](const EditableFolder& f) { return f.id == *keepTo_; });
  if (!valid) keepTo_ = libs.isEmpty() ? std::nullopt : std::optional(libs.front().id);
}

SettingsUpdate SettingsDraft::update() const {
  SettingsUpdate u;
  for (const EditableFolder& f : folders_) {
    // originalName ties a renamed folder to its loaded entry; savedSettings uses it to find the
    // settle time.
    u.folders.push_back({f.originalName, f.name, f.role, f.path, f.settleSeconds});
    if (keepTo_ && f.id == *keepTo_) u.keepTo = f.name;
  }
  u.allowedLogins = loginList();
  return u;
}

void SettingsDraft::save(SettingsSaver& saver, std::function<void(bool)> done) {
  repairKeepTo();
  saving_ = true;
  changedNow();
  const std::weak_ptr<int> alive = alive_;
  // saver is held by reference, so it must outlive both the read and the save that follows.
  saver.read([this, &saver, alive, done = std::move(done)](std::variant<ConfigSettings, CLIError> read) mutable {
    if (!alive.lock()) return;
    if (auto* failed = std::get_if<CLIError>(&read)) return refuse(std::move(*failed), done);
    const ConfigSettings& current = std::get<ConfigSettings>(read);
    // update() is taken only now, so edits made during the read are included.
    const std::optional<SettingsUpdate> merged = mergedUpdate(update(), loaded_, current);
    if (!merged) {
      // Both sides changed the folders in different ways, so the draft gives up its edits for the
      // current settings. refuse has to come after load, which would overwrite the error.
      load(current);
      return refuse(CLIError{std::nullopt, staleSettings}, done);
    }
    send(saver, *merged, std::move(done));
  });
}

void SettingsDraft::send(SettingsSaver& saver, const SettingsUpdate& update, std::function<void(bool)> done) {
  const std::weak_ptr<int> alive = alive_;
  saver.save(update, [this, &saver, alive, update, done = std::move(done)](std::optional<CLIError> error) mutable {
    if (!alive.lock()) return;
    if (error) return refuse(std::move(error), done);
    error_.reset();
    changedNow();
    saver.restart([this, alive, update, done = std::move(done)](std::optional<ConfigSettings> settings) {
      if (!alive.lock()) return;
      // A restart that couldn't read the file back: it holds what was just saved all the same, and
      // the draft shows that, so Revert and a second Save never bring back the older settings.
      load(settings ? *settings : savedSettings(loaded_, update));
      // load has already notified while saving_ was still true, so a second notice is needed.
      saving_ = false;
      changedNow();
      if (done) done(true);
    });
  });
}

void SettingsDraft::refuse(std::optional<CLIError> error, std::function<void(bool)>& done) {
  error_ = std::move(error);
  saving_ = false;
  changedNow();
  if (done) done(false);
}

QStringList SettingsDraft::tabPrefixes() {
  return {QStringLiteral("folder"), QStringLiteral("inbox"), QStringLiteral("auth")};
}

// An error without a key is treated as having an empty one, so it matches none of the tab prefixes
// and goes to the save bar instead.
std::optional<QString> SettingsDraft::errorFor(const QStringList& prefixes) const {
  if (!error_) return std::nullopt;
  const QString key = error_->key.value_or(QString());
  for (const QString& prefix : prefixes)
    if (key.startsWith(prefix)) return error_->message;
  return std::nullopt;
}

void SettingsDraft::changedNow() {
  if (onChange) onChange();
}

}  // namespace tavernel
