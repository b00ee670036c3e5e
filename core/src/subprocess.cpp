/*
 * Starts child processes with posix_spawnp and collects their output and wait status. run_capture
 * makes a pipe, hands its write end to Child::spawn, reads until end of file and only then polls
 * try_wait for the exit. Cancellation and the time limit are checked on each turn of that loop and
 * end in kill_and_wait. Fd closes the pipe ends on every return path.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "fsutil.h"
#include "util.h"

namespace dorv::subprocess {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    std::string t = "signal: " + std::to_string(sig);
    if (const char* abbr = ::sigabbrev_np(sig)) t += std::string(" (SIG") + abbr + ")";
    return t;
  }
  return "wait status: " + std::to_string(st);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and leave -1.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Child> Child::spawn(const std::vector<std::string>& argv, int out, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto route = [&](int target, int fd) {
    // kInherit adds no action, so the child keeps the parent's stream. The dup2 copy does not
    // carry close-on-exec, so a pipe end opened with O_CLOEXEC survives exec only as the target
    // descriptor.
    if (fd == kDevNull)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    else if (fd != kInherit)
      posix_spawn_file_actions_adddup2(&fa, fd, target);
  };
  route(1, out);
  route(2, err_fd);
  // The child starts with default dispositions and no blocked signals,
  // whatever the calling thread or the application set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = util::env::snapshot();
  std::vector<char*> envp;
  // These pointers borrow from env, as args does from argv, so the strings must stay alive and
  // unchanged until posix_spawnp returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) return err(fsutil::os_error(rc));
  return Child(pid);
}

Result<std::optional<int>> Child::try_wait() {
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) {
    // An interrupted call counts as still running; the caller simply asks again.
    if (errno == EINTR) return std::optional<int>();
    return err(fsutil::os_error(errno));
  }
  if (r == 0) return std::optional<int>();
  // Once reaped, the pid may be reused by the system; -1 keeps the destructor from killing an
  // unrelated process.
  pid_ = -1;
  return std::optional<int>(st);
}

int Child::kill_and_wait() {
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return st;
}

Result<Captured> run_capture(const std::vector<std::string>& argv, int capture_fd, bool inherit_err,
                             const std::atomic<bool>* cancel, std::optional<std::chrono::milliseconds> limit) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return err(fsutil::os_error(errno));
  Fd rd(p[0]), wr(p[1]);
  int out = capture_fd == 1 ? wr.get() : kDevNull;
  int er = capture_fd == 2 ? wr.get() : (inherit_err ? kInherit : kDevNull);
  auto child = Child::spawn(argv, out, er);
  if (!child) return err(child.error());
  // The parent must drop its own write end, or read would never report end of file.
  wr.reset();

  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  Captured got;
  bool eof = false;
  for (;;) {
    // poll waits at most kPoll (120 ms), so a silent child is still stopped soon after the flag or
    // deadline. Output read so far is kept in the result.
    if ((cancel && cancel->load(std::memory_order_acquire)) || Clock::now() >= deadline) {
      got.status = child->kill_and_wait();
      got.stopped = true;
      return got;
    }
    if (!eof) {
      pollfd pf{rd.get(), POLLIN, 0};
      int r = ::poll(&pf, 1, static_cast<int>(kPoll.count()));
      if (r > 0) {
        char buf[8192];
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n > 0)
          got.out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
          eof = true;
      }
      continue;
    }
    auto st = child->try_wait();
    if (!st) return err(st.error());
    if (*st) {
      got.status = **st;
      return got;
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace dorv::subprocess
