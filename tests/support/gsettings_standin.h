// A stand-in "gsettings" with memory: "set" keeps a value as given, "get" prints the value kept
// (or '' when none), as GNOME's tool does with its own text form; every call is logged as well.
// It lives in a folder of its own to put first on a client's PATH; the proxy keys start as a
// user's own manual proxy.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>

#include "tests/support/call_log.h"
#include "tests/support/tempdir.h"

namespace testsupport {

class GsettingsStandin {
 public:
  GsettingsStandin() {
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(dir_.path() / "state");
    std::string script = "#!/bin/sh\n";
    script += "{ echo gsettings; for a in \"$@\"; do echo \"$a\"; done; echo --; } >> '" + dir_.file("calls") + "'\n";
    script += "f='" + dir_.file("state") + "'/\"$2 $3\"\n";
    script +=
        "case \"$1\" in\n"
        "  get) if [ -f \"$f\" ]; then cat \"$f\"; else echo \"''\"; fi ;;\n"
        "  set) printf '%s\\n' \"$4\" > \"$f\" ;;\n"
        "  *) exit 1 ;;\n"
        "esac\n";
    writeFile(dir_.path() / "bin" / "gsettings", script);
    ::chmod(dir_.file("bin/gsettings").c_str(), 0755);
    for (const auto& [key, value] : usersOwn()) set(key, value);
  }

  // The folder to put first on PATH.
  std::string binDir() const { return dir_.file("bin"); }
  // "schema key" -> value, as "get" prints them.
  std::map<std::string, std::string> values() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "state")) {
      std::string v = readFile(e.path());
      if (!v.empty() && v.back() == '\n') v.pop_back();
      out[e.path().filename().string()] = v;
    }
    return out;
  }
  void set(const std::string& key, const std::string& value) { writeFile(dir_.path() / "state" / key, value + "\n"); }
  // The calls so far, each as "gsettings|arg|arg...".
  std::vector<std::string> calls() const {
    return std::filesystem::exists(dir_.path() / "calls") ? readCallLog(dir_.file("calls"))
                                                          : std::vector<std::string>{};
  }

  // A user's manual proxy: what must come back.
  static std::map<std::string, std::string> usersOwn() {
    return {{"org.gnome.system.proxy mode", "'manual'"},
            {"org.gnome.system.proxy.socks host", "'10.0.0.9'"},
            {"org.gnome.system.proxy.socks port", "1080"},
            {"org.gnome.system.proxy.http host", "'proxy.corp.example'"},
            {"org.gnome.system.proxy.http port", "3128"},
            {"org.gnome.system.proxy.https host", "'proxy.corp.example'"},
            {"org.gnome.system.proxy.https port", "3129"}};
  }

 private:
  TempDir dir_;
};

}  // namespace testsupport
