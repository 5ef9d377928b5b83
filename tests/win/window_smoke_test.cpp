// The fake web view runtime end to end, without the launcher: registered as an installed runtime,
// loaded from the registered folder, driven through the runtime's interfaces on a real window
// (under the GUI wrapper's X display) as the launcher's window drives it.
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "fake_webview/fake_webview_control.h"
#include "shell/win32/webview_abi.h"
#include "support/fake_runtime.h"
#include "support/win_support.h"

namespace {

using namespace zarn::webview;
using namespace zarn::wintest;

// A handler object of the test's own: the interface's table, a reference count, and what to do
// on Invoke.
template <class Iface, class Vtbl, class First, class Second>
struct Callback {
  const Vtbl* v = &table;
  std::atomic<ULONG> refs{1};
  int calls = 0;
  std::function<void(First, Second)> on_invoke;

  static Callback* from(Iface* p) { return reinterpret_cast<Callback*>(p); }
  static HRESULT STDMETHODCALLTYPE query(Iface* p, REFIID riid, void** out) {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, Iface::id)) {
      add_ref(p);
      *out = p;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Iface* p) { return ++from(p)->refs; }
  static ULONG STDMETHODCALLTYPE release(Iface* p) {
    const ULONG left = --from(p)->refs;
    if (left == 0) delete from(p);
    return left;
  }
  static HRESULT STDMETHODCALLTYPE invoke(Iface* p, First first, Second second) {
    Callback* self = from(p);
    ++self->calls;
    if (self->on_invoke) self->on_invoke(first, second);
    return S_OK;
  }
  static inline const Vtbl table{&query, &add_ref, &release, &invoke};

  Iface* get() { return reinterpret_cast<Iface*>(this); }
};

#define ZARN_CALLBACK(Name, First, Second) Callback<Name, Name##Vtbl, First, Second>
using EnvironmentDone = ZARN_CALLBACK(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                      ICoreWebView2Environment*);
using ControllerDone = ZARN_CALLBACK(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                     ICoreWebView2Controller*);
using ScriptDone = ZARN_CALLBACK(ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR);
using ScriptAdded = ZARN_CALLBACK(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                                  LPCWSTR);
using Starting = ZARN_CALLBACK(ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                               ICoreWebView2NavigationStartingEventArgs*);
using Completed = ZARN_CALLBACK(ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                ICoreWebView2NavigationCompletedEventArgs*);
using ResourceRequested = ZARN_CALLBACK(ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                        ICoreWebView2WebResourceRequestedEventArgs*);
using MessageReceived = ZARN_CALLBACK(ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                      ICoreWebView2WebMessageReceivedEventArgs*);
using PermissionRequested = ZARN_CALLBACK(ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                                          ICoreWebView2PermissionRequestedEventArgs*);
#undef ZARN_CALLBACK

