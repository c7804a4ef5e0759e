/*
 * Starts child programs with their output sent to a file, and tracks them until they are reaped.
 * The constructor prepares the log file, environment and argument arrays, then hands the fork to
 * one long-lived thread and blocks until the program has been executed or the attempt has failed.
 * From then on running() is the one place that collects the exit status; signal(), wait() and the
 * destructor all go through it. Output is read back from the log file, not from a pipe, so a child
 * cannot stall on an unread pipe.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/tempdir.h"

extern char** environ;

namespace testsupport {

namespace {

// The program's path as execve wants it: as given when it names a folder, else found on PATH.
std::string resolve(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // An empty entry in PATH means the current directory. When no entry matches, the bare name goes
  // back unchanged and execve decides.
  for (size_t start = 0;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + prog;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return prog;
    start = end + 1;
  }
}

// Starts children from one thread that lives as long as the test process: a child is told to
// die with the thread that started it (PR_SET_PDEATHSIG), so with this thread it dies exactly
// when the test process does, however that ends; a killed test run leaves nothing behind.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread must outlive every child
    return *s;
  }
  // Blocks until the spawning thread has run fn, so fn may refer to the caller's locals.
  pid_t spawn(std::function<pid_t()> fn) {
    std::packaged_task<pid_t()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked before the task runs, so other callers can queue theirs during a fork. Tasks
        // still run one at a time.
        lock.unlock();
        task();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> queue_;
};

pid_t forkExec(const std::string& prog, std::vector<char*>& args, std::vector<char*>& envp, const std::string& logPath,
               const std::string& workDir, bool ownGroup) {
  // Tells the parent how execve went. Both ends are close-on-exec, so a successful execve closes
  // the child's write end and the parent reads zero bytes; a failure sends errno instead.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to execve.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is not sent for a parent that died before prctl, so that case is checked by
    // hand.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // A blocked-signal mask survives execve; without this the program could start deaf to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) goto fail;
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) goto fail;
    if (ownGroup && ::setpgid(0, 0) != 0) goto fail;
    ::execve(prog.c_str(), args.data(), envp.data());
  fail:
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means the program never started. The child is reaped here because no Process will
  // own its pid.
  if (n == sizeof childErr) {
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("spawn " + prog + ": " + std::strerror(childErr));
  }
  return pid;
}

pid_t spawnTied(const std::vector<std::string>& argv, std::vector<char*>& args, std::vector<char*>& envp,
                const std::string& logPath, const std::string& workDir, bool ownGroup) {
  // Searched before the fork, as getenv and string building are not async-signal-safe. The test's
  // own PATH counts, not one given in ProcessOptions.
  std::string prog = resolve(argv[0]);
  std::exception_ptr failure;
  pid_t pid = Spawner::get().spawn([&]() -> pid_t {
    try {
      return forkExec(prog, args, envp, logPath, workDir, ownGroup);
    } catch (...) {
      // Carried over by hand so that the caller's thread gets the exception.
      failure = std::current_exception();
      return -1;
    }
  });
  if (failure) std::rethrow_exception(failure);
  return pid;
}

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions opts) {
  logPath_ = opts.logPath;
  if (logPath_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dvproc-XXXXXX").string();
    // mkstemp writes the chosen name into tmpl in place.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    logPath_ = tmpl;
    ownLog_ = true;
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes first, so a name in both unsetEnv and env ends up set.
  for (const auto& k : opts.unsetEnv) env.erase(k);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once envText is complete: growing the vector would move its strings
  // and leave earlier pointers dangling.
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = spawnTied(argv, args, envp, logPath_, opts.workDir, opts.ownProcessGroup);
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (ownLog_) ::unlink(logPath_.c_str());
}

// Reaps the child when it has ended and keeps the status, since waitpid reports it once and the
// pid may then pass to another process. Death by SIGKILL (9) is stored as 137.
bool Process::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

void Process::signal(int sig) {
  // Until it is reaped, an ended child still holds its pid, so the signal cannot reach a stranger.
  if (running()) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    // Tested after running(), so a limit of zero still makes one check.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Process::output() const { return readFile(logPath_); }

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Rereads the whole log each round and does not watch for the exit: if the child ends without
  // printing the text, the call lasts until the limit.
  while (output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string buildPath(const std::string& name) {
  const char* dir = std::getenv("DV_BUILD_DIR");
  return (std::filesystem::path(dir ? dir : "build") / name).string();
}

std::string sourcePath(const std::string& rel) {
  const char* dir = std::getenv("DV_SOURCE_DIR");
  return (std::filesystem::path(dir ? dir : ".") / rel).string();
}

void waitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // sigwait needs the signals blocked, or their default action would end the program. The mask
  // covers the calling thread and those it starts later, and stays in place after the return.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace testsupport
