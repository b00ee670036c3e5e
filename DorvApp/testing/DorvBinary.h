// Where the tests find the built dorv executable and the test target.
#pragma once

#include <cstdlib>
#include <string>

namespace dorv::testing {

inline std::string dorvBinary() {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return std::string(bin ? bin : ".") + "/DorvApp/dorv";
}

inline std::string testTargetBinary() {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return std::string(bin ? bin : ".") + "/DorvApp/dorv_test_target";
}

}  // namespace dorv::testing
