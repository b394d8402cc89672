#include "show_log.hpp"

#include <QDesktopServices>
#include <QUrl>

#include "tavernel_core/server_log.hpp"

namespace tavernel {

void showLog(const QString& logFile) {
  serverLog::ensureLogExists(logFile);
  QDesktopServices::openUrl(QUrl::fromLocalFile(logFile));
}

}  // namespace tavernel
