#pragma once
// Inside the GTK 3 + WebKitGTK shell: the application record shared by its files, and the native
// window for tests that must look at what the X server shows.
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/script_queue.h"
#include "shell/window.h"

namespace zarn::shell {

inline constexpr const char* private_scheme = "zarn";
inline constexpr LauncherOrigin launcher_page{
    .prefix = "zarn://launcher/",
    .page_check = "window.location.protocol === \"zarn:\" && window.location.host === \"launcher\"",
};

// The shared queue and the view it feeds. Posting threads and pending idle sources hold it, so
// it outlives both the window and the App.
struct ViewScripts {
  ScriptQueue queue{launcher_page};
  WebKitWebView* view = nullptr;  // GUI thread only: set and cleared there
};

struct App {
  std::shared_ptr<AppCore> core;
  CommandHandler command_handler;
  SetupHook setup;
  std::function<void(const AppHandle&, RunEvent)> on_event;
  std::shared_ptr<ViewScripts> scripts = std::make_shared<ViewScripts>();

  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<guint> signal_sources;
  guint start_source = 0;
  int show_listener = -1;  // the socket later starts ask us to show the window over
  guint show_source = 0;
  std::string launcher_address;  // the launcher page's first page, loaded first and after a crash
  // Creates the web view and loads the launcher page; run once, right after the setup hook.
  std::function<void(App&)> make_view;
};

// gtk_bridge.cpp: the private scheme serving the embedded page, and the command bridge.
void register_page_scheme(App& app, std::string_view index_html);
void install_command_bridge(App& app, WebKitUserContentManager* content);

// Connects to the X display, waiting a moment for one that is resetting, and asks whether its GL
// would run on the CPU (`software_gl`): the web view's GL compositing would then cost memory and
// draw nothing faster than plain drawing does. The connection stays open as long as the handle is
// held; nothing when the display is not X or cannot be reached.
std::shared_ptr<void> probe_display(bool& software_gl);

// folder_picker.cpp: the system's folder picker over the main window (the ShellHooks contract).
bool show_folder_picker(App& app, const std::string& title,
                        std::function<void(std::optional<std::filesystem::path>)> done);

GtkWindow* main_gtk_window(App& app);
WebKitWebView* main_web_view(App& app);

}  // namespace zarn::shell
