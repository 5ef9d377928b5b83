// The Windows shell until its web view window exists: it says so in a native message box and
// the launcher ends with an error, so nothing pretends to work.
#include <windows.h>

#include "platform/instance_win32.h"
#include "platform/wide_win32.h"
#include "shell/window.h"

namespace zarn::shell {

struct App {};

void AppDeleter::operator()(App* app) const { delete app; }

std::expected<AppPtr, std::string> build_app(AppBuilder, const AppConfig& config) {
  // One launcher per user: a second start brings the first one's window to the front instead.
  static std::optional<platform::win32::Handle> instance;
  auto claimed = platform::win32::claim_user_instance(config.identifier);
  if (claimed && !*claimed) {
    platform::win32::bring_window_to_front(config.product_name);
    return std::unexpected(std::string("another launcher of this user is running"));
  }
  if (claimed) instance = std::move(**claimed);
  const std::wstring title = platform::win32::to_wide(config.product_name);
  // Without a desktop (a service, a test run without a display) the box returns at once.
  MessageBoxW(nullptr,
              L"The Windows window of this launcher is not built yet.\n\n"
              L"This build contains the launcher's core only; use the Linux build to run the studio.",
              title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  return std::unexpected(std::string("the Windows window is not built yet"));
}

void run_app(App&, std::function<void(const AppHandle&, RunEvent)>) {}

AppHandle app_handle(const App&) { return AppHandle{.core = std::make_shared<AppCore>()}; }

// The window of a running launcher is found by its title; the stub's message box carries it.
void answer_show_requests(App&, const std::string&) {}

bool ask_running_launcher_to_show(const std::string&) {
  auto config = make_app_config();
  return config && platform::win32::bring_window_to_front(config->product_name);
}

std::string launcher_page_address(const AppConfig&) { return "http://zarn.localhost/index.html"; }

void close_main_window(App&) {}

void load_address(App&, const std::string&) {}

void evaluate_for_result(App&, const std::string&, std::function<void(std::expected<std::string, std::string>)> done) {
  done(std::unexpected(std::string("the Windows window is not built yet")));
}

}  // namespace zarn::shell