// Runs the thread's message loop until `done` or five seconds.
bool pump_until(const std::function<bool()>& done) {
  const ULONGLONG end = GetTickCount64() + 5000;
  while (!done()) {
    if (GetTickCount64() > end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

void pump_idle() {
  pump_until([start = GetTickCount64()] { return GetTickCount64() - start > 100; });
}

// Whether each of a table's `slots` holds a function: the launcher may call any slot it declares.
template <class Iface>
bool every_slot_filled(Iface* object, std::size_t slots) {
  const auto* table = reinterpret_cast<void* const*>(object->v);
  for (std::size_t i = 0; i < slots; ++i)
    if (!table[i]) return false;
  return true;
}

std::wstring take(LPWSTR text) {
  std::wstring copy = text ? text : L"";
  CoTaskMemFree(text);
  return copy;
}

std::wstring registry_string(std::wstring_view kind, const wchar_t* name) {
  const std::wstring key =
      L"Software\\Microsoft\\EdgeUpdate\\" + std::wstring(kind) + L"\\" + std::wstring(runtime_client_id);
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return {};
  return value;
}

// The fake registered and loaded as the launcher loads it, an environment, and a controller on a
// real top-level window. At the end everything is closed and released, and the fake must then
// hold no object and allow unloading.
class FakeRuntimeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    com_ = true;
    const std::filesystem::path folder = registry_string(L"ClientState", L"EBWebView");
    ASSERT_EQ(folder, registered_.runtime.folder);
    ASSERT_EQ(registry_string(L"Clients", L"pv"), fake_runtime_version);
    module_ = LoadLibraryW((folder / L"EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str());
    ASSERT_NE(module_, nullptr);
    fake_ = FakeWebView::get();
    ASSERT_NE(fake_, nullptr);
    ASSERT_NE(fake_->source_fn, nullptr) << "a control function is not exported";
    fake_->clear_journal();
    fake_->set_auto_complete(1);

    auto create = reinterpret_cast<CreateEnvironmentInternal>(
        reinterpret_cast<void*>(GetProcAddress(module_, create_environment_export)));
    ASSERT_NE(create, nullptr);
    auto* env_done = new EnvironmentDone;
    env_done->on_invoke = [&](HRESULT hr, ICoreWebView2Environment* env) {
      EXPECT_EQ(hr, S_OK);
      if (env) env->v->AddRef(env);
      env_ = env;
    };
    ASSERT_EQ(create(true, runtime_type_installed, L"C:\\users\\Zoë Tëst\\data\\EBWebView", nullptr,
                     env_done->get()),
              S_OK);
    EXPECT_EQ(env_done->calls, 0) << "the environment must arrive later, through the message loop";
    ASSERT_TRUE(pump_until([&] { return env_done->calls > 0; }));
    EXPECT_EQ(env_done->calls, 1);
    EXPECT_EQ(env_done->refs, 1u) << "the fake keeps no reference to a completed handler";
    env_done->v->Release(env_done->get());
    ASSERT_NE(env_, nullptr);

    window_ = CreateWindowExW(0, L"STATIC", L"fake runtime", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, nullptr,
                              nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr) << "no window: is DISPLAY set (run through wine-run-gui.sh)?";
    // The wrapper's own screen, not that of a display some earlier server met.
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
    auto* controller_done = new ControllerDone;
    controller_done->on_invoke = [&](HRESULT hr, ICoreWebView2Controller* controller) {
      EXPECT_EQ(hr, S_OK);
      if (controller) controller->v->AddRef(controller);
      controller_ = controller;
    };
    ASSERT_EQ(env_->v->CreateCoreWebView2Controller(env_, window_, controller_done->get()), S_OK);
    EXPECT_EQ(controller_done->calls, 0);
    ASSERT_TRUE(pump_until([&] { return controller_done->calls > 0; }));
    controller_done->v->Release(controller_done->get());
    ASSERT_NE(controller_, nullptr);
    ASSERT_EQ(controller_->v->get_CoreWebView2(controller_, &view_), S_OK);
  }

  void TearDown() override {
    if (controller_) {
      EXPECT_EQ(controller_->v->Close(controller_), S_OK);
      controller_->v->Release(controller_);
    }
    if (view_) view_->v->Release(view_);
    if (env_) env_->v->Release(env_);
    if (window_) DestroyWindow(window_);
    if (module_) {
      pump_idle();
      auto live =
          reinterpret_cast<long (*)()>(reinterpret_cast<void*>(GetProcAddress(module_, "fake_live_objects")));
      EXPECT_EQ(live(), 0) << "objects of the fake still alive after everything was released";
      auto can_unload = reinterpret_cast<HRESULT (*)()>(
          reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
      EXPECT_EQ(can_unload(), S_OK);
      FreeLibrary(module_);
    }
    if (com_) CoUninitialize();
  }

  // Serves every request under the filter with `body` and `status`.
  ResourceRequested* serve(std::string body, int status) {
    auto* handler = new ResourceRequested;
    handler->on_invoke = [this, body, status](ICoreWebView2*,
                                              ICoreWebView2WebResourceRequestedEventArgs* args) {
      IStream* content =
          SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
      ICoreWebView2WebResourceResponse* response = nullptr;
      EXPECT_EQ(env_->v->CreateWebResourceResponse(env_, content, status, L"OK", L"Content-Type: text/html",
                                                   &response),
                S_OK);
      EXPECT_EQ(args->v->put_Response(args, response), S_OK);
      response->v->Release(response);
      content->Release();
    };
    EventToken token{};
    EXPECT_EQ(view_->v->add_WebResourceRequested(view_, handler->get(), &token), S_OK);
    return handler;
  }

  ScopedFakeRuntime registered_;
  bool com_ = false;
  HMODULE module_ = nullptr;
  const FakeWebView* fake_ = nullptr;
  ICoreWebView2Environment* env_ = nullptr;
  HWND window_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
};

TEST_F(FakeRuntimeWindow, ServesANavigationAndJournalsTheLaunchersCalls) {
  EXPECT_EQ(controller_->v->put_Bounds(controller_, RECT{0, 0, 800, 600}), S_OK);
  ICoreWebView2Settings* settings = nullptr;
  ASSERT_EQ(view_->v->get_Settings(view_, &settings), S_OK);
  EXPECT_EQ(settings->v->put_IsZoomControlEnabled(settings, FALSE), S_OK);
  ICoreWebView2Settings4* settings4 = nullptr;
  ASSERT_EQ(
      settings->v->QueryInterface(settings, ICoreWebView2Settings4::id, reinterpret_cast<void**>(&settings4)),
      S_OK);
  EXPECT_EQ(static_cast<void*>(settings4), static_cast<void*>(settings)) << "one settings object";
  EXPECT_EQ(settings4->v->put_IsGeneralAutofillEnabled(settings4, FALSE), S_OK);
  BOOL zoom_control = TRUE;
  EXPECT_EQ(settings4->v->get_IsZoomControlEnabled(settings4, &zoom_control), S_OK);
  EXPECT_EQ(zoom_control, FALSE);
  EXPECT_TRUE(every_slot_filled(env_, sizeof(ICoreWebView2EnvironmentVtbl) / sizeof(void*)));
  EXPECT_TRUE(every_slot_filled(controller_, sizeof(ICoreWebView2ControllerVtbl) / sizeof(void*)));
  EXPECT_TRUE(every_slot_filled(view_, sizeof(ICoreWebView2Vtbl) / sizeof(void*)));
  EXPECT_TRUE(every_slot_filled(settings4, sizeof(ICoreWebView2Settings4Vtbl) / sizeof(void*)));
  settings4->v->Release(settings4);
  settings->v->Release(settings);

  EXPECT_EQ(view_->v->AddWebResourceRequestedFilter(view_, L"http://zarn.localhost/*", ResourceContext::all),
            S_OK);
  ResourceRequested* served = serve("<html>hi</html>", 200);

  // A handler that calls back into the runtime while the runtime raises its event.
  auto* script_done = new ScriptDone;
  std::wstring script_result;
  script_done->on_invoke = [&](HRESULT hr, LPCWSTR result) {
    EXPECT_EQ(hr, S_OK);
    script_result = result ? result : L"<null>";
  };
  auto* completed = new Completed;
  BOOL success = FALSE;
  completed->on_invoke = [&](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
    args->v->get_IsSuccess(args, &success);
    EXPECT_EQ(sender->v->ExecuteScript(sender, L"document.title", script_done->get()), S_OK);
  };
  EventToken token{};
  ASSERT_EQ(view_->v->add_NavigationCompleted(view_, completed->get(), &token), S_OK);

  ASSERT_EQ(view_->v->Navigate(view_, L"http://zarn.localhost/index.html"), S_OK);
  EXPECT_EQ(completed->calls, 0) << "navigation events must come later, through the message loop";
  LPWSTR source = nullptr;
  ASSERT_EQ(view_->v->get_Source(view_, &source), S_OK);
  EXPECT_EQ(take(source), L"about:blank");
  ASSERT_TRUE(pump_until([&] { return !script_result.empty(); }));
  EXPECT_EQ(completed->calls, 1);
  EXPECT_TRUE(success);
  EXPECT_EQ(script_result, L"null");
  ASSERT_EQ(view_->v->get_Source(view_, &source), S_OK);
  EXPECT_EQ(take(source), L"http://zarn.localhost/index.html");

  EXPECT_EQ(fake_->journal(),
            "CreateEnvironment C:\\users\\Zoë Tëst\\data\\EBWebView\n"
            "CreateController\n"
            "put_Bounds 0 0 800 600\n"
            "put_IsZoomControlEnabled 0\n"
            "put_IsGeneralAutofillEnabled 0\n"
            "AddWebResourceRequestedFilter http://zarn.localhost/* 0\n"
            "Navigate http://zarn.localhost/index.html\n"
            "Served http://zarn.localhost/index.html 200 15\n"
            "ExecuteScript document.title\n");

  // Closing drops every handler the runtime held.
  EXPECT_EQ(controller_->v->Close(controller_), S_OK);
  EXPECT_EQ(served->refs, 1u);
  EXPECT_EQ(completed->refs, 1u);
  EXPECT_EQ(view_->v->Navigate(view_, L"http://zarn.localhost/other.html"),
            HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  served->v->Release(served->get());
  completed->v->Release(completed->get());
  pump_idle();
  EXPECT_EQ(script_done->refs, 1u);
  script_done->v->Release(script_done->get());
}

// What the tests make the page do: the control functions, each against the launcher's answer.
TEST_F(FakeRuntimeWindow, ControlFunctionsRaiseEventsAndReportTheAnswers) {
  ASSERT_EQ(view_->v->AddWebResourceRequestedFilter(view_, L"http://zarn.localhost/*", ResourceContext::all),
            S_OK);
  ResourceRequested* served = serve("body", 404);

  // NavigationStarting may cancel; a filtered document that is not 200 completes unsuccessfully.
  auto* starting = new Starting;
  starting->on_invoke = [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    args->v->get_Uri(args, &uri);
    args->v->put_Cancel(args, take(uri).find(L"blocked") != std::wstring::npos);
  };
  auto* completed = new Completed;
  BOOL success = TRUE;
  completed->on_invoke = [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
    args->v->get_IsSuccess(args, &success);
  };
  EventToken starting_token{}, completed_token{};
  view_->v->add_NavigationStarting(view_, starting->get(), &starting_token);
  view_->v->add_NavigationCompleted(view_, completed->get(), &completed_token);

  EXPECT_EQ(fake_->navigate_page("https://example.org/blocked"), 0);
  EXPECT_EQ(completed->calls, 0);
  fake_->set_auto_complete(0);
  EXPECT_EQ(fake_->navigate_page("http://zarn.localhost/missing.html"), 1);
  EXPECT_EQ(completed->calls, 0) << "without auto-completion the navigation stays in flight";
  EXPECT_EQ(fake_->source(), "about:blank");
  EXPECT_EQ(fake_->complete_navigation(0), 1);
  EXPECT_EQ(fake_->complete_navigation(1), 0) << "nothing left in flight";
  EXPECT_EQ(completed->calls, 1);
  EXPECT_FALSE(success);
  EXPECT_EQ(fake_->source(), "http://zarn.localhost/missing.html");

  // A sub-resource: the launcher's status and body come back; unfiltered addresses raise nothing.
  char body[3] = {};
  EXPECT_EQ(fake_->request_resource("http://zarn.localhost/app.js", body, sizeof body), 404);
  EXPECT_STREQ(body, "bo");
  EXPECT_EQ(fake_->request_resource("https://example.org/app.js", nullptr, 0), 0);
  EXPECT_EQ(served->calls, 2);

  // A message arrives as the page sent it, and as JSON.
  auto* message = new MessageReceived;
  std::wstring text, json;
  message->on_invoke = [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR out = nullptr;
    args->v->TryGetWebMessageAsString(args, &out);
    text = take(out);
    args->v->get_WebMessageAsJson(args, &out);
    json = take(out);
  };
  EventToken message_token{};
  view_->v->add_WebMessageReceived(view_, message->get(), &message_token);
  fake_->post_message("http://zarn.localhost/index.html", "say \"hé\"\n");
  EXPECT_EQ(text, L"say \"hé\"\n");
  EXPECT_EQ(json, L"\"say \\\"hé\\\"\\n\"");

  // A removed handler is not called again.
  auto* permission = new PermissionRequested;
  permission->on_invoke = [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
    args->v->put_State(args, PermissionState::deny);
  };
  EventToken permission_token{};
  view_->v->add_PermissionRequested(view_, permission->get(), &permission_token);
  EXPECT_EQ(fake_->request_permission("http://zarn.localhost/index.html", 2), 2);
  view_->v->remove_PermissionRequested(view_, permission_token);
  EXPECT_EQ(fake_->request_permission("http://zarn.localhost/index.html", 2), 0);
  EXPECT_EQ(permission->calls, 1);
  EXPECT_EQ(fake_->request_new_window("https://example.org/"), 0);

  served->v->Release(served->get());
  starting->v->Release(starting->get());
  completed->v->Release(completed->get());
  message->v->Release(message->get());
  permission->v->Release(permission->get());

  // The runtime's objects belong to one apartment thread; a thread without COM is refused.
  auto create = reinterpret_cast<CreateEnvironmentInternal>(
      reinterpret_cast<void*>(GetProcAddress(module_, create_environment_export)));
  HRESULT off_thread = S_OK;
  std::thread([&] {
    auto* never = new EnvironmentDone;
    off_thread = create(true, runtime_type_installed, nullptr, nullptr, never->get());
    never->v->Release(never->get());
  }).join();
  EXPECT_EQ(off_thread, CO_E_NOTINITIALIZED);
}

// What the real runtime refuses or does later, the fake refuses or does later too.
TEST_F(FakeRuntimeWindow, RefusesOtherThreadsAcknowledgesScriptsLaterAndAbortsCreationsOfDestroyedParents) {
  const long wrong_before = fake_->wrong_thread_calls();
  HRESULT off_thread = S_OK;
  std::thread([&] { off_thread = view_->v->Navigate(view_, L"http://zarn.localhost/index.html"); }).join();
  EXPECT_EQ(off_thread, RPC_E_WRONG_THREAD);
  EXPECT_EQ(fake_->wrong_thread_calls(), wrong_before + 1);

  // A script added and a navigation asked for at the same moment: the script is acknowledged only
  // after that navigation's document exists, which therefore runs without it; the next one has it.
  auto* added = new ScriptAdded;
  added->on_invoke = [](HRESULT hr, LPCWSTR id) {
    EXPECT_EQ(hr, S_OK);
    EXPECT_NE(id, nullptr);
  };
  ASSERT_EQ(view_->v->AddScriptToExecuteOnDocumentCreated(view_, L"window.marker = 1", added->get()), S_OK);
  ASSERT_EQ(view_->v->Navigate(view_, L"https://example.org/first"), S_OK);
  EXPECT_EQ(added->calls, 0) << "acknowledged later, through the message loop";
  ASSERT_TRUE(
      pump_until([&] { return added->calls == 1 && fake_->source() == "https://example.org/first"; }));
  EXPECT_EQ(fake_->document_scripts(), 0);
  ASSERT_EQ(view_->v->Navigate(view_, L"https://example.org/second"), S_OK);
  ASSERT_TRUE(pump_until([&] { return fake_->source() == "https://example.org/second"; }));
  EXPECT_EQ(fake_->document_scripts(), 1);
  added->v->Release(added->get());

  // A controller still being made when its parent goes: E_ABORT before DestroyWindow returns.
  HWND parent = CreateWindowExW(0, L"STATIC", L"closing", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                                nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  fake_->hold_controller_creation(1);
  auto* done = new ControllerDone;
  HRESULT result = S_OK;
  done->on_invoke = [&](HRESULT hr, ICoreWebView2Controller* controller) {
    result = hr;
    EXPECT_EQ(controller, nullptr);
  };
  ASSERT_EQ(env_->v->CreateCoreWebView2Controller(env_, parent, done->get()), S_OK);
  pump_idle();
  EXPECT_EQ(done->calls, 0) << "held";
  DestroyWindow(parent);
  EXPECT_EQ(done->calls, 1);
  EXPECT_EQ(result, E_ABORT);
  fake_->hold_controller_creation(0);
  pump_idle();
  EXPECT_EQ(done->calls, 1) << "completed once";
  done->v->Release(done->get());
}

}  // namespace
