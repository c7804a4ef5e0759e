// GoogleTest's ASSERT_* use `return`, which coroutines cannot; these end the coroutine instead.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                                 \
  if (!(cond)) {                                             \
    ADD_FAILURE() << "expected true: " #cond;                \
    co_return;                                               \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
