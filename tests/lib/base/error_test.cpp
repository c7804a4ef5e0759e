#include "lib/base/error.h"

#include <gtest/gtest.h>

#include "lib/base/format.h"

namespace {

BASE_FIXED_ERROR(errClosed, "closed")
BASE_FIXED_ERROR(errAlsoClosed, "closed")
BASE_FIXED_ERROR(errLayerClosed, "layer: closed", errClosed())

// A fixed error is one object: every call returns it, a wrapping chain still finds it, and an
// error of the same text made elsewhere is a different error.
TEST(FixedError, IsOneObjectComparedByIdentity) {
  EXPECT_EQ(&errClosed(), &errClosed());
  EXPECT_EQ(errClosed().message(), "closed");
  EXPECT_TRUE(base::errorf("read: %w", errClosed()).is(errClosed()));
  EXPECT_FALSE(errAlsoClosed().is(errClosed()));
  EXPECT_FALSE(base::Error::make("closed").is(errClosed()));

  // With a cause: wraps it, and is itself fixed.
  EXPECT_EQ(errLayerClosed().message(), "layer: closed");
  EXPECT_TRUE(errLayerClosed().is(errClosed()));
  EXPECT_FALSE(errClosed().is(errLayerClosed()));
  EXPECT_EQ(&errLayerClosed(), &errLayerClosed());
}

}  // namespace
