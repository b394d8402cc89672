#pragma once

#include "window_parts.hpp"

namespace tavernel {

// Opens the server's log with the desktop's viewer for text files, creating an empty one first.
void showLog(const QString& logFile, const OpenWithDesktop& open);

}  // namespace tavernel
