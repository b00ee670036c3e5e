/* The public header must stay plain C: this file is compiled as C. */
#include "dorv.h"

#include <stdio.h>

/* The status values are part of the interface. */
_Static_assert(DORV_OK == 0 && DORV_ERR_INVALID == -1 && DORV_ERR_SHUTDOWN == -2 && DORV_ERR_FAILED == -3 &&
                   DORV_ERR_UNAVAILABLE == -4 && DORV_ERR_INSTALLED == -5,
               "status codes changed");

int main(void) {
  int32_t v = dorv_abi_version();
  if ((v >> 16) != DORV_ABI_MAJOR || (v & 0xFFFF) != DORV_ABI_MINOR) {
    fprintf(stderr, "unexpected ABI version %d\n", (int)v);
    return 1;
  }
  dorv_string_free(NULL);
  return 0;
}
