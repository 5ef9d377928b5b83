#pragma once
// A short question to a program that may never answer: a GPU driver's tool stuck in the kernel,
// an interpreter that hangs on import. The caller gets the answer, or none, within its limit.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "platform/process.h"

namespace zarn::platform {

struct ProbeAnswer {
  // Nothing: the program had not ended when the limit passed.
  std::optional<ExitStatus> status;
  // What it wrote to each stream by then, each up to `max_probe_output` bytes.
  std::string out;
  std::string err;
};

inline constexpr std::size_t max_probe_output = 64 * 1024;

// Runs `command` with empty input, both outputs captured and no console window, for at most
// `limit`. A program still running then is killed with what it started, and abandoned: nothing
// waits for it again, it is reaped whenever it ends, and it still ends with the launcher (a
// process stuck in the kernel goes when the kernel lets it). Error: it could not be started.
std::expected<ProbeAnswer, std::string> run_probe(Command command, std::chrono::milliseconds limit);

}  // namespace zarn::platform
