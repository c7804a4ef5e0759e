// Files of the rule cache. Errors read like "open PATH: permission denied".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/base/format.h"
#include "lib/china/download.h"
#include "lib/china/update.h"

namespace china {
namespace {

// Cache files and folders are private to the user, like everything else the client writes.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

base::Error osError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + ('a' - 'A'));
  return base::Error::fromCode(std::error_code(err, std::generic_category()),
                               base::strformat("%s %s: %s", op, path, text));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

base::Error writeFile(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return osError("open", path, errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("write", path, errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  // On disk before it replaces the old file, so a crash leaves one whole list or the other.
  if (::fsync(fd.get()) != 0) return osError("sync", path, errno);
  if (::close(fd.release()) != 0) return osError("close", path, errno);
  return {};
}

}  // namespace

base::Error writeAtomic(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  base::Error err = writeFile(tmp, bytes);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    err = osError("rename", tmp + " " + path, e);
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

bool updatedToday(const std::string& dir) {
  struct stat st {};
  if (::stat((dir + "/" + kDomainCacheFile).c_str(), &st) != 0) return false;
  std::time_t now = std::time(nullptr);
  std::tm modified{}, today{};
  if (!localtime_r(&st.st_mtime, &modified) || !localtime_r(&now, &today)) return false;
  return modified.tm_year == today.tm_year && modified.tm_mon == today.tm_mon && modified.tm_mday == today.tm_mday;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return osError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Error makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeDirs(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
  return {};
}

}  // namespace china
