#pragma once
// Runs an installer program to completion and shows every line it prints in the page log.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>

#include "platform/process.h"
#include "shell/app.h"

namespace zarn::runner {

// Pipes both output streams to relay threads, waits for the exit and for both relays (standard
// output's first). Errors: "Failed to start command: ...", "Failed waiting for command: ...",
// "Command exited with status exit code: N".
std::expected<void, std::string> run_command(const shell::AppHandle& app, platform::Command& command);

// For a caller that must tell one failure from another (a downloader's exit code, the HTTP status
// it printed): each relayed line is also handed to `line`, from the relay threads, and the exit
// status of a program that ran to its end is left in `exit`.
struct CommandObserver {
  std::function<void(std::string_view)> line;
  std::optional<platform::ExitStatus>* exit = nullptr;
};
std::expected<void, std::string> run_command(const shell::AppHandle& app, platform::Command& command,
                                             const CommandObserver& observer);

// The status text of the step the calling thread is in (empty: none). While a command that thread
// runs prints nothing for a while, the status line shows that text with the time spent and the
// bytes the command has written, at most once a second; no log line, no percentage.
void set_step_text(std::string text);
// Enters a step: a progress event, whose text is also the calling thread's step text, so that the
// status line keeps showing it with a sign of life while a silent installer runs.
void enter_step(const shell::AppHandle& app, std::uint8_t pct, std::string_view message);
// "Installing... (1:05, 230.4 MB written)"; the byte figure is left out when unknown.
std::string silent_step_text(std::string_view step, std::chrono::seconds elapsed,
                             std::optional<std::uint64_t> written);

// A boot attempt that may be called off from another thread (the user chose another runtime folder
// while it installs). Once it is called off, no command of a thread running under it starts any
// more, and the command running is ended with every other child of the launcher, as on exit.
struct CallOff {
  std::mutex mutex;
  bool called_off = false;  // under `mutex`, which is also held while a command starts
};
// The calling thread's commands run under `call_off` from now on (nothing: under none).
void run_under(std::shared_ptr<CallOff> call_off);
// Whether the calling thread's attempt has been called off.
bool called_off();
// Calls the attempt off and ends what it runs; returns once that has ended (or after 2 s).
void call_off(CallOff& attempt);

// A log line longer than this is relayed in pieces of at most this many bytes.
inline constexpr std::size_t max_log_line = 64 * 1024;

// Sends each non-blank line of `stream` to the page as a log-only boot event until the stream ends.
void relay_lines(platform::ReadPipe stream, shell::AppHandle app);
// As above; each relayed line is also handed to `also`.
void relay_lines(platform::ReadPipe stream, shell::AppHandle app, std::function<void(std::string_view)> also);

}  // namespace zarn::runner
