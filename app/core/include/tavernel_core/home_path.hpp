#pragma once
// Paths as the windows keep and show them: the user's home folder written as "~".

#include <QString>

namespace tavernel::homePath {

// "~" for the home folder itself, "~/rest" for a path inside it by whole components; any other
// path unchanged ("/home/djx" stays as it is when the home folder is "/home/dj").
QString abbreviate(const QString& path, const QString& home);
// A leading "~" (alone or before "/") becomes the home folder; "~name" and other paths stay.
QString expand(const QString& path, const QString& home);
// Whether a path from the file system survived the trip into text (no byte that isn't UTF-8).
bool isValidText(const QString& path);

}  // namespace tavernel::homePath
