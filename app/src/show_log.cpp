/*
 * Makes sure the log file exists, then passes its local URL to the opener, if one is set.
 */
#include "show_log.hpp"

#include <QUrl>

#include "tavernel_core/server_log.hpp"

namespace tavernel {

void showLog(const QString& logFile, const OpenWithDesktop& open) {
  serverLog::ensureLogExists(logFile);
  if (open) open(QUrl::fromLocalFile(logFile), OpenTarget::log);
}

}  // namespace tavernel
