// dorv.hpp - ownership for C++ callers of the Dorv core (header only).
//
// A core handle lives in a std::unique_ptr whose deleter calls
// dorv_core_free, and every string the core returns is taken into a
// std::string and freed at once, so that no caller frees by hand:
//
//   dorv::CorePtr core(dorv_core_new(nullptr));
//   std::optional<std::string> config = dorv::take_string(dorv_get_config_json(core.get()));
//
// A caller that reaches the exports through a table of its own (the shell,
// whose tests stand in a fake core) passes the table's free functions.
#ifndef DORV_HPP
#define DORV_HPP

#include <memory>
#include <optional>
#include <string>

#include "dorv.h"

namespace dorv {

// Frees a core handle through `free`; a null handle is left alone.
struct CoreDeleter {
  void (*free)(dorv_core*) = dorv_core_free;
  void operator()(dorv_core* core) const {
    if (core) free(core);
  }
};
using CorePtr = std::unique_ptr<dorv_core, CoreDeleter>;

// Takes a string the core returned: its text, none for null. The string is
// freed through `free` in either case, also when the copy fails.
inline std::optional<std::string> take_string(char* s, void (*free)(char*) = dorv_string_free) {
  if (!s) return std::nullopt;
  std::unique_ptr<char, void (*)(char*)> owned(s, free);
  return std::string(owned.get());
}

}  // namespace dorv

#endif  // DORV_HPP
