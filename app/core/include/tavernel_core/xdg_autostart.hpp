#pragma once
// The login item on Linux desktops: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/app.tavernel.desktop, whose Exec names the running executable.

#include <QString>
#include <QStringList>

#include <optional>

#include "tavernel_core/login_item.hpp"

namespace tavernel {

namespace desktopEntry {
// An Exec value: each argument in double quotes with `"`, `` ` ``, `$` and `\` escaped by a
// backslash and "%" written "%%", then the string escapes of a desktop entry value applied.
QString execValue(const QStringList& arguments);
// The arguments of an Exec value as the file holds it; none when its escaping or quoting is broken.
std::optional<QStringList> execArguments(const QString& value);
// The value of `key` in the [Desktop Entry] group of a file's text, as written (escapes kept).
std::optional<QString> rawValue(const QString& text, const QString& key);
}  // namespace desktopEntry

class XdgAutostart final : public LoginItemStore {
 public:
  // `configHome` is $XDG_CONFIG_HOME (or ~/.config), `home` the user's home folder.
  XdgAutostart(QString configHome, QString home);

  QString file() const;
  QString oldFile() const;

  std::optional<QString> target() const override;
  std::optional<QString> write(const QString& program) override;
  bool exists() const override;
  std::optional<QString> remove() override;
  bool oldLabelExists() const override;
  void removeOldLabel() override;
  // Under /usr/, /opt/, ~/.local/ or ~/Applications/.
  bool isInstalled(const QString& program) const override;

 private:
  QString configHome_;
  QString home_;
};

}  // namespace tavernel
