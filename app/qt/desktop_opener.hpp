#pragma once
// Opens a file, folder or address with the desktop's opener, xdg-open, and watches how it ends:
// Qt's own desktop services start it detached and never learn that it found no program to use.

#include <QObject>
#include <QUrl>

#include <functional>

namespace tavernel {

class DesktopOpener : public QObject {
 public:
  using QObject::QObject;
  // `failed` gets the opener's reason when it fails (see openerFailure); nothing when it opened.
  // An opener still running when this object goes is ended; what it started goes on.
  void open(const QUrl& target, std::function<void(const QString& reason)> failed);
};

}  // namespace tavernel
