/*
 * Builds the tray menu as a plain list of entries from the server state, network status and
 * waiting device in `MenuInput`. The state's kind decides which entries appear and which are
 * enabled. Action texts pass through `menuText`, so callers hand over unescaped text.
 */
#include "tavernel_core/menu_model.hpp"

#include "tavernel_core/device_prompt.hpp"

namespace tavernel {

namespace {

MenuEntry text(QString t) { return {MenuEntry::Kind::text, std::move(t), false, MenuAction::none, {}}; }
MenuEntry separator() { return {MenuEntry::Kind::separator, {}, false, MenuAction::none, {}}; }
MenuEntry action(const QString& t, MenuAction a, bool enabled = true, QString shortcut = {}) {
  return {MenuEntry::Kind::action, menuText(t), enabled, a, std::move(shortcut)};
}

}  // namespace

QString menuText(const QString& text) {
  QString out = text;
  // Qt menus take a single "&" as the mark of a shortcut letter; doubled, it shows as itself.
  out.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return out;
}

QString elideMiddle(const QString& text, int limit) {
  if (text.size() <= limit || limit < 3) return text;
  const int keep = limit - 1;
  // Lengths count UTF-16 units, the ellipsis included: "abcdefghij" with limit 6 keeps 5, as 3 in
  // front and 2 behind, giving "abc…ij".
  qsizetype head = (keep + 1) / 2;
  qsizetype tail = keep - head;
  // A cut inside a surrogate pair drops the half left over, so the result may be shorter than the
  // limit.
  if (head > 0 && text.at(head - 1).isHighSurrogate()) --head;
  qsizetype tailStart = text.size() - tail;
  if (tailStart < text.size() && text.at(tailStart).isLowSurrogate()) ++tailStart;
  return text.left(head) + QChar(0x2026) + text.mid(tailStart);
}

std::vector<MenuEntry> menuEntries(const MenuInput& input) {
  using K = State::Kind;
  const K kind = input.state.kind;
  std::vector<MenuEntry> entries;
  entries.push_back(text(input.state.displayText()));
  if (kind == K::failed) entries.push_back(text(input.state.message));
  if (input.waitingDevice) {
    entries.push_back(separator());
    // The login is shortened before `action` doubles its "&", so the cut can't split a doubled
    // one.
    entries.push_back(action(allowEntryText(*input.waitingDevice), MenuAction::allowDevice));
  }
  entries.push_back(separator());
  if (kind == K::needsSetup) {
    entries.push_back(action(QStringLiteral("Set Up Tavernel…"), MenuAction::setUpTavernel));
  } else {
    entries.push_back(action(QStringLiteral("Open Tavernel"), MenuAction::openTavernel, kind == K::running));
    const bool phone = input.net && input.net->phoneURL();
    if (phone) entries.push_back(action(QStringLiteral("Copy Phone Address"), MenuAction::copyPhone));
    // The label stays the same; only the action depends on whether there is a phone address yet.
    entries.push_back(action(QStringLiteral("Set Up Phone…"), phone ? MenuAction::setUpPhone : MenuAction::setUpTailnet));
  }
  entries.push_back(separator());
  entries.push_back(action(QStringLiteral("Settings…"), MenuAction::settings, true, QStringLiteral("Ctrl+,")));
  entries.push_back(action(QStringLiteral("Show Log"), MenuAction::showLog));
  entries.push_back(action(QStringLiteral("Restart Server"), MenuAction::restartServer, kind != K::needsSetup));
  entries.push_back(separator());
  entries.push_back(action(QStringLiteral("Quit Tavernel"), MenuAction::quit, true, QStringLiteral("Ctrl+Q")));
  return entries;
}

}  // namespace tavernel
