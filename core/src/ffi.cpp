// The exported C interface. Every export is a fault barrier: nothing thrown
// inside the core unwinds into the caller.
#include <cstdlib>

#include "dorv.h"

extern "C" {

DORV_API int32_t dorv_abi_version(void) { return (1 << 16) | 14; }

DORV_API void dorv_string_free(char *s) { std::free(s); }

}  // extern "C"
