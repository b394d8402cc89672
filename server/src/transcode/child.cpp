#include "transcode/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "morvel_core/os_error.hpp"
#include "transcode/unique_fd.hpp"

namespace morvel::transcode {
namespace {

namespace asio = boost::asio;

std::atomic<std::size_t> g_running{0};

using Fd = UniqueFd;

// Kills and reaps the child unless it was reaped already. The reaping itself waits on the
// blocking pool: a killed process normally goes at once, but one stuck in the kernel (a stalled
// drive) must not hold a request thread.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) { g_running.fetch_add(1); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      g_running.fetch_sub(1);
      return;
    }
    asio::post(async::blocking_pool(), [pid = pid_] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      g_running.fetch_sub(1);
    });
  }
  // Reaps a child that has exited (its pidfd is readable); false when it has not yet.
  bool reap(ChildResult& out) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    pid_ = -1;
    g_running.fetch_sub(1);
    if (WIFEXITED(status)) {
      out.exit_code = WEXITSTATUS(status);
      out.success = out.exit_code == 0;
    } else if (WIFSIGNALED(status)) {
      out.signal = WTERMSIG(status);
    }
    return true;
  }

 private:
  pid_t pid_;
};

[[noreturn]] void spawn_failed(int err) { throw SpawnError(morvel_core::os_error_text(err)); }

}  // namespace

std::size_t running_children() { return g_running.load(); }

asio::awaitable<ChildResult> run_child(const std::filesystem::path& program, std::vector<std::string> args) {
  // Everything the child needs is prepared before the fork: between fork and exec a child of a
  // threaded process may only make plain system calls.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program_text = program.native();

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_in.get() < 0 || null_out.get() < 0) spawn_failed(errno);
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) spawn_failed(errno);
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);
  // Reports an exec failure to the parent: closed by a successful exec (close-on-exec).
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) spawn_failed(errno);
  Fd exec_read(exec_pipe[0]);
  Fd exec_write(exec_pipe[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) spawn_failed(errno);
  if (pid == 0) {
    // The child: dies with the server, standard descriptors set, nothing else inherited.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    if (::dup2(null_in.get(), 0) < 0 || ::dup2(null_out.get(), 1) < 0 || ::dup2(err_write.get(), 2) < 0) {
      const int e = errno;
      (void)!::write(exec_write.get(), &e, sizeof e);
      ::_exit(127);
    }
    // The exec-error pipe is moved to descriptor 3 and everything above it is closed.
    if (::dup3(exec_write.get(), 3, O_CLOEXEC) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    ::execv(program_text.c_str(), argv.data());
    const int e = errno;
    (void)!::write(3, &e, sizeof e);
    ::_exit(127);
  }
  ChildGuard guard(pid);
  err_write.reset();
  exec_write.reset();
  null_in.reset();
  null_out.reset();

  // Did the exec succeed? The pipe closes at the exec (nothing to read) or carries errno.
  int exec_errno = 0;
  const ssize_t got = co_await async::blocking([&] {
    ssize_t n;
    do {
      n = ::read(exec_read.get(), &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    return n;
  });
  if (got == static_cast<ssize_t>(sizeof exec_errno)) spawn_failed(exec_errno);

  const auto ex = co_await asio::this_coro::executor;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) spawn_failed(errno);
  asio::posix::stream_descriptor exit_watch(ex, pidfd);
  asio::posix::stream_descriptor err_stream(ex, err_read.release());

  ChildResult result;
  std::string& kept = result.error_output;
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await err_stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      kept.append(buf.data(), n);
      if (kept.size() > 2 * k_child_output_limit) kept.erase(0, kept.size() - k_child_output_limit);
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;  // end of file: the child closed its standard error (it is ending)
  }
  if (kept.size() > k_child_output_limit) kept.erase(0, kept.size() - k_child_output_limit);
  while (!guard.reap(result)) {
    co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
  co_return result;
}

}  // namespace morvel::transcode
