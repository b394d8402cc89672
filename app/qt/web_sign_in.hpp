#pragma once
// The sign-in page's session. No platform here offers a web sign-in session inside the app, so
// `start` only remembers the window to bring back and answers false: the page then opens in the
// default browser, `closed` never fires, and the sign-in ends when the tailnet reports running.

#include <QPointer>
#include <QUrl>
#include <QWindow>

#include <functional>

namespace tavernel {

// Opens the address in the default browser: through the platform's services, else (a platform
// without them, such as the offscreen one) through xdg-open. False when neither could.
bool openInBrowser(const QUrl& url);

class WebSignIn {
 public:
  bool start(const QUrl& url, std::function<void()> closed);
  // Brings the remembered window back to the front.
  void finish();
  QWindow* window() const { return window_; }

 private:
  QPointer<QWindow> window_;
};

}  // namespace tavernel
