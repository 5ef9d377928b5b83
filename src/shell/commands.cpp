#include "shell/commands.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "sequences/boot.h"

namespace zarn::shell {

namespace {

// Applications with a boot attempt under way. Never destroyed: detached boot threads may still
// reach it while the process exits.
struct RunningAttempts {
  std::mutex mutex;
  std::unordered_set<const AppCore*> cores;
};

RunningAttempts& running_attempts() {
  static auto* attempts = new RunningAttempts;
  return *attempts;
}

thread_local const AppCore* attempt_of_this_thread = nullptr;

}  // namespace

void end_boot_attempt_of_this_thread() {
  if (!attempt_of_this_thread) return;
  auto& running = running_attempts();
  std::lock_guard lock(running.mutex);
  running.cores.erase(std::exchange(attempt_of_this_thread, nullptr));
}

namespace {

void spawn_attempt(AppHandle app, void (*attempt)(AppHandle)) {
  {
    auto& running = running_attempts();
    std::lock_guard lock(running.mutex);
    if (!running.cores.insert(app.core.get()).second) return;
  }
  try {
    std::thread([app = std::move(app), attempt] {
      attempt_of_this_thread = app.core.get();
      // The thread keeps its own handle until the attempt is struck off, so the core it is
      // registered under cannot be freed and its address reused by another application meanwhile.
      attempt(app);
      end_boot_attempt_of_this_thread();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
}

}  // namespace

void spawn_boot_thread(AppHandle app) { spawn_attempt(std::move(app), sequences::run_boot); }

void spawn_repair_thread(AppHandle app) { spawn_attempt(std::move(app), sequences::run_repair); }

std::optional<CommandReply> handle_command(std::string_view name, const AppHandle& app) {
  if (name == "retry_boot") {
    spawn_boot_thread(app);
    return CommandReply{"null"};
  }
  if (name == "repair_runtime") {
    spawn_repair_thread(app);
    return CommandReply{"null"};
  }
  return std::nullopt;
}

}  // namespace zarn::shell
