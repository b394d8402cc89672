#include "async/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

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
  morvel_core::UniqueFd child;
  morvel_core::UniqueFd parent;
};

Slot make_slot(Stdio kind, int target) {
  Slot s;
  if (kind == Stdio::inherit) return s;
  if (kind == Stdio::null) {
    s.child = morvel_core::UniqueFd(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!s.child) spawn_failed(errno);
    return s;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) spawn_failed(errno);
  morvel_core::UniqueFd read_end(p[0]);
  morvel_core::UniqueFd write_end(p[1]);
  s.child = target == 0 ? std::move(read_end) : std::move(write_end);
  s.parent = target == 0 ? std::move(write_end) : std::move(read_end);
  return s;
}

// What the child reads between the clone and the exec. It shares the parent's memory (the parent
// is suspended meanwhile), so it only makes raw system calls on these prepared values and reports
// a failure through `error`.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fds[3] = {-1, -1, -1};
  pid_t parent = 0;
  volatile int error = 0;
};

// The kernel's own sigaction layout: all zero is the default action, no flags.
struct KernelSigaction {
  void* handler = nullptr;
  unsigned long flags = 0;
  void* restorer = nullptr;
  unsigned long mask = 0;
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_fail(ChildPlan* plan, long err) {
  plan->error = static_cast<int>(err);
  for (;;) ::syscall(SYS_exit, 127);
}

// The child: every signal back to its default action while all are still blocked (the clone was
// made with all blocked), dies with the server, its own process group, the standard descriptors
// set, every other descriptor closed, signals unblocked, then the exec.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  const KernelSigaction dfl{};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(plan, errno);
  if (::syscall(SYS_getppid) != plan->parent) child_fail(plan, ESRCH);
  ::syscall(SYS_setpgid, 0, 0);
  for (int target = 0; target < 3; ++target) {
    const int fd = plan->fds[target];
    if (fd < 0) continue;
    // dup2 clears close-on-exec on the copy; a descriptor already in place only loses the flag.
    const long r = fd == target ? ::syscall(SYS_fcntl, fd, F_SETFD, 0) : ::syscall(SYS_dup2, fd, target);
    if (r < 0) child_fail(plan, errno);
  }
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  ::syscall(SYS_execve, plan->program, plan->argv, plan->envp);
  child_fail(plan, errno);
}

// A started child not yet handed to a Process: killed and reaped when dropped.
struct Launched {
  Launched() = default;
  Launched(Launched&& o) noexcept
      : pid(std::exchange(o.pid, -1)),
        pidfd(std::move(o.pidfd)),
        in(std::move(o.in)),
        out(std::move(o.out)),
        err(std::move(o.err)) {}
  Launched& operator=(Launched&&) = delete;
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;
  ~Launched() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid = -1;
  morvel_core::UniqueFd pidfd, in, out, err;
};

constexpr std::size_t k_child_stack = 64 * 1024;

// Starts the child the way posix_spawn does (a clone that shares memory, the caller suspended
// until the exec), which costs the same however large the server has grown, but with the
// parent-death signal set in the child, which posix_spawn offers no way to do. Blocking.
Launched launch(ProcessSpec& spec) {
  std::vector<char*> argv = pointers(spec.args);
  std::vector<std::string> env_texts = environment_with(spec.env);
  std::vector<char*> envp = pointers(env_texts);
  const std::string program_text = spec.program.native();
  Slot in = make_slot(spec.in, 0);
  Slot out = make_slot(spec.out, 1);
  Slot err = make_slot(spec.err, 2);

  ChildPlan plan;
  plan.program = program_text.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.fds[0] = in.child.get();
  plan.fds[1] = out.child.get();
  plan.fds[2] = err.child.get();
  plan.parent = ::getpid();
  const auto stack = std::make_unique<std::max_align_t[]>(k_child_stack / sizeof(std::max_align_t));

  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t pid = ::clone(child_main, stack.get() + k_child_stack / sizeof(std::max_align_t),
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) spawn_failed(clone_errno);

  Launched launched;
  launched.pid = pid;
  // The exec has happened or failed by now: a failed child has exited and is reaped on the way out.
  if (plan.error != 0) spawn_failed(plan.error);
  launched.pidfd = morvel_core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!launched.pidfd) spawn_failed(errno);
  launched.in = std::move(in.parent);
  launched.out = std::move(out.parent);
  launched.err = std::move(err.parent);
  return launched;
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
  // The clone waits for the exec, so it runs on the blocking pool; everything it needs is
  // prepared first. The pool's answer owns the child: it is killed and reaped however this ends.
  Launched launched = co_await blocking([&] { return launch(spec); });
  const auto ex = co_await boost::asio::this_coro::executor;
  Process proc(launched.pid, boost::asio::posix::stream_descriptor(ex, launched.pidfd.release()));
  launched.pid = -1;
  proc.in_ = std::move(launched.in);
  proc.out_ = std::move(launched.out);
  proc.err_ = std::move(launched.err);
  co_return proc;
}

}  // namespace morvel::async
