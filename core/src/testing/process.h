// Child processes of the tests, started without a shell: one whose standard
// output is read to the end, and a command run to its end. Standalone
// (std and gtest).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace dorv::test {

// A child process in its own process group, its standard output read to
// the end; killed with its group when dropped early.
struct Child {
  pid_t pid = -1;
  int out = -1;
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits for the end; gives the exit status and fills `text` with stdout.
  int wait(std::string* text = nullptr) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    if (text) *text = std::move(s);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out);
  }
};

// Runs a command to its end; its standard output, trimmed of line ends.
inline std::string run(const std::vector<std::string>& argv) {
  std::string text;
  Child c(argv);
  EXPECT_EQ(c.wait(&text), 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace dorv::test
