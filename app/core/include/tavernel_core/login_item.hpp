#pragma once
// Start at login: a per-user entry that starts the app when the user logs in. Whether it is on is
// whether the entry exists. The platform's entry lives behind `LoginItemStore`.

#include <QString>

#include <optional>

namespace tavernel {

class LoginItemStore {
 public:
  virtual ~LoginItemStore() = default;
  // The program the current entry starts; none when there is no readable entry.
  virtual std::optional<QString> target() const = 0;
  // Writes (or replaces) the entry for `program`; the failure's description, or none.
  virtual std::optional<QString> write(const QString& program) = 0;
  virtual bool exists() const = 0;
  virtual std::optional<QString> remove() = 0;
  // The entry of older versions, under their label.
  virtual bool oldLabelExists() const = 0;
  virtual void removeOldLabel() = 0;
  // Whether `program` is an installed copy (not one run from a download or build folder).
  virtual bool isInstalled(const QString& program) const = 0;
};

namespace LoginItem {

// Turns start at login on for `program` or off; the failure's description, or none.
std::optional<QString> setEnabled(LoginItemStore& store, const QString& program, bool on);

// At each launch: moves an old-label entry to an installed copy, and points an entry whose program
// is gone at this copy. Never turns start at login on for a user who turned it off.
void followThisCopy(LoginItemStore& store, const QString& program);

}  // namespace LoginItem
}  // namespace tavernel
