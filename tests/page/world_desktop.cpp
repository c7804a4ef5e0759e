/*
 * Sets up a folder with a fake xdg-open script that appends its arguments to a file beside it, and
 * reads that file back as the list of opened links.
 */
#include "tests/page/world_desktop.h"

#include <filesystem>
#include <sstream>

namespace pagetest {

namespace fs = std::filesystem;

WorldDesktop::WorldDesktop() {
  // One line per call, its arguments joined by spaces: one short appending write, seen whole.
  testsupport::writeFile(dir_.file("opened"), "");
  testsupport::writeFile(dir_.file("xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir_.file("opened") + "'\n");
  // Other users need execute permission on the folder to reach the files inside it, and write
  // permission on "opened" because the script appends as whoever runs it.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_.file("xdg-open"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_.file("opened"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
}

std::vector<std::string> WorldDesktop::opened() const {
  std::vector<std::string> out;
  std::istringstream in(testsupport::readFile(dir_.file("opened")));
  // A call without arguments writes a blank line, which is skipped.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace pagetest
