// Process entry: wire the shared state, the page's command and the boot attempts into the window
// shell, then leave the main thread to the event loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "backend/child.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "shell/commands.h"
#include "shell/config.h"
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
  builder.command_handler = shell::handle_command;
  builder.setup = [](const shell::AppHandle& app) { shell::spawn_boot_thread(app); };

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

  auto app = shell::build_app(std::move(builder), **context);
  if (!app) fatal("error while building ZARN Transition Studio: " + app.error());

  shell::run_app(**app, [exit_refs](const shell::AppHandle&, shell::RunEvent event) {
    if (event != shell::RunEvent::exit) return;
    backend::on_app_exit(exit_refs);
    // An installer still running (the window closed mid-install) would go on writing into the
    // data folder after we are gone; so would anything the backend left behind.
    platform::end_all_children(std::chrono::seconds(2));
  });
  return 0;
}
