// The Windows shell: one Win32 window from the configuration record with the installed web view
// runtime filling its client area, the embedded page served under a private http host, the
// command bridge over web messages, and the message loop.
//
// The runtime's objects are single-threaded: they are made, called and heard from on this
// window's thread only, through its message loop. Other threads reach the page through the shared
// script queue and a posted message.
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error.h"
#include "platform/instance_win32.h"
#include "platform/paths.h"
#include "platform/wide_win32.h"
#include "shell/bridge.h"
#include "shell/log_file.h"
#include "shell/script_queue.h"
#include "shell/webview_page.h"
#include "shell/win32/webview_com.h"
#include "shell/win32/placement.h"
#include "shell/win32/webview_runtime.h"
#include "shell/window.h"

namespace zarn::shell {

namespace wv = webview;
using platform::win32::to_utf8;
using platform::win32::to_wide;

namespace {

constexpr const wchar_t* window_class = L"ZarnLauncherWindow";
constexpr UINT wm_run_scripts = WM_APP + 1;
constexpr UINT wm_show_launcher = WM_APP + 2;
constexpr UINT wm_restart_web_view = WM_APP + 3;
constexpr UINT wm_give_up = WM_APP + 4;
// Log lines alone wait for this timer, so that a flood of them costs one script per batch.
constexpr UINT_PTR log_batch_timer = 1;
// A runtime whose browser process dies again and again will not be saved by more restarts.
constexpr int max_web_view_restarts = 3;
// The runtime repeats its "unresponsive renderer" report about every 15 s while the renderer stays
// so, and a merely busy machine is one cause: a reload, which loses the studio's state, waits
// until the reports have persisted for about a minute. A longer silence between two reports means
// the renderer answered in between.
constexpr int unresponsive_reports_before_reload = 4;
constexpr ULONGLONG unresponsive_report_gap_ms = 30'000;
constexpr int app_icon_id = 32512;

// What posting threads share with the window thread.
struct Link {
  ScriptQueue queue{webview_launcher};
  std::atomic<HWND> window{nullptr};
};

}  // namespace

struct App {
  std::shared_ptr<AppCore> core;
  CommandHandler command_handler;
  SetupHook setup;
  std::function<void(const AppHandle&, RunEvent)> on_event;
  std::shared_ptr<Link> link = std::make_shared<Link>();
  std::shared_ptr<LogFile> log;

  WindowConfig config;
  std::string product_name;
  std::string launcher_address;
  std::string_view index_html;
  std::filesystem::path user_data_folder;

