// The devstack's console: lines typed on its standard input act on the demo's account service
// the way its staff would (mark orders paid, answer tickets, start a new day).
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "tests/support/account_standin.h"

namespace devstack {

class Console {
 public:
  enum class Outcome { Continue, Quit };

  Console(testsupport::AccountStandin& svc, std::ostream& out) : svc_(svc), out_(out) {}
  // Runs one command line and writes its answer to the output; an empty line does nothing, an
  // unknown command gets a pointer to "help".
  Outcome execute(const std::string& line);
  static const char* help();

 private:
  testsupport::AccountStandin& svc_;
  std::ostream& out_;
};

// Reads command lines from the standard input on a thread of its own and gives them to a
// console; "quit" sends this process SIGTERM, so it stops as on Ctrl-C. The end of the input
// only ends the reading. After close() (or the destructor) no command runs any more, so the
// console and what it acts on may go away; the thread itself may stay blocked in its read
// until the process ends.
class ConsoleInput {
 public:
  explicit ConsoleInput(Console& console);
  ~ConsoleInput() { close(); }
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;
  void close();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace devstack
