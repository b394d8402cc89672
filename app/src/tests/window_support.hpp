#pragma once
// Stand-ins for the windows' tests: a tailnet whose status the test sets, a login item in memory,
// and a folder chooser that answers from a list.

#include <QCoreApplication>
#include <QLabel>
#include <QList>
#include <QPushButton>

#include <functional>
#include <memory>

#include "tailnet_port.hpp"
#include "tavernel_core/login_item.hpp"
#include "window_parts.hpp"

namespace tavernel_test {

// Lets queued work (layouts, shows, deferred deletes of the current level) happen.
inline void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Whether a visible label of `w` shows exactly `text`.
inline bool showsText(QWidget& w, const QString& text) {
  settle();
  for (QLabel* l : w.findChildren<QLabel*>())
    if (l->isVisible() && l->text() == text) return true;
  return false;
}

// The visible button of `w` with this text.
inline QPushButton* visibleButton(QWidget& w, const QString& text) {
  settle();
  for (QPushButton* b : w.findChildren<QPushButton*>())
    if (b->isVisible() && b->text() == text) return b;
  return nullptr;
}

class FakeTailnet final : public tavernel::TailnetPort {
 public:
  std::optional<tavernel::NetStatus> status;
  bool signing = false;
  std::optional<tavernel::RemoteVisit> waiting;
  std::optional<tavernel::RemoteVisit> lastRemote;
  std::optional<QString> signOutError;
  int refreshes = 0, signIns = 0, signOuts = 0, newDevices = 0, visits = 0;

  void set(std::optional<tavernel::NetStatus> s) {
    status = std::move(s);
    emit changed();
  }
  std::optional<tavernel::NetStatus> net() const override { return status; }
  bool signingIn() const override { return signing; }
  std::optional<tavernel::RemoteVisit> waitingDevice() const override { return waiting; }
  void refreshNet(std::function<void()> done) override {
    ++refreshes;
    done();
  }
  void signIn() override { ++signIns; }
  void signOut(std::function<void(std::optional<QString>)> done) override {
    ++signOuts;
    done(signOutError);
  }
  void signInAsNewDevice(std::function<void(std::optional<QString>)> done) override {
    ++newDevices;
    if (holdNewDevice) return void(heldNewDevice = std::move(done));
    done(signOutError);
  }
  bool holdNewDevice = false;  // the answer waits in `heldNewDevice`
  std::function<void(std::optional<QString>)> heldNewDevice;
  void lastRemoteVisit(std::function<void(std::optional<tavernel::RemoteVisit>)> done) override {
    ++visits;
    done(lastRemote);
  }
};

inline tavernel::NetStatus netStatus(const char* state, const char* name = nullptr, const char* login = nullptr) {
  tavernel::NetStatus n;
  n.state = QString::fromUtf8(state);
  if (name) n.name = QString::fromUtf8(name);
  if (login) n.login = QString::fromUtf8(login);
  return n;
}

class MemoryLoginItem final : public tavernel::LoginItemStore {
 public:
  std::optional<QString> program;  // the entry's target; none: no entry
  std::optional<QString> failWith;  // every write and removal fails with it
  int writes = 0, removals = 0;
  std::optional<QString> target() const override { return program; }
  std::optional<QString> write(const QString& p) override {
    ++writes;
    if (failWith) return failWith;
    program = p;
    return std::nullopt;
  }
  bool exists() const override { return program.has_value(); }
  std::optional<QString> remove() override {
    ++removals;
    if (failWith) return failWith;
    program.reset();
    return std::nullopt;
  }
  bool oldLabelExists() const override { return false; }
  void removeOldLabel() override {}
  bool isInstalled(const QString&) const override { return true; }
};

// Answers each pick with the next path of the list (none when it's empty: cancelled). With `hold`
// set, the answers wait in `held` until the test gives them: a chooser left open meanwhile.
struct ListPicker {
  std::shared_ptr<QList<std::optional<QString>>> answers = std::make_shared<QList<std::optional<QString>>>();
  std::shared_ptr<QStringList> starts = std::make_shared<QStringList>();
  std::shared_ptr<bool> hold = std::make_shared<bool>(false);
  std::shared_ptr<QList<std::function<void()>>> held = std::make_shared<QList<std::function<void()>>>();
  tavernel::FolderPicker picker() const {
    return [answers = answers, starts = starts, hold = hold, held = held](
               QWidget*, const QString& start, std::function<void(const QString&)> chosen) {
      starts->push_back(start);
      if (answers->isEmpty()) return;
      const std::optional<QString> answer = answers->takeFirst();
      if (!answer) return;
      if (*hold) return held->push_back([chosen, path = *answer] { chosen(path); });
      chosen(*answer);
    };
  }
};

}  // namespace tavernel_test
