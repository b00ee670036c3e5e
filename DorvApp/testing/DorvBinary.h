// Where the tests find the built dorv executable.
#pragma once

#include <cstdlib>
#include <string>

namespace dorv::testing {

inline std::string dorvBinary() {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return std::string(bin ? bin : ".") + "/DorvApp/dorv";
}

}  // namespace dorv::testing
