#include "async/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "morvel_core/os_error.hpp"

extern char** environ;

namespace morvel::async {
namespace {

std::atomic<std::size_t> g_running{0};

[[noreturn]] void spawn_failed(int err) { throw SpawnError(morvel_core::os_error_text(err)); }

// The server's environment with `extra` (NAME=value) added, each replacing its name.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// One standard descriptor of the child: the child's end and, for a pipe, the parent's end.
struct Slot {
  UniqueFd child;
  UniqueFd parent;
};

Slot make_slot(Stdio kind, int target) {
  Slot s;
  if (kind == Stdio::inherit) return s;
  if (kind == Stdio::null) {
    s.child = UniqueFd(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!s.child) spawn_failed(errno);
    return s;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) spawn_failed(errno);
  UniqueFd read_end(p[0]);
  UniqueFd write_end(p[1]);
  s.child = target == 0 ? std::move(read_end) : std::move(write_end);
  s.parent = target == 0 ? std::move(write_end) : std::move(read_end);
  return s;
}

}  // namespace

std::size_t running_processes() { return g_running.load(); }

std::string ExitStatus::text() const {
  if (signal != 0) {
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "exit status " + std::to_string(exit_code);
}

Process::Process(int pid, boost::asio::posix::stream_descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {
  g_running.fetch_add(1);
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(o.status_),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Process::~Process() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  if (try_reap()) return;
  // A killed process normally goes at once; one stuck in the kernel (a stalled drive) is reaped on
  // the blocking pool rather than holding this thread.
  boost::asio::post(blocking_pool(), [pid = pid_] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    g_running.fetch_sub(1);
  });
  pid_ = -1;
}

void Process::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool Process::try_reap() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  pid_ = -1;
  g_running.fetch_sub(1);
  if (WIFEXITED(status)) {
    status_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    status_.signal = WTERMSIG(status);
  }
  return true;
}

boost::asio::awaitable<ExitStatus> Process::wait() {
  while (pid_ > 0 && !try_reap()) {
    co_await pidfd_.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
  }
  co_return status_;
}

boost::asio::awaitable<Process> Process::start(ProcessSpec spec) {
  // Everything the child needs is prepared before the fork: between fork and exec a child of a
  // threaded process may only make plain system calls.
  std::vector<char*> argv = pointers(spec.args);
  std::vector<std::string> env_texts = environment_with(spec.env);
  std::vector<char*> envp = pointers(env_texts);
  const std::string program_text = spec.program.native();

  Slot in = make_slot(spec.in, 0);
  Slot out = make_slot(spec.out, 1);
  Slot err = make_slot(spec.err, 2);
  // Reports an exec failure to the parent: closed by a successful exec (close-on-exec).
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) spawn_failed(errno);
  UniqueFd exec_read(exec_pipe[0]);
  UniqueFd exec_write(exec_pipe[1]);
  const int child_fds[3] = {in.child.get(), out.child.get(), err.child.get()};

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
    for (int target = 0; target < 3; ++target) {
      // dup2 clears close-on-exec on the copy; an inherited descriptor keeps the server's own.
      if (child_fds[target] >= 0 && ::dup2(child_fds[target], target) < 0) {
        const int e = errno;
        (void)!::write(exec_write.get(), &e, sizeof e);
        ::_exit(127);
      }
    }
    // The exec-error pipe is moved to descriptor 3 and everything above it is closed.
    if (::dup3(exec_write.get(), 3, O_CLOEXEC) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    ::execve(program_text.c_str(), argv.data(), envp.data());
    const int e = errno;
    (void)!::write(3, &e, sizeof e);
    ::_exit(127);
  }
  // Owns the child from here: reaped however this ends.
  const auto ex = co_await boost::asio::this_coro::executor;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    spawn_failed(e);
  }
  Process proc(pid, boost::asio::posix::stream_descriptor(ex, pidfd));
  exec_write.reset();
  in.child.reset();
  out.child.reset();
  err.child.reset();

  // Did the exec succeed? The pipe closes at the exec (nothing to read) or carries errno.
  int exec_errno = 0;
  const ssize_t got = co_await blocking([&] {
    ssize_t n;
    do {
      n = ::read(exec_read.get(), &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    return n;
  });
  if (got == static_cast<ssize_t>(sizeof exec_errno)) spawn_failed(exec_errno);
  proc.in_ = std::move(in.parent);
  proc.out_ = std::move(out.parent);
  proc.err_ = std::move(err.parent);
  co_return proc;
}

}  // namespace morvel::async
