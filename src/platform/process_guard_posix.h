#pragma once
// The guard: a small process of ours that outlives the launcher by a moment and ends what the
// launcher's children started themselves. The parent-death signal reaches only the children;
// their own children would be left to init. process_posix.cpp keeps it informed; the Linux window
// asks once whether it could be started, to say so in the log.
//
// It reads lines on its standard input, one message each:
//   "+N"  track process group N (a child that has just started leads it);
//   "-N"  forget group N (its leader has been reaped, so the id may soon be another's);
//   end of input: the launcher's end of the pipe has closed, which happens however the launcher
//         ends, SIGKILL included; it kills every group still tracked with SIGKILL and exits.
// It ignores INT, TERM, HUP and PIPE and sits in a process group of its own, so a Ctrl-C at the
// terminal or a signal to the launcher's group leaves it be.
#include <sys/types.h>

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zarn::platform::posix {

class ProcessGuard {
 public:
  // `shell`: the POSIX shell that runs the guard's script.
  explicit ProcessGuard(std::string shell = "/bin/sh") : shell_(std::move(shell)) {}
  // End of input: the guard kills what is still tracked. The launcher's own guard is never
  // destroyed; its pipe closes when the process ends.
  ~ProcessGuard();
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;

  // Starts the guard on the first call. Every call returns the outcome of that first try: why no
  // guard runs (the children then still end with the launcher; what they started may not).
  std::expected<void, std::string> start();
  // Any thread. Nothing happens without a running guard.
  void track(pid_t group) { send('+', group); }
  void forget(pid_t group) { send('-', group); }

 private:
  void send(char sign, pid_t group);

  const std::string shell_;
  std::mutex mutex_;
  std::optional<std::expected<void, std::string>> started_;
  int fd_ = -1;  // write end of the guard's standard input
};

// The launcher's guard.
ProcessGuard& process_guard();

}  // namespace zarn::platform::posix
