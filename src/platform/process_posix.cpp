#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/process.h"

extern char** environ;

namespace zarn::platform {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

ExitStatus decode_wait_status(int st) {
  if (WIFSIGNALED(st)) return ExitStatus{.code = 0, .signal = WTERMSIG(st)};
  return ExitStatus{.code = static_cast<std::uint32_t>(WEXITSTATUS(st)), .signal = 0};
}

std::vector<std::string> merged_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : command.env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

}  // namespace

ReadPipe& ReadPipe::operator=(ReadPipe&& o) noexcept {
  if (this != &o) {
    if (handle != -1) ::close(static_cast<int>(handle));
    handle = std::exchange(o.handle, -1);
  }
  return *this;
}

ReadPipe::~ReadPipe() {
  if (handle != -1) ::close(static_cast<int>(handle));
}

std::expected<std::size_t, std::string> read_pipe(ReadPipe& pipe, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(pipe.handle), buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err != EINTR) return std::unexpected(os_error_text(err));
  }
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.signal != 0) {
    const char* abbrev = sigabbrev_np(status.signal);
    std::string text = "terminated by signal " + std::to_string(status.signal);
    if (abbrev) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  if (status.code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", status.code);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(status.code);
}

Process::Process(Process&& o) noexcept
    : id(std::exchange(o.id, -1)),
      reaped(o.reaped),
      status(o.status),
      out(std::move(o.out)),
      err(std::move(o.err)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Process dropped(std::move(*this));
    id = std::exchange(o.id, -1);
    reaped = o.reaped;
    status = o.status;
    out = std::move(o.out);
    err = std::move(o.err);
  }
  return *this;
}

Process::~Process() {
  // Releasing must not leave a zombie behind for the launcher's whole life, and must not block:
  // a detached waiter reaps the child whenever it ends.
  if (id > 0 && !reaped) {
    const pid_t pid = static_cast<pid_t>(id);
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

std::expected<Process, std::string> spawn_process(const Command& command) {
  std::string program = command.program.string();
  if (program.find('/') == std::string::npos) {
    auto found = find_program_on_path(program);
    if (!found) return std::unexpected(std::string("program not found"));
    program = found->string();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  // Every pipe is close-on-exec; only the dup2'd copy survives into this one child, so a child
  // started by another thread at the same moment never holds our write end.
  Fd parent_out, parent_err, child_out, child_err;
  auto setup = [&](Stdio mode, int target, Fd& parent_end, Fd& child_end) -> int {
    switch (mode) {
      case Stdio::inherit:
        return 0;
      case Stdio::discard:
        return posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                target == 0 ? O_RDONLY : O_WRONLY, 0);
      case Stdio::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        parent_end = Fd(fds[0]);
        child_end = Fd(fds[1]);
        return posix_spawn_file_actions_adddup2(&actions, child_end.fd, target);
      }
    }
    return 0;
  };
  Fd unused_in_parent, unused_in_child;
  const Stdio in_mode = command.std_in == Stdio::pipe ? Stdio::discard : command.std_in;
  if (int rc = setup(in_mode, 0, unused_in_parent, unused_in_child)) return std::unexpected(os_error_text(rc));
  if (int rc = setup(command.std_out, 1, parent_out, child_out)) return std::unexpected(os_error_text(rc));
  if (int rc = setup(command.std_err, 2, parent_err, child_err)) return std::unexpected(os_error_text(rc));
  if (command.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str()))
      return std::unexpected(os_error_text(rc));
  }

  // The launcher ignores SIGPIPE; children get default dispositions and an empty mask back.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = merged_environment(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()))
    return std::unexpected(os_error_text(rc));

  Process process;
  process.id = pid;
  if (parent_out.fd >= 0) process.out = ReadPipe(parent_out.release());
  if (parent_err.fd >= 0) process.err = ReadPipe(parent_err.release());
  return process;
}

std::expected<ExitStatus, std::string> wait_process(Process& process) {
  if (process.reaped) return process.status;
  int st = 0;
  for (;;) {
    if (::waitpid(static_cast<pid_t>(process.id), &st, 0) >= 0) break;
    const int err = errno;
    if (err != EINTR) return std::unexpected(os_error_text(err));
  }
  process.reaped = true;
  process.status = decode_wait_status(st);
  return process.status;
}

std::expected<std::optional<ExitStatus>, std::string> query_exit(Process& process) {
  if (process.reaped) return process.status;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(process.id), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::unexpected(os_error_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  if (info.si_code == CLD_EXITED)
    return ExitStatus{.code = static_cast<std::uint32_t>(info.si_status), .signal = 0};
  return ExitStatus{.code = 0, .signal = info.si_status};
}

std::expected<std::optional<ExitStatus>, std::string> try_reap(Process& process) {
  if (process.reaped) return process.status;
  int st = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(process.id), &st, WNOHANG);
  if (r < 0) return std::unexpected(os_error_text(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  process.reaped = true;
  process.status = decode_wait_status(st);
  return process.status;
}

std::expected<void, std::string> kill_process(Process& process) {
  // A reaped id may already belong to someone else: never signal it.
  if (process.reaped || process.id <= 0) return {};
  if (::kill(static_cast<pid_t>(process.id), SIGKILL) != 0 && errno != ESRCH)
    return std::unexpected(os_error_text(errno));
  return {};
}

void prepare_launcher_process() { ::signal(SIGPIPE, SIG_IGN); }

std::optional<std::string> get_env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

}  // namespace zarn::platform
