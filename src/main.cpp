// Process entry: wire the shared state, the page's command and the boot attempts into the window
// shell, then leave the main thread to the event loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "backend/child.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "sequences/commands.h"
#include "shell/config.h"
#include "shell/log_file.h"
#include "shell/window.h"

using namespace zarn;

namespace {
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(101);
}
}  // namespace

int main() {
  platform::prepare_launcher_process();

  // The exit handler keeps its own references: it must reach the backend even while the shell
  // is tearing its state down.
  backend::BackendChild child;
  const backend::BackendChild exit_refs = child;

  shell::AppBuilder builder;
  shell::manage(builder, std::make_shared<backend::BackendChild>(child));
  builder.command_handler = sequences::handle_command;
  builder.setup = [](const shell::AppHandle& app) { sequences::spawn_boot_thread(app); };

  std::optional<std::expected<shell::AppConfig, std::string>> context;
  auto started = platform::run_on_thread_and_join(
      [&context] {
        // An exception leaving this thread would abort the launcher instead of ending it with 101.
        try {
          context = shell::make_app_config();
        } catch (const std::exception& e) {
          context = std::unexpected(std::string(e.what()));
        } catch (...) {
        }
      },
      0x800000, "gen-context");
  if (!started) fatal("unable to create thread with 8MiB stack");
  if (!context || !*context)
    fatal("thread 'generated context creation' panicked: generated context failed during creation: " +
          (context ? context->error() : std::string("no result")));

  const shell::AppConfig& config = **context;
  std::shared_ptr<shell::LogFile> log;

  // One launcher per user and data folder: two would install into the same folders at once and
  // start two backends. The lock is taken before the window and before any boot thread, and the
  // system drops it when this process ends, however it ends. A launcher that loses it only asks
  // the running one to show its window and leaves the data folder as it found it.
  if (auto data_dir = shell::app_data_dir_for(config); data_dir && platform::create_dirs(*data_dir)) {
    auto lock = platform::lock_for_process_life(*data_dir / ".launcher_lock");
    if (lock && *lock == platform::LockOutcome::held_elsewhere) {
      shell::ask_running_launcher_to_show(config.identifier);
      return 0;
    }
    // A folder where the lock cannot even be opened is a folder the boot attempt cannot use
    // either; the window opens so that the attempt can say so.
    log = shell::start_log_file({.path = shell::launcher_log_path(*data_dir)});
    shell::manage(builder, log);
    shell::write_log_line(*log, config.product_name + " launcher " + config.version + " started");
  }

  auto app = shell::build_app(std::move(builder), config);
  if (!app) fatal("error while building ZARN Transition Studio: " + app.error());
  shell::answer_show_requests(**app, config.identifier);

  const int status = shell::run_app(**app, [exit_refs](const shell::AppHandle&, shell::RunEvent event) {
    if (event != shell::RunEvent::exit) return;
    backend::on_app_exit(exit_refs);
    // An installer still running (the window closed mid-install) would go on writing into the
    // data folder after we are gone; so would anything the backend left behind.
    platform::end_all_children(std::chrono::seconds(2));
  });
  // The last lines (the backend's own farewell among them) are often the ones a report needs.
  if (log) shell::flush_log_file(*log, std::chrono::seconds(2));
  return status;
}
