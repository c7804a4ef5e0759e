/*
 * Runs other programs without a shell, passing the arguments as a list and giving them /dev/null
 * as standard input. All entry points start the child through spawn and differ in what follows:
 * run waits for it, the capturing calls read its pipe to the end and then wait, and start leaves
 * the waiting to a detached thread. Each started child is waited for exactly by one of these
 * paths, so that it does not stay behind as a zombie.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "lib/base/format.h"

extern char** environ;

namespace platform {

namespace {

struct Spawned {
  pid_t pid = -1;
  int outFd = -1;  // read end of the child's standard output, when captured
};

// `captureErr` (with `captureOut`) sends standard error into the same pipe, in the order written.
base::Result<Spawned> spawn(const std::string& program, const std::vector<std::string>& args, bool captureOut,
                            bool captureErr = false) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers refer to the strings in argv, so argv must be complete before this loop and
  // stay unchanged until the spawn.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the started programs; the child gets only the copies
  // that adddup2 makes, which do not carry the flag. A stray write end in another child would
  // delay end of file for the reader.
  if (captureOut && ::pipe2(pipeFds, O_CLOEXEC) != 0)
    return base::errorf("exec %s: %s", program, std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (captureOut)
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (captureOut && captureErr)
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Spawned s;
  // The client ignores SIGPIPE for its own sockets; the commands it runs get the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, so the default has to be requested; the set takes
  // effect only with the flag on the next line.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // The program is looked up in PATH when its name has no slash. Failure comes back as the return
  // value, not in errno, hence strerror(rc) below.
  int rc = posix_spawnp(&s.pid, program.c_str(), &fa, &attr, cargs.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or the read loop in collect would never see end of
  // file.
  if (captureOut) ::close(pipeFds[1]);
  if (rc != 0) {
    if (captureOut) ::close(pipeFds[0]);
    return base::errorf("exec: %q: %s", program, std::strerror(rc));
  }
  // From here the caller owns the descriptor and has to close it.
  s.outFd = captureOut ? pipeFds[0] : -1;
  return s;
}

// A signal's name as exit reports print it ("signal: killed"), the same words on every platform.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGSYS: return "bad system call";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    default: return "signal " + std::to_string(sig);
  }
}

// Reaps the child and turns its status into an error: exit code 0 gives none, code 3 gives "exit
// status 3", and death by SIGKILL gives "signal: killed".
base::Error waitFor(const std::string& program, pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // An interrupted wait has not reaped the child, so it is repeated.
    if (errno != EINTR) return base::errorf("wait %s: %s", program, std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::errorf("exit status %d", WEXITSTATUS(status));
  std::string text = "signal: " + signalName(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return base::Error::make(text);
}

}  // namespace

base::Error run(const std::string& program, const std::vector<std::string>& args) {
  auto s = spawn(program, args, false);
  if (!s) return s.error();
  return waitFor(program, s->pid);
}

namespace {

// Reads everything before waiting. In the other order, a child with more output than the pipe
// holds would block in its write while the parent blocked in the wait.
CommandOutput collect(const std::string& program, const std::vector<std::string>& args, bool withErrors) {
  auto s = spawn(program, args, true, withErrors);
  if (!s) return {{}, s.error()};
  CommandOutput r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(s->outFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(s->outFd);
  // Output read so far is kept even when the command fails, so callers can get both text and
  // error.
  r.err = waitFor(program, s->pid);
  return r;
}

}  // namespace

CommandOutput capture(const std::string& program, const std::vector<std::string>& args) {
  return collect(program, args, false);
}

CommandOutput combinedOutput(const std::string& program, const std::vector<std::string>& args) {
  return collect(program, args, true);
}

// Unlike capture, this drops the text when the command fails.
base::Result<std::string> output(const std::string& program, const std::vector<std::string>& args) {
  auto r = capture(program, args);
  if (r.err) return r.err;
  // The move is needed because r.out is a member, which a plain return would copy.
  return std::move(r.out);
}

// Reports only a failure to start; how the program ends is not passed on.
base::Error start(const std::string& program, const std::vector<std::string>& args) {
  auto s = spawn(program, args, false);
  if (!s) return s.error();
  pid_t pid = s->pid;
  // The pid is captured by value because the thread outlives this call.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform
