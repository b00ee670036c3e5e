/* The public header must stay plain C: this file is compiled as C. */
#include "dorv.h"

#include <stdio.h>

int main(void) {
  int32_t v = dorv_abi_version();
  if ((v >> 16) != 1 || (v & 0xFFFF) != 14) {
    fprintf(stderr, "unexpected ABI version %d\n", (int)v);
    return 1;
  }
  dorv_string_free(NULL);
  return 0;
}
