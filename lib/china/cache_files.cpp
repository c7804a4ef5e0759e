// Files of the rule cache. Errors read like "open PATH: permission denied".
#include <sys/stat.h>

#include <ctime>

#include "lib/base/files.h"
#include "lib/china/download.h"
#include "lib/china/update.h"

namespace china {

// The cache files and their folder are private to the user, like everything the client writes.
base::Error writeAtomic(const std::string& path, std::string_view bytes) {
  return base::writeFileAtomic(path, bytes, 0600);
}

bool updatedToday(const std::string& dir) {
  struct stat st {};
  if (::stat((dir + "/" + kDomainCacheFile).c_str(), &st) != 0) return false;
  std::time_t now = std::time(nullptr);
  std::tm modified{}, today{};
  if (!localtime_r(&st.st_mtime, &modified) || !localtime_r(&now, &today)) return false;
  return modified.tm_year == today.tm_year && modified.tm_mon == today.tm_mon && modified.tm_mday == today.tm_mday;
}

}  // namespace china
