/*
 * Keeps the XDG autostart entry that starts the program at login, and reads and writes the Exec
 * line in it. That line has two layers: execValue quotes the arguments first and then escapes the
 * whole string, and execArguments undoes this in the opposite order. XdgAutostart writes the entry
 * with execValue and finds its program again through rawValue and execArguments. Errors come back
 * as text, with nullopt for success, while the reading functions use nullopt for a missing or
 * malformed value.
 */
#include "tavernel_core/xdg_autostart.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tavernel {
namespace desktopEntry {
namespace {

// The characters that need a backslash inside a quoted Exec argument.
bool isQuotedEscape(QChar c) {
  return c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\');
}

// The outer layer, for string values in general. A backslash in an argument is doubled by the
// quoting and doubled again here, so one becomes four in the file.
QString escapeString(const QString& text) {
  QString out;
  for (const QChar c : text) {
    if (c == QLatin1Char('\\')) out += QStringLiteral("\\\\");
    else if (c == QLatin1Char('\n')) out += QStringLiteral("\\n");
    else if (c == QLatin1Char('\t')) out += QStringLiteral("\\t");
    else if (c == QLatin1Char('\r')) out += QStringLiteral("\\r");
    else out += c;
  }
  return out;
}

std::optional<QString> unescapeString(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != QLatin1Char('\\')) {
      out += text[i];
      continue;
    }
    // A backslash at the very end escapes nothing, which makes the value malformed.
    if (++i == text.size()) return std::nullopt;
    switch (text[i].unicode()) {
      // escapeString leaves spaces as they are, but an entry written by another program may use
      // \s.
      case 's': out += QLatin1Char(' '); break;
      case 'n': out += QLatin1Char('\n'); break;
      case 't': out += QLatin1Char('\t'); break;
      case 'r': out += QLatin1Char('\r'); break;
      case '\\': out += QLatin1Char('\\'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

bool isSeparator(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

}  // namespace

// Quotes each argument, needed or not, so spaces need no special case. "/opt/a b/50%" becomes
// "/opt/a b/50%%" within quotes, since a single % would begin a field code.
QString execValue(const QStringList& arguments) {
  QStringList quoted;
  for (const QString& argument : arguments) {
    QString q = QStringLiteral("\"");
    for (const QChar c : argument) {
      if (isQuotedEscape(c)) q += QLatin1Char('\\');
      if (c == QLatin1Char('%')) q += QLatin1Char('%');
      q += c;
    }
    q += QLatin1Char('"');
    quoted.push_back(q);
  }
  return escapeString(quoted.join(QLatin1Char(' ')));
}

// Splits an Exec value into its arguments, and gives nullopt for the whole value as soon as one
// part is malformed. An empty pair of quotes counts as an empty argument.
std::optional<QStringList> execArguments(const QString& value) {
  const std::optional<QString> text = unescapeString(value);
  if (!text) return std::nullopt;
  QStringList arguments;
  qsizetype i = 0;
  const qsizetype n = text->size();
  while (i < n) {
    if (isSeparator((*text)[i])) {
      ++i;
      continue;
    }
    QString argument;
    bool fieldCode = false;
    if ((*text)[i] == QLatin1Char('"')) {
      for (++i;; ++i) {
        if (i == n) return std::nullopt;  // no closing quote
        const QChar c = (*text)[i];
        if (c == QLatin1Char('"')) break;
        if (c == QLatin1Char('\\')) {
          if (i + 1 == n || !isQuotedEscape((*text)[i + 1])) return std::nullopt;
          argument += (*text)[++i];
        } else if (c == QLatin1Char('%')) {
          // Within quotes only the doubled %% is accepted; a field code there is refused.
          if (i + 1 == n || (*text)[i + 1] != QLatin1Char('%')) return std::nullopt;
          argument += (*text)[++i];
        } else {
          argument += c;
        }
      }
      ++i;
      // A closing quote has to end the argument: "a"b is refused rather than joined.
      if (i < n && !isSeparator((*text)[i])) return std::nullopt;
    } else {
      for (; i < n && !isSeparator((*text)[i]); ++i) {
        const QChar c = (*text)[i];
        if (isQuotedEscape(c)) return std::nullopt;  // reserved outside quotes
        if (c == QLatin1Char('%')) {
          if (i + 1 == n) return std::nullopt;
          if ((*text)[i + 1] != QLatin1Char('%')) fieldCode = true;
          // Steps over the character after %, so the letter of a field code doesn't end up in the
          // argument.
          ++i;
          if (!fieldCode) argument += QLatin1Char('%');
          continue;
        }
        argument += c;
      }
      if (fieldCode) {
        // "app %U" therefore gives just "app", while "app x%U" is refused, because the code can't
        // be filled in here.
        if (argument.isEmpty()) continue;  // a lone field code such as %U stands for nothing here
        return std::nullopt;
      }
    }
    arguments.push_back(argument);
  }
  return arguments;
}

// Finds the first `key` in the [Desktop Entry] group; the same key in a later group, such as an
// action, doesn't count. The key must match in full, so "Exec[de]" isn't "Exec". The value is
// still escaped.
std::optional<QString> rawValue(const QString& text, const QString& key) {
  bool inGroup = false;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inGroup = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inGroup || line.startsWith(QLatin1Char('#'))) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0 || line.left(eq).trimmed() != key) continue;
    return line.mid(eq + 1).trimmed();
  }
  return std::nullopt;
}

}  // namespace desktopEntry

