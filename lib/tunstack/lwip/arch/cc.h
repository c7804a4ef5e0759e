/* lwIP's platform definitions for Linux and macOS (both little-endian, libc available). */
#ifndef DV_LWIP_ARCH_CC_H
#define DV_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

/* <endian.h> defines it already where the system headers came first. */
#ifndef BYTE_ORDER
#define BYTE_ORDER LITTLE_ENDIAN
#endif
#define LWIP_RAND() ((u32_t)random())
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
/* A broken invariant inside the stack is a bug: stop at once with where it happened. */
#define LWIP_PLATFORM_ASSERT(x)                                                      \
  do {                                                                               \
    fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                         \
  } while (0)

#endif
