#include "web_sign_in.hpp"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>

namespace tavernel {

bool openInBrowser(const QUrl& url) {
  if (!url.isValid()) return false;
  if (QDesktopServices::openUrl(url)) return true;
  // An argument vector, never a shell; xdg-open honours $BROWSER outside a desktop.
  return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
}

bool WebSignIn::start(const QUrl&, std::function<void()>) {
  QWindow* chosen = QGuiApplication::focusWindow();
  if (!chosen) {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (w->isVisible() && (w->type() == Qt::Window || w->type() == Qt::Dialog)) {
        chosen = w;
        break;
      }
    }
  }
  window_ = chosen;
  return false;
}

void WebSignIn::finish() {
  if (QWindow* w = window_) {
    w->raise();
    w->requestActivate();  // best effort: Wayland may refuse focus to a window that didn't ask
  }
  window_.clear();
}

}  // namespace tavernel
