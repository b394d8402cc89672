/*
 * Switches the login item on or off through a `LoginItemStore` and keeps an existing entry
 * pointing at a usable program.
 */
#include "tavernel_core/login_item.hpp"

#include <QFileInfo>

namespace tavernel::LoginItem {

std::optional<QString> setEnabled(LoginItemStore& store, const QString& program, bool on) {
  if (on) return store.write(program);
  if (!store.exists()) return std::nullopt;
  return store.remove();
}

void followThisCopy(LoginItemStore& store, const QString& program) {
  if (store.isInstalled(program) && store.oldLabelExists()) {
    store.removeOldLabel();
    setEnabled(store, program, true);
    return;
  }
  const std::optional<QString> target = store.target();
  if (!target || *target == program) return;
  // An entry naming another program that still exists is left alone.
  if (!QFileInfo::exists(*target)) setEnabled(store, program, true);
}

}  // namespace tavernel::LoginItem
