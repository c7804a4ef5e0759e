#include "tools/devstack/console.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace devstack {

// Kept by hand beside the branches of execute(): a new command needs its line here too.
const char* Console::help() {
  return "commands:\n"
         "  orders            every order of the shop\n"
         "  pay [ORDER_NO]    mark that order paid, or every pending one\n"
         "  tickets           every support ticket\n"
         "  reply ID TEXT     answer ticket ID as support\n"
         "  newday            every account may check in again\n"
         "  quit              stop the demo (as Ctrl-C does)\n";
}

Console::Outcome Console::execute(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  // A line of blanks ends here too, since extraction skips them and finds no word.
  if (cmd.empty()) return Outcome::Continue;
  if (cmd == "help") {
    out_ << help();
  } else if (cmd == "quit" || cmd == "exit") {
    return Outcome::Quit;
  } else if (cmd == "orders") {
    auto orders = svc_.orders();
    if (orders.empty()) out_ << "no orders yet\n";
    for (const auto& o : orders)
      out_ << o.orderNo << "  " << o.email << "  " << o.name << "  " << o.actualAmount << "  " << o.method << "  "
           << o.status << "\n";
  } else if (cmd == "pay") {
    std::string no;
    in >> no;
    int paid = 0;
    // Without a number every order is tried, and payOrder's result decides which ones are reported
    // and counted.
    for (const auto& o : svc_.orders())
      if ((no.empty() || o.orderNo == no) && svc_.payOrder(o.orderNo)) {
        out_ << "paid " << o.orderNo << " (" << o.email << ", " << o.name << ")\n";
        ++paid;
      }
    if (paid == 0) out_ << (no.empty() ? "no pending orders\n" : "no pending order " + no + "\n");
  } else if (cmd == "tickets") {
    auto tickets = svc_.tickets();
    if (tickets.empty()) out_ << "no tickets\n";
    for (const auto& t : tickets)
      out_ << t.id << "  " << t.email << "  "
           << (t.status == 0   ? "open"
               : t.status == 1 ? "answered"
                               : "closed")
           << "  " << t.title << "\n";
  } else if (cmd == "reply") {
    int64_t id = 0;
    std::string text;
    in >> id;
    // A missing or unreadable ID leaves `id` at 0 and the stream failed, so `text` stays empty and
    // the usage line follows. Otherwise the text is the rest of the line, inner spaces included.
    std::getline(in >> std::ws, text);
    if (id <= 0 || text.empty())
      out_ << "usage: reply ID TEXT\n";
    else if (svc_.replyTicket(id, text))
      out_ << "answered ticket " << id << "\n";
    else
      out_ << "no ticket " << id << "\n";
  } else if (cmd == "newday") {
    svc_.newDay();
    out_ << "a new day: every account may check in again\n";
  } else {
    out_ << "unknown command \"" << cmd << "\"; type help\n";
  }
  return Outcome::Continue;
}

struct ConsoleInput::Shared {
  std::mutex mu;
  Console* console = nullptr;  // null once closed
};

ConsoleInput::ConsoleInput(Console& console) : shared_(std::make_shared<Shared>()) {
  shared_->console = &console;
  // Holds the shared block and not `this`, because the thread may outlive the ConsoleInput while
  // blocked in its read.
  std::thread([shared = shared_] {
    for (std::string line; std::getline(std::cin, line);) {
      // Locked only once a line has arrived, so a blocked read never holds up close(); kept
      // through execute(), so close() waits for a running command.
      std::lock_guard lock(shared->mu);
      if (!shared->console) return;
      if (shared->console->execute(line) == Console::Outcome::Quit) {
        ::kill(::getpid(), SIGTERM);  // to the process: the thread that waits for signals takes it
        return;
      }
      std::cout.flush();
    }
  }).detach();
}

void ConsoleInput::close() {
  // Calling it again is harmless, as the destructor does after an explicit close().
  std::lock_guard lock(shared_->mu);
  shared_->console = nullptr;
}

}  // namespace devstack
