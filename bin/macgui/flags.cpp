/*
 * Scans the arguments left to right, filling Options as it goes and ending at the first non-option
 * or at the first help request or error. Options set before a failing argument stay set, so the
 * result is complete only on Run. Later repeats override earlier ones.
 */
#include "bin/macgui/flags.h"

namespace macgui {

namespace {

std::string usage(const std::string& prog) {
  return "Usage of " + prog + ":\n"
         "  -browser\n"
         "    \topen the web GUI in the system browser instead of an app window\n"
         "  -c string\n"
         "    \tconfig file path (default: ~/Library/Application Support/DorvinetVPN/dorvinet-client.json)\n"
         "  -no-open\n"
         "    \tdo not open the web GUI at all (headless daemon)\n";
}

// Leaves `out` untouched when the text is not a listed spelling; "yes" or an empty value fails.
bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

ParseOutcome parseFlags(const std::vector<std::string>& args, Options& out, std::string& err) {
  std::string prog = args.empty() ? "dorvinet" : args[0];
  auto fail = [&](const std::string& msg) {
    err = msg + "\n" + usage(prog);
    return ParseOutcome::Error;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    if (a == "--") break;
    // "-c" and "--c" both give "c"; "---c" leaves "-c", rejected next.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "-c=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      err = usage(prog);
      return ParseOutcome::Help;
    }
    if (name == "browser" || name == "no-open") {
      // A boolean never takes the next argument: "-browser false" sets true, then parsing stops at
      // "false".
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      (name == "browser" ? out.browser : out.noOpen) = v;
      continue;
    }
    if (name == "c") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -c");
        // Takes the next argument even if it starts with a dash, and skips it in the loop.
        value = args[++i];
      }
      out.configPath = value;
      continue;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return ParseOutcome::Run;
}

}  // namespace macgui
