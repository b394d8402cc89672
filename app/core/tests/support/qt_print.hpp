/*
 * Gives GoogleTest PrintTo overloads, which it finds through the namespace of the printed type, so
 * that a failed comparison shows text.
 */
#pragma once
// Readable Qt values in GoogleTest's failure messages.

#include <QByteArray>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>

#include "tavernel_core/documents.hpp"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << '"' << b.toStdString() << '"'; }
inline void PrintTo(const QPoint& p, std::ostream* os) { *os << '(' << p.x() << ", " << p.y() << ')'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '[';
  // The space follows the last item too: a and b print as ["a" "b" ].
  for (const QString& s : l) *os << '"' << s.toStdString() << "\" ";
  *os << ']';
}

namespace tavernel {
// An error without a key prints (no key) in its place.
inline void PrintTo(const CLIError& e, std::ostream* os) {
  *os << "CLIError{" << (e.key ? e.key->toStdString() : "(no key)") << ", " << e.message.toStdString() << "}";
}
}  // namespace tavernel
