// A fake OpenAI-compatible chat service for tests: testdata/polish/fake_llm.py
// run as a child process on 127.0.0.1. A test tells it how to answer
// (reply) and reads back what it was sent (requests); the server ends with
// the object, or by itself when the test process is gone. Standalone (std
// and nlohmann only), so that the tests of the public C interface, which see
// none of the core's modules, can use it too.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"

extern char** environ;

namespace dorv::test {

class FakeLlm {
 public:
  // core/src/testdata/polish in the source tree (DORV_TEST_SRC).
  static std::filesystem::path data_dir() { return testdata("polish"); }

  // With `tls`, serves HTTPS with testdata/polish/tls_cert.pem (a
  // self-signed certificate for 127.0.0.1).
  explicit FakeLlm(bool tls = false) {
    std::filesystem::path dir = data_dir();
    std::vector<std::string> args = {"python3", (dir / "fake_llm.py").string(), dir_.path.string()};
    if (tls) {
      args.push_back("--tls");
      args.push_back(cert_file().string());
      args.push_back((dir / "tls_key.pem").string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start python3 for the fake chat service");
    // A cold interpreter on a loaded machine can take seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir_.path / "port")) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the fake chat service ended at its start");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("the fake chat service did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = static_cast<uint16_t>(std::stoi(slurp(dir_.path / "port")));
  }
  ~FakeLlm() { stop(); }
  FakeLlm(const FakeLlm&) = delete;
  FakeLlm& operator=(const FakeLlm&) = delete;

  static std::filesystem::path cert_file() { return data_dir() / "tls_cert.pem"; }

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string base(bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // How to answer from now on (keys: see fake_llm.py).
  void reply(const nlohmann::json& spec) const {
    std::ofstream(dir_.path / "reply.tmp", std::ios::binary) << spec.dump();
    std::filesystem::rename(dir_.path / "reply.tmp", dir_.path / "reply.json");
  }

  // Forgets the requests so far and answers plainly again.
  void reset() const {
    std::filesystem::remove(dir_.path / "reply.json");
    std::filesystem::remove(dir_.path / "requests.jsonl");
  }

  // Every request so far: {"method", "path", "headers": [[name, value]...], "body"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(slurp(dir_.path / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // A request's header by name (any case), or none.
  static std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    for (const auto& h : request["headers"])
      if (lower(h[0].get<std::string>()) == lower(std::string(name))) return h[1].get<std::string>();
    return std::nullopt;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace dorv::test
