#include "tavernel_core/home_path.hpp"

#include <QFile>

namespace tavernel::homePath {

namespace {

QString withoutTrailingSlashes(QString path) {
  while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path;
}

}  // namespace

QString abbreviate(const QString& path, const QString& home) {
  const QString h = withoutTrailingSlashes(home);
  if (h.isEmpty() || h == QLatin1String("/")) return path;
  if (path == h || path == h + QLatin1Char('/')) return QStringLiteral("~");
  if (path.startsWith(h + QLatin1Char('/'))) return QLatin1Char('~') + path.mid(h.size());
  return path;
}

QString expand(const QString& path, const QString& home) {
  if (path == QLatin1String("~")) return withoutTrailingSlashes(home);
  if (path.startsWith(QLatin1String("~/"))) return withoutTrailingSlashes(home) + path.mid(1);
  return path;
}

bool isValidText(const QString& path) {
  // Qt decodes file names as UTF-8 and puts U+FFFD where bytes aren't; such a name can't be
  // written back as the same bytes.
  if (path.contains(QChar::ReplacementCharacter)) return false;
  return QFile::decodeName(QFile::encodeName(path)) == path;
}

}  // namespace tavernel::homePath