XdgAutostart::XdgAutostart(QString configHome, QString home)
    : configHome_(std::move(configHome)), home_(std::move(home)) {}

QString XdgAutostart::file() const { return configHome_ + QStringLiteral("/autostart/app.tavernel.desktop"); }
QString XdgAutostart::oldFile() const { return configHome_ + QStringLiteral("/autostart/app.morvel.desktop"); }

// The program the entry starts, without its other arguments. Nullopt covers an unreadable file, no
// Exec key, a malformed value and an empty program name.
std::optional<QString> XdgAutostart::target() const {
  QFile f(file());
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const std::optional<QString> exec = desktopEntry::rawValue(QString::fromUtf8(f.readAll()), QStringLiteral("Exec"));
  if (!exec) return std::nullopt;
  const std::optional<QStringList> arguments = desktopEntry::execArguments(*exec);
  if (!arguments || arguments->isEmpty() || arguments->front().isEmpty()) return std::nullopt;
  return arguments->front();
}

std::optional<QString> XdgAutostart::write(const QString& program) {
  const QString folder = QFileInfo(file()).absolutePath();
  if (!QDir().mkpath(folder)) return QStringLiteral("Couldn't create the folder ") + folder + QLatin1Char('.');
  const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Tavernel\nExec=") +
                       desktopEntry::execValue({program}) + QLatin1Char('\n');
  // QSaveFile writes to a temporary file and replaces the entry on commit(), so a failed write
  // leaves the earlier entry as it was.
  QSaveFile out(file());
  if (!out.open(QIODevice::WriteOnly)) return out.errorString();
  const QByteArray bytes = text.toUtf8();
  if (out.write(bytes) != bytes.size() || !out.commit()) return out.errorString();
  return std::nullopt;
}

bool XdgAutostart::exists() const { return QFileInfo::exists(file()); }

// A missing entry is an error here as well; exists() tells the cases apart beforehand.
std::optional<QString> XdgAutostart::remove() {
  QFile f(file());
  if (!f.remove()) return f.errorString();
  return std::nullopt;
}

bool XdgAutostart::oldLabelExists() const { return QFileInfo::exists(oldFile()); }
void XdgAutostart::removeOldLabel() { QFile::remove(oldFile()); }

bool XdgAutostart::isInstalled(const QString& program) const {
  // The closing slashes matter: without them "/optional/app" would match "/opt". The comparison is
  // of plain text, so links and ".." aren't resolved.
  const QString prefixes[] = {QStringLiteral("/usr/"), QStringLiteral("/opt/"), home_ + QStringLiteral("/.local/"),
                              home_ + QStringLiteral("/Applications/")};
  for (const QString& prefix : prefixes) {
    if (program.startsWith(prefix)) return true;
  }
  return false;
}

}  // namespace tavernel
