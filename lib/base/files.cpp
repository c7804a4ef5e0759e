#include "lib/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/format.h"

namespace base {

namespace {

// "open PATH: permission denied", with the system's code kept as the cause.
Error pathError(std::string_view op, std::string_view path, int err) {
  std::error_code code(err, std::generic_category());
  return Error::fromCode(code, strformat("%s %s: %s", op, path, osErrorText(code)));
}

// Where a chain of symbolic links starting at `path` ends (the path itself when it is not a
// link). The end need not exist: a dangling link leads to the file it names.
Result<std::string> followLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on nested links
    struct stat st{};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return pathError("readlink", cur, errno);
    target.resize(static_cast<size_t>(n));
    cur = (target.empty() || target[0] == '/') ? target : joinPath(dirName(cur), target);
  }
  return pathError("open", path, ELOOP);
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

Error writeWhole(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return pathError("open", path, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", path, errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd.get(), mode);  // exactly `mode`, whatever the umask or an older file had
  // On disk before it replaces the old file, so a crash leaves one whole version or the other.
  if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
  if (::close(fd.release()) != 0) return pathError("close", path, errno);
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", path, errno);
  std::string out;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool isNotExist(const Error& err) {
  return err && err.code() == std::make_error_code(std::errc::no_such_file_or_directory);
}

std::string osErrorText(std::error_code code) {
  std::string text = code.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // Renaming over a link would replace the link itself; the user linked it for a reason.
  auto target = followLinks(path);
  if (!target) return target.error();
  // Writers of one file are serialised by their owners, so a fixed name beside it will do; a
  // leftover from a crash is simply overwritten.
  std::string tmp = *target + ".tmp";
  Error err = writeWhole(tmp, data, mode);
  if (!err && ::rename(tmp.c_str(), target->c_str()) != 0) err = pathError("rename", tmp + " " + *target, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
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
