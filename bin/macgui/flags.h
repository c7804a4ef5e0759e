// The command line: -c FILE, -browser, -no-open (one or two dashes, "=value" accepted).
#pragma once

#include <string>
#include <vector>

namespace macgui {

struct Options {
  std::string configPath;
  bool browser = false;
  bool noOpen = false;
};

enum class ParseOutcome { Run, Help, Error };

// Parses argv; on Help or Error the usage (and the error) has been written to `err`.
ParseOutcome parseFlags(const std::vector<std::string>& args, Options& out, std::string& err);

}  // namespace macgui
