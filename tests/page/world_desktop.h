// The desktop the page world's client sees: its browser command ("xdg-open") is a stand-in
// that records each link it is given and opens nothing, so a payment or download link the
// client opens stays a line the test can read.
#pragma once

#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace pagetest {

class WorldDesktop {
 public:
  // Writes the stand-in command; any user may run it and record (the client may run as
  // another user).
  WorldDesktop();

  // The folder to put first on the client's PATH.
  std::string binDir() const { return dir_.path().string(); }
  // The links given to the browser command so far, oldest first.
  std::vector<std::string> opened() const;

 private:
  testsupport::TempDir dir_;
};

}  // namespace pagetest
