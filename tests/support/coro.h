// Tests written as coroutines: assertions that end the coroutine, and a loop to run one on.
#pragma once

#include <gtest/gtest.h>

#include "lib/net/loop.h"

// GoogleTest's ASSERT_* use `return`, which coroutines cannot; these end the coroutine instead.
#define CO_ASSERT_TRUE(cond)                                 \
  if (!(cond)) {                                             \
    ADD_FAILURE() << "expected true: " #cond;                \
    co_return;                                               \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace testsupport {

// Runs the coroutine that `body` makes for a fresh network loop's executor, to its end.
template <class Body>
void runOnLoop(Body body) {
  net::NetLoop loop;
  net::runBlocking(loop.executor(), body(loop.executor()));
}

}  // namespace testsupport