  HWND window = nullptr;
  bool com_initialized = false;
  bool exit_sent = false;
  bool retried_environment = false;
  bool web_view_shown = false;
  bool failed = false;  // the window gave up: the launcher ends with the start-up failure status
  std::string failure;  // and why, for the user
  int web_view_restarts = 0;
  int unresponsive_reports = 0;
  ULONGLONG last_unresponsive_report = 0;
  // The runtime's id of the newest navigation that started: the completion of an older one is that
  // of a page replaced while it loaded, and says nothing about the page being shown.
  UINT64 latest_navigation = 0;
  // Counts the web views made, so that a callback of a closed one cannot act on its successor.
  int web_view_generation = 0;
  // Where a restarted web view goes back to; the launcher page when empty.
  std::string resume_address;
  std::optional<platform::win32::Handle> instance;
  LoadedRuntime runtime;
  wv::Ref<wv::ICoreWebView2Environment> environment;
  wv::Ref<wv::ICoreWebView2Controller> controller;
  wv::Ref<wv::ICoreWebView2> view;
};

namespace {

void log_line(App& app, const std::string& text) {
  if (app.log) write_log_line(*app.log, text);
}

// Shown with the window's title; without a desktop it returns at once.
void show_error(const std::string& title, const std::string& text, HWND owner = nullptr) {
  MessageBoxW(owner, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return platform::os_error_text(static_cast<int>(hr)) + " [" + code + "]";
}

DWORD window_style(const WindowConfig& w) {
  DWORD style = w.decorations ? WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU : WS_POPUP;
  if (w.resizable) style |= WS_THICKFRAME;
  if (w.maximizable && w.decorations) style |= WS_MAXIMIZEBOX;
  if (w.minimizable && w.decorations) style |= WS_MINIMIZEBOX;
  return style | WS_CLIPCHILDREN;
}

DWORD window_ex_style(const WindowConfig& w) {
  DWORD ex = WS_EX_APPWINDOW;
  if (w.always_on_top) ex |= WS_EX_TOPMOST;
  if (w.skip_taskbar) ex = (ex & ~static_cast<DWORD>(WS_EX_APPWINDOW)) | WS_EX_TOOLWINDOW;
  return ex;
}

UINT dpi_of(HWND window) {
  const UINT dpi = GetDpiForWindow(window);
  return dpi ? dpi : 96;
}

// What the frame adds around the client area at `dpi`.
placement::Frame frame_at(const App& app, UINT dpi) {
  RECT r{0, 0, 0, 0};
  AdjustWindowRectExForDpi(&r, window_style(app.config), FALSE, window_ex_style(app.config), dpi);
  return {-r.left, -r.top, r.right, r.bottom};
}

placement::Box box_of(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

placement::Box work_area(HMONITOR monitor) {
  MONITORINFO info{.cbSize = sizeof(MONITORINFO)};
  GetMonitorInfoW(monitor, &info);
  return box_of(info.rcWork);
}

// The outer size whose client area is `width` × `height` logical pixels at `dpi`.
placement::Extent outer_size(const App& app, int width, int height, UINT dpi) {
  return placement::outer_extent({width, height}, dpi, frame_at(app, dpi));
}

void move_window(HWND window, const placement::Box& box) {
  SetWindowPos(window, nullptr, box.left, box.top, box.width(), box.height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

// The record's size at the window's DPI, centred in the work area of its monitor and shrunk to it
// where the screen is smaller (1440 × 900 at 150 % is taller than a 1080-line panel).
void place_window(App& app) {
  const UINT dpi = dpi_of(app.window);
  const placement::Box work = work_area(MonitorFromWindow(app.window, MONITOR_DEFAULTTOPRIMARY));
  move_window(app.window, placement::centred_in(outer_size(app, app.config.width, app.config.height, dpi), work));
}

// Shows the loaded web view, unless the window is minimised (it shows on the restore), and gives
// it the keyboard focus the window holds: the window itself has nothing to type into.
void show_web_view(App& app) {
  if (!app.controller || !app.web_view_shown || IsIconic(app.window)) return;
  app.controller->v->put_IsVisible(app.controller.get(), TRUE);
  if (GetFocus() == app.window) app.controller->v->MoveFocus(app.controller.get(), wv::move_focus_programmatic);
}

void fit_web_view(App& app) {
  if (!app.controller) return;
  RECT client{};
  GetClientRect(app.window, &client);
  app.controller->v->put_Bounds(app.controller.get(), client);
}

// Any thread: has the window thread look at the queue as soon as `wake` asks (see wm_run_scripts).
void wake_for_scripts(const Link& link, Wake wake) {
  if (wake != Wake::none) PostMessageW(link.window.load(), wm_run_scripts, wake == Wake::batch ? 1 : 0, 0);
}

// Evaluates what the queue hands over now. The last script reports back when the page has run it;
// until then the queue keeps what arrives, so a page that falls behind never has more than one
// batch ahead of it.
void run_queued_scripts(App& app) {
  if (!app.view) return;
  const auto ready = take_scripts_to_run(app.link->queue);
  for (std::size_t i = 0; i < ready.size(); ++i) {
    wv::Ref<wv::ICoreWebView2ExecuteScriptCompletedHandler> done;
    if (i + 1 == ready.size())
      // The link, not the window: the runtime may complete a script after the window has gone.
      // Only that the page is through with the batch counts, not how the script ended.
      done = wv::make_handler<wv::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
          [link = app.link](HRESULT, LPCWSTR) -> HRESULT {
            wake_for_scripts(*link, script_batch_done(link->queue));
            return S_OK;
          });
    const HRESULT hr = app.view->v->ExecuteScript(app.view.get(), to_wide(ready[i]).c_str(), done.get());
    // A refused script never reports back: its batch is over now.
    if (FAILED(hr) && done) wake_for_scripts(*app.link, script_batch_done(app.link->queue));
  }
}

void navigate(App& app, const std::string& address) {
  if (!app.view) return;
  if (is_launcher_address(webview_launcher, address)) hold_for_launcher_page(app.link->queue);
  app.view->v->Navigate(app.view.get(), to_wide(address).c_str());
}

// The exit event goes out once, however the window ended: a close, or the end of the session.
void send_exit(App& app) {
  if (app.exit_sent) return;
  app.exit_sent = true;
  if (app.on_event) app.on_event(app_handle(app), RunEvent::exit);
}

// ---- the web view's events ----

std::string request_path(std::string_view uri) {
  std::string_view rest = uri.substr(webview_launcher.prefix.size() - 1);
  if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(rest);
}

HRESULT serve_page(App& app, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
  wv::Ref<wv::ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->v->get_Request(args, request.put())) || !request) return S_OK;
  LPWSTR raw_uri = nullptr;
  request->v->get_Uri(request.get(), &raw_uri);
  const std::string uri = wv::take_string(raw_uri);
  // The filter names the private host only; the check repeats it, so that a broader filter added
  // one day cannot serve the page to another origin.
  const bool found = is_launcher_address(webview_launcher, uri) && request_path(uri) == "/index.html";

  const std::string_view body = found ? app.index_html : std::string_view("Not Found");
  IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
  if (!stream) return E_OUTOFMEMORY;
  wv::Ref<wv::ICoreWebView2WebResourceResponse> response;
  const HRESULT hr = app.environment->v->CreateWebResourceResponse(
      app.environment.get(), stream, found ? 200 : 404, found ? L"OK" : L"Not Found",
      found ? L"Content-Type: text/html; charset=utf-8" : L"Content-Type: text/plain; charset=utf-8",
      response.put());
  stream->Release();
  if (FAILED(hr)) return hr;
  return args->v->put_Response(args, response.get());
}

HRESULT on_web_message(App& app, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  args->v->get_Source(args, &raw);
  const std::string source = wv::take_string(raw);
  raw = nullptr;
  // A request is JSON text sent as a string; anything else is not a request.
  const std::string request = SUCCEEDED(args->v->TryGetWebMessageAsString(args, &raw)) ? wv::take_string(raw) : "";
  const std::string reply =
      answer_bridge_request(webview_launcher, source, request, app.command_handler, app_handle(app));
  // A reply goes to whatever document is shown now: only the page that asked may get it.
  if (is_launcher_address(webview_launcher, app.link->queue.shown_address) &&
      is_launcher_address(webview_launcher, source))
    app.view->v->PostWebMessageAsJson(app.view.get(), to_wide(reply).c_str());
  return S_OK;
}

HRESULT on_permission(App& app, wv::ICoreWebView2PermissionRequestedEventArgs* args) {
  LPWSTR raw = nullptr;
  args->v->get_Uri(args, &raw);
  const std::string uri = wv::take_string(raw);
  const std::string& studio = app.link->queue.studio_origin;
  const bool ours = is_launcher_address(webview_launcher, uri) || (!studio.empty() && uri.starts_with(studio));
  // Our own pages get the runtime's usual answer (which asks the user); nobody else gets any.
  if (!ours) args->v->put_State(args, wv::PermissionState::deny);
  return S_OK;
}

// The page comes back as the user last saw it: the studio page, or the launcher page with its last
// state; one that keeps failing is left as it is.
void reload_page(App& app, const std::string& why) {
  app.unresponsive_reports = 0;
  const auto reload = reload_after_page_ended(app.link->queue, static_cast<std::int64_t>(GetTickCount64()));
  if (!reload) {
    log_line(app, why + " again; the page is not loaded again");
    return;
  }
  const std::string address = reload->launcher_page ? app.launcher_address : reload->address;
  log_line(app, why + "; reloading the page (" + address + ")");
  navigate(app, address);
}

HRESULT on_process_failed(App& app, wv::ICoreWebView2ProcessFailedEventArgs* args) {
  wv::ProcessFailedKind kind{};
  args->v->get_ProcessFailedKind(args, &kind);
  if (kind == wv::ProcessFailedKind::render_process_exited) {
    reload_page(app, "The window's page renderer ended");
  } else if (kind == wv::ProcessFailedKind::render_process_unresponsive) {
    const ULONGLONG now = GetTickCount64();
    if (now - app.last_unresponsive_report > unresponsive_report_gap_ms) app.unresponsive_reports = 0;
    app.last_unresponsive_report = now;
    const int reports = ++app.unresponsive_reports;
    if (reports < unresponsive_reports_before_reload) {
      log_line(app, "The window's page is not responding (report " + std::to_string(reports) + "); waiting for it");
    } else {
      reload_page(app, "The window's page has not responded through " + std::to_string(reports) + " reports");
    }
  } else if (kind == wv::ProcessFailedKind::browser_process_exited) {
    // Every object of this web view is dead now; only a new one shows anything again. It is made
    // outside this event, whose sender the restart closes.
    PostMessageW(app.window, wm_restart_web_view, 0, 0);
  } else {
    log_line(app, "A process of the window's web view ended (kind " + std::to_string(static_cast<int>(kind)) + ")");
  }
  return S_OK;
}

// Subscribes `on` to the web view's event whose add_ slot is `add`, for the view's whole life.
template <class Iface, class Args, class Add>
void listen(App& app, Add add, HRESULT (*on)(App&, Args*)) {
  App* target = &app;
  auto handler = wv::make_handler<Iface, wv::ICoreWebView2*, Args*>(
      [target, on](wv::ICoreWebView2*, Args* args) { return on(*target, args); });
  wv::EventToken token{};
  (app.view->v->*add)(app.view.get(), handler.get(), &token);
}

void apply_settings(App& app) {
  wv::Ref<wv::ICoreWebView2Settings> settings;
  if (FAILED(app.view->v->get_Settings(app.view.get(), settings.put())) || !settings) return;
  const WindowConfig& w = app.config;
  settings->v->put_IsScriptEnabled(settings.get(), w.javascript);
  settings->v->put_IsWebMessageEnabled(settings.get(), TRUE);
  settings->v->put_IsZoomControlEnabled(settings.get(), w.zoom_hotkeys);
  settings->v->put_AreHostObjectsAllowed(settings.get(), FALSE);
  settings->v->put_AreDevToolsEnabled(settings.get(), FALSE);
  settings->v->put_IsStatusBarEnabled(settings.get(), FALSE);
  // Older runtimes lack these; the launcher works without them.
  if (auto newer = wv::query<wv::ICoreWebView2Settings4>(settings.get())) {
    newer->v->put_AreBrowserAcceleratorKeysEnabled(newer.get(), w.accelerator_keys);
    newer->v->put_IsGeneralAutofillEnabled(newer.get(), w.autofill);
  }
}

// The web view cannot be had: the launcher ends with the start-up failure status once the user
// has read why. Mostly found inside one of the runtime's callbacks, where a modal box would run a
// nested message loop the runtime does not support; the box waits for the window's own loop.
void fail_window(App& app, const std::string& what) {
  // The user closed the window first: nothing failed that they still wait for.
  if (!app.window) {
    log_line(app, "The window's web view was not finished when the window closed: " + what);
    return;
  }
  if (app.failed) return;
  app.failed = true;
  app.failure = "The window's web view could not start: " + what;
  log_line(app, app.failure);
  PostMessageW(app.window, wm_give_up, 0, 0);
}

// The bridge script has been added (or could not be): the first page may load.
void on_bridge_script(App& app, HRESULT result) {
  if (!app.view) return;
  // Without the bridge the launcher page still shows set-up's progress; only its buttons are dead.
  if (FAILED(result)) log_line(app, "The launcher page's command bridge could not be added: " + hresult_text(result));
  navigate(app, app.resume_address.empty() ? app.launcher_address : app.resume_address);
}

HRESULT on_controller(App& app, HRESULT result, wv::ICoreWebView2Controller* controller) {
  // Closed while the web view was being made: the runtime ends that creation (with E_ABORT, before
  // DestroyWindow returns) and the launcher ends as the user asked.
  if (!app.window) {
    if (SUCCEEDED(result) && controller) controller->v->Close(controller);
    return S_OK;
  }
  if (FAILED(result) || !controller) {
    fail_window(app, hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  controller->v->AddRef(controller);
  app.controller.p = controller;
  const int generation = ++app.web_view_generation;
  if (FAILED(controller->v->get_CoreWebView2(controller, app.view.put())) || !app.view) {
    fail_window(app, "the runtime gave no web view");
    return S_OK;
  }
  apply_settings(app);

  listen<wv::ICoreWebView2NavigationStartingEventHandler, wv::ICoreWebView2NavigationStartingEventArgs>(
      app, &wv::ICoreWebView2Vtbl::add_NavigationStarting,
      [](App& a, wv::ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR raw = nullptr;
        args->v->get_Uri(args, &raw);
        const std::string uri = wv::take_string(raw);
        // A file dropped on the window would replace the launcher page for good (there is no
        // back button); the launcher itself never shows a local file.
        if (a.config.drag_drop && uri.starts_with("file:")) {
          args->v->put_Cancel(args, TRUE);
          return S_OK;
        }
        UINT64 id = 0;
        args->v->get_NavigationId(args, &id);
        a.latest_navigation = id;
        note_load(a.link->queue, uri, LoadStage::started);
        return S_OK;
      });
  listen<wv::ICoreWebView2NavigationCompletedEventHandler, wv::ICoreWebView2NavigationCompletedEventArgs>(
      app, &wv::ICoreWebView2Vtbl::add_NavigationCompleted,
      [](App& a, wv::ICoreWebView2NavigationCompletedEventArgs* args) {
        // When a navigation replaces one still loading, the runtime completes the old one after the
        // new one has started. Only the newest one's end is the end of the load the queue waits
        // for: a script released earlier would run in the outgoing document and be lost.
        UINT64 id = 0;
        args->v->get_NavigationId(args, &id);
        if (id != a.latest_navigation) return S_OK;
        LPWSTR raw = nullptr;
        a.view->v->get_Source(a.view.get(), &raw);
        const std::string shown = wv::take_string(raw);
        // The runtime reports no commit of its own: the document that has loaded is the one that
        // was committed, and a batch the page it replaced ran has no word left to give.
        note_load(a.link->queue, shown, LoadStage::committed);
        note_load(a.link->queue, shown, LoadStage::finished);
        a.unresponsive_reports = 0;
        if (!a.web_view_shown) {
          a.web_view_shown = true;
          show_web_view(a);
        }
        run_queued_scripts(a);
        return S_OK;
      });
  listen<wv::ICoreWebView2WebResourceRequestedEventHandler, wv::ICoreWebView2WebResourceRequestedEventArgs>(
      app, &wv::ICoreWebView2Vtbl::add_WebResourceRequested, serve_page);
  listen<wv::ICoreWebView2WebMessageReceivedEventHandler, wv::ICoreWebView2WebMessageReceivedEventArgs>(
      app, &wv::ICoreWebView2Vtbl::add_WebMessageReceived, on_web_message);
  // A second web view would have neither the bridge's checks nor the event filter; the window
  // stays the one place pages show.
  listen<wv::ICoreWebView2NewWindowRequestedEventHandler, wv::ICoreWebView2NewWindowRequestedEventArgs>(
      app, &wv::ICoreWebView2Vtbl::add_NewWindowRequested,
      [](App&, wv::ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->v->put_Handled(args, TRUE);
        return S_OK;
      });
  listen<wv::ICoreWebView2PermissionRequestedEventHandler, wv::ICoreWebView2PermissionRequestedEventArgs>(
      app, &wv::ICoreWebView2Vtbl::add_PermissionRequested, on_permission);
  listen<wv::ICoreWebView2ProcessFailedEventHandler, wv::ICoreWebView2ProcessFailedEventArgs>(
      app, &wv::ICoreWebView2Vtbl::add_ProcessFailed, on_process_failed);

  const std::wstring filter = to_wide(std::string(webview_launcher.prefix) + "*");
  app.view->v->AddWebResourceRequestedFilter(app.view.get(), filter.c_str(), wv::ResourceContext::all);
  std::optional<std::string> log_file;
  if (app.log) log_file = to_utf8(log_file_path(*app.log).wstring());
  // In every document: the script itself decides where the bridge may exist.
  const std::string script = webview_bridge_script(log_file);
  fit_web_view(app);
  // Until the first page has loaded, the window's own background shows, in the page's colour; the
  // web view's empty surface would flash white.
  app.controller->v->put_IsVisible(app.controller.get(), FALSE);

  // The bridge script is in place only once the runtime has acknowledged it: a page loaded before
  // that could run without it. The first page is loaded from the acknowledgement.
  App* target = &app;
  auto added = wv::make_handler<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
      [target, generation](HRESULT r, LPCWSTR) {
        if (target->web_view_generation == generation) on_bridge_script(*target, r);
        return S_OK;
      });
  const HRESULT hr =
      app.view->v->AddScriptToExecuteOnDocumentCreated(app.view.get(), to_wide(script).c_str(), added.get());
  if (FAILED(hr)) on_bridge_script(app, hr);
  return S_OK;
}

HRESULT create_environment(App& app);

HRESULT on_environment(App& app, HRESULT result, wv::ICoreWebView2Environment* created) {
  if (FAILED(result) || !created) {
    // The runtime's own loader tries once more: a runtime that is updating fails the first time.
    if (!app.retried_environment && app.window) {
      app.retried_environment = true;
      if (SUCCEEDED(create_environment(app))) return S_OK;
    }
    fail_window(app, hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  app.environment = wv::query<wv::ICoreWebView2Environment>(created);
  if (!app.environment) {
    fail_window(app, "the runtime's environment has an unknown interface");
    return S_OK;
  }
  if (!app.window) return S_OK;
  App* target = &app;
  auto handler = wv::make_handler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                  wv::ICoreWebView2Controller*>(
      [target](HRESULT r, wv::ICoreWebView2Controller* c) { return on_controller(*target, r, c); });
  const HRESULT hr =
      app.environment->v->CreateCoreWebView2Controller(app.environment.get(), app.window, handler.get());
  if (FAILED(hr)) fail_window(app, hresult_text(hr));
  return S_OK;
}

HRESULT create_environment(App& app) {
  App* target = &app;
  auto handler = wv::make_handler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                  wv::ICoreWebView2Environment*>(
      [target](HRESULT r, wv::ICoreWebView2Environment* e) { return on_environment(*target, r, e); });
  return app.runtime.create_environment(true, wv::runtime_type_installed, app.user_data_folder.wstring().c_str(),
                                        nullptr, handler.get());
}

// The web view's browser process has ended: a new web view, on the page the old one showed.
void restart_web_view(App& app) {
  if (!app.window) return;
  if (++app.web_view_restarts > max_web_view_restarts) {
    fail_window(app, "its browser process keeps ending");
    return;
  }
  const std::string& shown = app.link->queue.shown_address;
  app.resume_address = shown.empty() ? app.launcher_address : shown;
  log_line(app, "The window's web view browser process ended; starting a new web view on " + app.resume_address);
  if (is_launcher_address(webview_launcher, app.resume_address)) hold_for_launcher_page(app.link->queue);
  app.view.reset();
  if (app.controller) app.controller->v->Close(app.controller.get());
  app.controller.reset();
  app.environment.reset();
  app.web_view_shown = false;
  app.retried_environment = false;
  if (const HRESULT hr = create_environment(app); FAILED(hr)) fail_window(app, hresult_text(hr));
}

// ---- the window ----

void on_destroyed(App& app) {
  // First: whatever the runtime completes from here on (a creation it aborts as its own window
  // goes) finds the window gone.
  app.window = nullptr;
  app.link->window = nullptr;
  close_script_queue(app.link->queue);
  app.view.reset();
  if (app.controller) app.controller->v->Close(app.controller.get());
  app.controller.reset();
  app.environment.reset();
  PostQuitMessage(0);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, message, wparam, lparam);
  }
  auto* app = reinterpret_cast<App*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!app) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_SIZE:
      // A minimised window's web view is hidden, as the runtime advises: it then stops drawing.
      if (wparam == SIZE_MINIMIZED) {
        if (app->controller && app->web_view_shown) app->controller->v->put_IsVisible(app->controller.get(), FALSE);
        return 0;
      }
      fit_web_view(*app);
      if (app->controller && app->web_view_shown) {
        BOOL visible = TRUE;
        app->controller->v->get_IsVisible(app->controller.get(), &visible);
        if (!visible) show_web_view(*app);
      }
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (app->controller) app->controller->v->NotifyParentWindowPositionChanged(app->controller.get());
      break;
    case WM_SETFOCUS:
      if (app->controller) app->controller->v->MoveFocus(app->controller.get(), wv::move_focus_programmatic);
      return 0;
    case WM_GETMINMAXINFO: {
      const placement::Extent min = placement::minimum_track(
          outer_size(*app, app->config.min_width, app->config.min_height, dpi_of(window)),
          work_area(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST)));
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = POINT{min.width, min.height};
      return 0;
    }
    case WM_DPICHANGED: {
      // The system's suggestion keeps the window's logical size, which at the new scale may no
      // longer fit the monitor it moved to.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      move_window(window, placement::fit_inside(box_of(*suggested),
                                                work_area(MonitorFromRect(suggested, MONITOR_DEFAULTTONEAREST))));
      return 0;
    }
    case wm_run_scripts:
      // Log lines alone (wparam 1) wait for the batch timer; anything else runs now.
      if (wparam == 1) {
        SetTimer(window, log_batch_timer, log_batch_interval_ms, nullptr);
      } else {
        KillTimer(window, log_batch_timer);
        run_queued_scripts(*app);
      }
      return 0;
    case WM_TIMER:
      if (wparam != log_batch_timer) break;
      KillTimer(window, log_batch_timer);
      run_queued_scripts(*app);
      return 0;
    case wm_show_launcher:
      navigate(*app, app->launcher_address);
      return 0;
    case wm_restart_web_view:
      restart_web_view(*app);
      return 0;
    case wm_give_up:
      show_error(app->product_name, app->failure, window);
      DestroyWindow(window);
      return 0;
    case WM_CLOSE:
      if (app->on_event) app->on_event(app_handle(*app), RunEvent::exit_requested);
      DestroyWindow(window);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends and this process with it, right after we return: the backend must be
      // stopped now, not after a message loop that will never run again.
      if (wparam) {
        if (app->on_event) app->on_event(app_handle(*app), RunEvent::exit_requested);
        send_exit(*app);
        // The last lines, the backend's farewell among them, are what a report needs.
        if (app->log) flush_log_file(*app->log, std::chrono::seconds(1));
        DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY:
      on_destroyed(*app);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool register_window_class(const WindowConfig& w) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW)};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = window_class;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The client area shows this until the page paints.
  wc.hbrBackground = CreateSolidBrush(RGB(w.background.r, w.background.g, w.background.b));
  wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(app_icon_id), IMAGE_ICON,
                                           GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(app_icon_id), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

