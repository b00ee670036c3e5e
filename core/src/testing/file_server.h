// The local HTTP file server of the model download tests
// (core/src/testdata/models/file_server.py): started on a free port of
// 127.0.0.1 by a test and stopped with it. Used by the models module tests
// and by the tests of the C interface.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/files.h"

namespace dorv_test {

// Runs a tool to its end without a shell; its exit code (-1 when it did not
// start or was killed).
inline int run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class FileServer {
 public:
  // Serves the files of `root`; every request is logged to `log`.
  FileServer(const std::filesystem::path& root, const std::filesystem::path& log) : log_(log) {
    std::filesystem::create_directories(root);
    std::ofstream(log, std::ios::trunc).flush();
    std::string script = (dorv::test::testdata("models") / "file_server.py").string();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<std::string> argv{"/usr/bin/python3", script, root.string(), log.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
      close(p[0]);
      throw std::runtime_error("cannot start the file server");
    }
    // The first line is the port.
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd pf{p[0], POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop();
      throw std::runtime_error("the file server gave no port");
    }
  }
  ~FileServer() { stop(); }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // http://127.0.0.1:<port>
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // http://127.0.0.1:<port>/<mode>
  std::string base(const std::string& mode) const { return address() + "/" + mode; }

  std::vector<std::string> log() const {
    std::ifstream in(log_, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool logged(const std::string& line) const {
    auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace dorv_test
