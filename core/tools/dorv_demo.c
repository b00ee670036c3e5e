/* A small command-line demonstration of the core through its C interface. */
#include <stdio.h>

#include "dorv.h"

int main(void) {
  int32_t v = dorv_abi_version();
  printf("Dorv core ABI v%d.%d\n", (int)(v >> 16), (int)(v & 0xFFFF));
  return 0;
}