std::expected<std::filesystem::path, std::string> local_app_data(const std::string& identifier) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &raw);
  if (FAILED(hr)) {
    CoTaskMemFree(raw);
    return std::unexpected("cannot find the local application data folder: " + hresult_text(hr));
  }
  std::filesystem::path folder(raw);
  CoTaskMemFree(raw);
  return folder / to_wide(identifier);
}

}  // namespace

std::string launcher_page_address(const AppConfig& config) {
  for (const auto& w : config.windows)
    if (w.label == main_window_label) return std::string(webview_launcher.prefix) + w.first_page;
  return std::string(webview_launcher.prefix) + "index.html";
}

std::expected<AppPtr, std::string> build_app(AppBuilder builder, const AppConfig& config) {
  const WindowConfig* main = nullptr;
  for (const auto& w : config.windows)
    if (w.label == main_window_label) main = &w;
  if (!main) return std::unexpected(std::string("the configuration has no window labelled \"main\""));

  AppPtr app(new App);
  app->core = builder.core;
  app->command_handler = std::move(builder.command_handler);
  app->setup = std::move(builder.setup);
  app->log = managed_state<LogFile>(app_handle(*app));
  app->config = *main;
  app->product_name = config.product_name;
  app->launcher_address = launcher_page_address(config);
  app->index_html = config.index_html;

  // Before the loop runs, the user hears of a failure from a message box, and so does the log a
  // report would carry; the launcher then ends.
  auto give_up = [&](const std::string& error, const std::string& message) {
    log_line(*app, message);
    if (app->log) flush_log_file(*app->log, std::chrono::seconds(2));
    show_error(config.product_name, message);
    return std::unexpected(error);
  };

  // Without a runtime there is no window to show anything in: the user is told what is missing
  // before anything else happens.
  auto installed = find_installed_runtime();
  if (!installed)
    return give_up(installed.error().detail, runtime_problem_message(config.product_name, installed.error()));
  auto loaded = load_runtime(*installed);
  if (!loaded) return give_up(loaded.error(), runtime_load_message(config.product_name, loaded.error()));
  app->runtime = *loaded;
  log_line(*app, "Using the WebView2 Runtime " + installed->version);

  // The runtime's cache and profile are per machine, not something a roaming profile should
  // carry, and the program's own folder may not be writable.
  auto web_folder = local_app_data(config.identifier);
  if (!web_folder) return std::unexpected(web_folder.error());
  app->user_data_folder = *web_folder;

  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com)) return std::unexpected("cannot prepare the window thread: " + hresult_text(com));
  app->com_initialized = true;

  auto claimed = platform::win32::claim_user_instance(config.identifier);
  if (claimed && !*claimed) {
    platform::win32::bring_window_to_front(window_class);
    return std::unexpected(std::string("another launcher of this user is running"));
  }
  if (claimed) app->instance = std::move(**claimed);

  // The running window and the installer's shortcut, which carries the same identifier, make one
  // taskbar button: a pinned launcher is not a second icon beside the running one.
  SetCurrentProcessExplicitAppUserModelID(to_wide(config.identifier).c_str());

  if (!register_window_class(*main))
    return std::unexpected("cannot register the window class: " + platform::os_error_text(platform::last_os_error()));
  app->window = CreateWindowExW(window_ex_style(*main), window_class, to_wide(main->title).c_str(),
                                window_style(*main), CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                nullptr, nullptr, GetModuleHandleW(nullptr), app.get());
  if (!app->window)
    return std::unexpected("cannot create the window: " + platform::os_error_text(platform::last_os_error()));
  if (main->content_protected) SetWindowDisplayAffinity(app->window, WDA_MONITOR);
  if (main->always_on_bottom)
    SetWindowPos(app->window, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (!main->closable)
    EnableMenuItem(GetSystemMenu(app->window, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_DISABLED | MF_GRAYED);
  place_window(*app);

  auto link = app->link;
  {
    std::lock_guard lock(link->queue.mutex);
    link->queue.window_open = true;
    link->queue.paced = true;
    link->window = app->window;
  }
  auto post = [link](std::string_view label, QueuedScript entry) {
    Wake wake = Wake::none;
    if (!enqueue_script(link->queue, label, std::move(entry), wake)) return false;
    wake_for_scripts(*link, wake);
    return true;
  };
  app->core->hooks.eval_script = [post](std::string_view label, std::string script) {
    return post(label, QueuedScript{.script = std::move(script)});
  };
  app->core->hooks.post_boot_event = [post](std::string_view label, std::string script, std::string_view studio_url) {
    return post(label, QueuedScript{.script = std::move(script), .boot_event = true, .studio_url = std::string(studio_url)});
  };
  app->core->hooks.post_log_line = [post](std::string_view label, std::string event_json) {
    return post(label, QueuedScript{.script = std::move(event_json), .boot_event = true, .log_line = true});
  };
  app->core->hooks.app_data_dir = [config = AppConfig{.identifier = config.identifier}] {
    return app_data_dir_for(config);
  };
  app->core->hooks.resource_dir = [] { return platform::executable_dir(); };
  app->core->hooks.show_launcher_page = [link] {
    // Held from this moment, on the caller's thread: whatever it posts next waits for the page.
    if (hold_for_launcher_page(link->queue)) PostMessageW(link->window.load(), wm_show_launcher, 0, 0);
  };

  if (main->visible) {
    ShowWindow(app->window, main->maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    UpdateWindow(app->window);
    if (main->focus) SetForegroundWindow(app->window);
  }

  if (const HRESULT created = create_environment(*app); FAILED(created)) {
    const std::string text = "The window's web view could not start: " + hresult_text(created);
    return give_up(text, text);
  }
  return app;
}

int run_app(App& app, std::function<void(const AppHandle&, RunEvent)> on_event) {
  app.on_event = std::move(on_event);
  if (app.window) {
    if (app.setup) app.setup(app_handle(app));
    if (app.on_event) app.on_event(app_handle(app), RunEvent::ready);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  send_exit(app);
  app.on_event = nullptr;
  return app.failed ? 101 : 0;
}

AppHandle app_handle(const App& app) { return AppHandle{app.core}; }

void AppDeleter::operator()(App* app) const {
  if (app->window) DestroyWindow(app->window);
  app->view.reset();
  app->controller.reset();
  app->environment.reset();
  // The runtime library stays loaded: objects it made may still be released by its own threads.
  if (app->com_initialized) CoUninitialize();
  delete app;
}

// A later start finds the window by its class (see ask_running_launcher_to_show).
void answer_show_requests(App&, const std::string&) {}

bool ask_running_launcher_to_show(const std::string&) {
  using platform::win32::FrontOutcome;
  // The holder of the lock may still be starting (loading its runtime, creating its window): its
  // window is given the time a slow start takes before the user is told.
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  FrontOutcome outcome = platform::win32::bring_window_to_front(window_class);
  while (outcome == FrontOutcome::not_found && std::chrono::steady_clock::now() < give_up_at) {
    Sleep(100);
    outcome = platform::win32::bring_window_to_front(window_class);
  }
  if (outcome == FrontOutcome::shown) return true;
  const auto config = make_app_config();
  const std::string name = config ? config->product_name : std::string("Brevix Studio");
  MessageBoxW(nullptr,
              to_wide(name + " is already running but not responding.\n\nClose its window, or end it, and start " +
                      name + " again.")
                  .c_str(),
              to_wide(name).c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
  return false;
}

void close_main_window(App& app) {
  if (app.window) PostMessageW(app.window, WM_CLOSE, 0, 0);
}

void load_address(App& app, const std::string& address) { navigate(app, address); }

void evaluate_for_result(App& app, const std::string& body,
                         std::function<void(std::expected<std::string, std::string>)> done) {
  if (!app.view) {
    done(std::unexpected(std::string("the window is closed")));
    return;
  }
  // The runtime hands back a script's value, not a promise's: the body runs as a plain function.
  auto handler = wv::make_handler<wv::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
      [done](HRESULT result, LPCWSTR json) -> HRESULT {
        if (FAILED(result)) done(std::unexpected(hresult_text(result)));
        else done(json ? to_utf8(json) : std::string("null"));
        return S_OK;
      });
  const std::string script = "(function () {" + body + "\n})()";
  const HRESULT hr = app.view->v->ExecuteScript(app.view.get(), to_wide(script).c_str(), handler.get());
  if (FAILED(hr)) done(std::unexpected(hresult_text(hr)));
}

}  // namespace zarn::shell
