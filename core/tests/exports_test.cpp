// The shared library exports the functions of dorv.h and nothing else: its
// defined dynamic symbols (nm -D) against the DORV_API declarations of the
// header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/files.h"
#include "testing/process.h"

namespace {

namespace fs = std::filesystem;

fs::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path(".");
}

// The names the header declares with DORV_API.
std::set<std::string> declared() {
  std::string header = dorv::test::slurp(env_dir("DORV_TEST_SRC") / "core" / "include" / "dorv.h");
  std::set<std::string> names;
  std::regex decl(R"(DORV_API[^;(]*?\b(dorv_\w+)\s*\()");
  for (std::sregex_iterator it(header.begin(), header.end(), decl), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// The defined dynamic symbols of the library, as nm -D names them.
std::set<std::string> exported(const fs::path& library) {
  std::string text;
  dorv::test::Child nm({"nm", "-D", "--defined-only", library.string()});
  EXPECT_EQ(nm.wait(&text), 0) << library;
  std::set<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) names.insert(name);
  }
  return names;
}

TEST(Exports, TheLibraryExportsExactlyTheHeadersFunctions) {
  std::set<std::string> want = declared();
  ASSERT_GT(want.size(), 40u);  // the header was read
  EXPECT_EQ(exported(env_dir("DORV_TEST_BIN") / "core" / "libdorv_core.so"), want);
}

}  // namespace
