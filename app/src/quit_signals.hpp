#pragma once
// SIGTERM and SIGINT as a Qt signal on the main thread: the handler only writes a byte to a
// close-on-exec socket pair that the event loop watches.

#include <QObject>
#include <QSocketNotifier>

#include <memory>

#include "morvel_core/unique_fd.hpp"

namespace tavernel {

class QuitSignals final : public QObject {
  Q_OBJECT

 public:
  // One instance at a time.
  QuitSignals();
  ~QuitSignals() override;

 signals:
  void received(int signal);

 private:
  morvel_core::UniqueFd read_;
  morvel_core::UniqueFd write_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tavernel
