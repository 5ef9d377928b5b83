#include "sequences/commands.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "provision/runtime_layout.h"
#include "sequences/boot.h"
#include "shell/boot_event.h"
#include "shell/log_file.h"

namespace zarn::sequences {

namespace {

// Applications with a boot attempt under way. Never destroyed: detached boot threads may still
// reach it while the process exits.
struct RunningAttempts {
  std::mutex mutex;
  std::unordered_set<const shell::AppCore*> cores;
};

RunningAttempts& running_attempts() {
  static auto* attempts = new RunningAttempts;
  return *attempts;
}

thread_local const shell::AppCore* attempt_of_this_thread = nullptr;

// The attempt is over once its last event is sent: a Retry pressed on that failure must start the
// next attempt.
void end_boot_attempt_of_this_thread() {
  if (!attempt_of_this_thread) return;
  auto& running = running_attempts();
  std::lock_guard lock(running.mutex);
  running.cores.erase(std::exchange(attempt_of_this_thread, nullptr));
}

void spawn_attempt(shell::AppHandle app, void (*attempt)(shell::AppHandle)) {
  {
    auto& running = running_attempts();
    std::lock_guard lock(running.mutex);
    if (!running.cores.insert(app.core.get()).second) return;
  }
  try {
    std::thread([app = std::move(app), attempt] {
      attempt_of_this_thread = app.core.get();
      shell::on_last_boot_event_of_this_thread(end_boot_attempt_of_this_thread);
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

void spawn_boot_thread(shell::AppHandle app) { spawn_attempt(std::move(app), sequences::run_boot); }

void spawn_repair_thread(shell::AppHandle app) { spawn_attempt(std::move(app), sequences::run_repair); }

std::string launcher_files(const shell::AppHandle& app) {
  nlohmann::json reply = {{"logFile", nullptr}, {"repair", false}};
  auto data_dir = shell::app_data_dir(app);
  if (!data_dir) return reply.dump();
  if (const auto log = shell::launcher_log_path(*data_dir); platform::is_regular_file(log))
    reply["logFile"] = log.string();
  for (const auto& part : provision::runtime_layout(provision::runtime_root(*data_dir)).installed_state())
    if (platform::exists(part)) reply["repair"] = true;
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<shell::CommandReply> handle_command(std::string_view name, const shell::AppHandle& app) {
  if (name == "launcher_files") return shell::CommandReply{launcher_files(app)};
  if (name == "retry_boot") {
    spawn_boot_thread(app);
    return shell::CommandReply{"null"};
  }
  if (name == "repair_runtime") {
    spawn_repair_thread(app);
    return shell::CommandReply{"null"};
  }
  return std::nullopt;
}

}  // namespace zarn::sequences
