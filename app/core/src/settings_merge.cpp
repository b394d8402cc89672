/*
 * Combines the user's edits with changes made to the settings elsewhere since they were loaded.
 * mergedUpdate compares the edited, loaded and current settings: logins are merged one by one,
 * while folders and the keep-to setting are taken as a whole from the side that changed them, and
 * a clash gives no result. savedSettings works out what the settings hold once an update is
 * stored.
 */
#include "tavernel_core/settings_merge.hpp"

#include <algorithm>

namespace tavernel {

namespace {

bool isSpaceOrTab(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

QString trimmedHorizontally(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isSpaceOrTab(text[begin])) ++begin;
  while (end > begin && isSpaceOrTab(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// Logins are addresses: letter case makes no other login.
bool holds(const QStringList& logins, const QString& login) { return logins.contains(login, Qt::CaseInsensitive); }

// The loaded folders as the draft sends them when nobody touched them.
QList<FolderUpdate> asUpdates(const QList<FolderInfo>& folders) {
  QList<FolderUpdate> out;
  for (const FolderInfo& f : folders) out.push_back({f.name, f.name, f.role, f.path, f.settleSeconds});
  return out;
}

// Whether two folder lists name, place and use the same folders in the same order.
bool sameFolders(const QList<FolderUpdate>& a, const QList<FolderInfo>& b) {
  // Settle times are left out here. Lists of different length are never equal.
  return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend(), [](const FolderUpdate& x, const FolderInfo& y) {
    return x.name == y.name && x.role == y.role && x.path == y.path;
  });
}

bool sameFolders(const QList<FolderInfo>& a, const QList<FolderInfo>& b) {
  // Between two sets of read settings, a changed settle time does count.
  return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend(), [](const FolderInfo& x, const FolderInfo& y) {
    return x.name == y.name && x.role == y.role && x.path == y.path && x.settleSeconds == y.settleSeconds;
  });
}

// The current list without the logins the user removed, then the ones the user added.
QStringList mergedLogins(const QStringList& mine, const QStringList& base, const QStringList& current) {
  // With base a, b, mine a, c and current a, b, d, the user removed b and added c while d came
  // from elsewhere, which gives a, d, c.
  QStringList out;
  for (const QString& login : current)
    if (!holds(base, login) || holds(mine, login)) out << login;
  for (const QString& login : mine)
    if (!holds(base, login) && !holds(out, login)) out << login;
  return out;
}

}  // namespace

// Only spaces and tabs at the ends are cut; pieces left empty are dropped, and duplicates stay.
QStringList cleanLogins(const QStringList& logins) {
  QStringList out;
  for (const QString& piece : logins)
    if (const QString login = trimmedHorizontally(piece); !login.isEmpty()) out << login;
  return out;
}

ConfigSettings savedSettings(const ConfigSettings& before, const SettingsUpdate& sent) {
  ConfigSettings s = before;
  s.exists = true;
  s.error.reset();
  s.folders.clear();
  for (const FolderUpdate& f : sent.folders) {
    // A settle time that was sent wins, then that of the folder under its original name, then 60
    // for an inbox and 10 for other roles.
    qint64 settle = f.role == QLatin1String("inbox") ? 60 : 10;
    const auto old = std::find_if(before.folders.cbegin(), before.folders.cend(),
                                  [&](const FolderInfo& b) { return f.originalName && b.name == *f.originalName; });
    if (f.settleSeconds) {
      settle = *f.settleSeconds;
    } else if (old != before.folders.cend()) {
      settle = old->settleSeconds;
    }
    s.folders.push_back({f.name, f.role, f.path, false, settle});
  }
  // An update without a keep-to name leaves the earlier one in place.
  if (sent.keepTo) s.keepTo = sent.keepTo;
  s.allowedLogins = cleanLogins(sent.allowedLogins);
  if (sent.bind) s.bind = *sent.bind;
  return s;
}

std::optional<SettingsUpdate> mergedUpdate(const SettingsUpdate& mine, const ConfigSettings& base,
                                           const ConfigSettings& current) {
  const QStringList baseLogins = cleanLogins(base.allowedLogins);
  const QStringList currentLogins = cleanLogins(current.allowedLogins);
  // A new keep-to name counts as a folder change, since the setting names one of the folders.
  const bool theirFolders = !sameFolders(current.folders, base.folders) || current.keepTo != base.keepTo;
  if (!theirFolders && currentLogins == baseLogins) return mine;  // nothing changed elsewhere

  const bool myFolders = !sameFolders(mine.folders, base.folders) || mine.keepTo != base.keepTo;
  // The same folder change made on both sides is no clash.
  const bool agree = sameFolders(mine.folders, current.folders) && mine.keepTo == current.keepTo;
  // SettingsDraft::save answers an empty result by loading the current settings and reporting them
  // as stale.
  if (myFolders && theirFolders && !agree) return std::nullopt;

  SettingsUpdate out = mine;
  if (theirFolders && !myFolders) {
    // The folders as they are now; the file's keep-to setting stays as it is.
    out.folders = asUpdates(current.folders);
    out.keepTo.reset();
  }
  out.allowedLogins = mergedLogins(mine.allowedLogins, baseLogins, currentLogins);
  return out;
}

}  // namespace tavernel
