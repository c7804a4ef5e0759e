#include "lib/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "lib/base/format.h"

namespace base {

namespace {
Error pathError(const char* op, const std::string& path, int err) {
  auto code = std::error_code(err, std::generic_category());
  return Error::wrap(strformat("%s %s: %s", op, path, code.message()), Error::fromCode(code));
}
}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool isNotExist(const Error& err) {
  return err && err.code() == std::make_error_code(std::errc::no_such_file_or_directory);
}

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::random_device rd;
  std::string tmp = path + ".tmp" + std::to_string(rd() % 1000000);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", tmp, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return pathError("write", tmp, e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);  // the umask must not widen or narrow what we promised
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return pathError("write", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return pathError("rename", path, e);
  }
  return {};
}

Error mkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = mkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) == 0) {
    ::chmod(dir.c_str(), mode);  // exactly `mode`, whatever the umask
    return {};
  }
  if (errno != EEXIST) return pathError("mkdir", dir, errno);
  return {};
}

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  std::string d = path.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace base
