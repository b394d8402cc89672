/*
 * Carries signals from the handler to the event loop: the handler writes the signal's number as
 * one byte, and the notifier reads it back and emits it as a Qt signal.
 */
#include "quit_signals.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace tavernel {
namespace {

std::atomic<int> g_writeFd{-1};

void onSignal(int signal) {
  // The write can change errno under the code that was interrupted, so it is put back.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  const int fd = g_writeFd.load();
  if (fd >= 0 && ::write(fd, &byte, 1) != 1) {
    // a full pair already holds a wake-up
  }
  errno = saved;
}

void install(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

QuitSignals::QuitSignals() {
  int fds[2];
  // Non-blocking at both ends: the handler can't hang on a full pair, and the read loop ends when
  // it is empty.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    throw std::runtime_error("can't make the socket pair for SIGTERM and SIGINT");
  }
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  g_writeFd.store(write_.get());
  notifier_ = std::make_unique<QSocketNotifier>(read_.get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    while (::read(read_.get(), &byte, 1) == 1) emit received(byte);
  });
  install(onSignal);
}

QuitSignals::~QuitSignals() {
  // The handler goes first, then its descriptor, before the members close the pair.
  install(SIG_DFL);
  g_writeFd.store(-1);
}

}  // namespace tavernel
