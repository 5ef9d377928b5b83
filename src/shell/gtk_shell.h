#pragma once
// Inside the GTK 3 + WebKitGTK shell: the application record shared by its files, and the native
// window for tests that must look at what the X server shows.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/window.h"

namespace zarn::shell {

inline constexpr const char* private_scheme = "zarn";
inline constexpr std::string_view launcher_origin = "zarn://launcher/";

struct QueuedScript {
  std::string script;
  bool boot_event = false;
  // Boot events: a ready event's address, whose loopback origin may have boot events from then on.
  std::string studio_url;
};

// Scripts for window "main", shared between the posting threads and the GUI thread. It outlives
// the window: boot threads keep handles after the window has gone.
struct ScriptQueue {
  std::mutex mutex;
  bool window_open = false;
  // While the launcher page loads, a script would run in the outgoing or blank document and be
  // lost; scripts wait here until the load has finished.
  bool holding = true;
  bool drain_posted = false;
  std::deque<QueuedScript> scripts;
  WebKitWebView* view = nullptr;  // set and cleared on the GUI thread

  // GUI thread only. The address of the document a script would run in now: the view's own
  // address already names a page that is still loading while the old document is shown.
  std::string shown_address;
  // "http://127.0.0.1:PORT/" of the studio the last ready event handed the window to.
  std::string studio_origin;
};

struct App {
  std::shared_ptr<AppCore> core;
  CommandHandler command_handler;
  SetupHook setup;
  std::function<void(const AppHandle&, RunEvent)> on_event;
  std::shared_ptr<ScriptQueue> queue = std::make_shared<ScriptQueue>();

  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<guint> signal_sources;
  guint start_source = 0;
  GApplication* instance = nullptr;  // the session bus name later starts reach us under
};

bool is_launcher_address(std::string_view uri);
// "http://127.0.0.1:PORT/" when `url` lies under such an origin; otherwise empty.
std::string loopback_origin_of(std::string_view url);

// gtk_bridge.cpp: the private scheme serving the embedded page, and the command bridge.
void register_page_scheme(App& app, std::string_view index_html);
void install_command_bridge(App& app, WebKitUserContentManager* content);

GtkWindow* main_gtk_window(App& app);
WebKitWebView* main_web_view(App& app);

}  // namespace zarn::shell
