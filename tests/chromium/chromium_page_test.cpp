// The launcher page in headless Chromium, the engine of the Windows web view runtime, given what
// the Windows shell gives the runtime: the embedded page under http://zarn.localhost/index.html,
// the bridge script its shared code makes, a window.chrome.webview that behaves as the runtime
// documents it (postMessage carries a request to the host, replies come back as "message" events
// with the reply in `data`), and the scripts the shell's queue hands the runtime for boot events,
// the crash notice and the return to the launcher page (printed by zarn_page_scripts).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devtools_pipe.h"
#include "http_server.h"
#include "page_cases.h"
#include "platform/process.h"
#include "shell/bridge.h"
#include "shell/config.h"
#include "shell/webview_page.h"
#include "support/pipe_io.h"
#include "support/temp_dir.h"

using namespace zarn;
using namespace zarn::test::chromium;
using zarn::test::page::PageCase;

namespace {

// Where the Windows shell keeps the log file for a user with a space and accents in the name.
constexpr const char* windows_log_file =
    "C:\\Users\\Zo\xc3\xab "
    "T\xc3\xabst\\AppData\\Roaming\\com.dolten.zarn-transition-studio\\logs\\launcher.log";

// The runtime's side of window.chrome.webview, in every document before its own scripts. A message
// travels as JSON, as the runtime carries it; the host reads it back as a string only when it
// was one (TryGetWebMessageAsString). The binding that carries it to this test tells the test
// which document posted, which no page script can forge.
constexpr const char* webview_stand_in = R"JS((function () {
  const webview = new EventTarget();
  webview.postMessage = function (message) {
    window.__zarnWebviewPost(JSON.stringify(message === undefined ? null : message));
  };
  Object.defineProperty(webview, '__zarnDeliver', {
    value: (data) => webview.dispatchEvent(new MessageEvent('message', {data})),
  });
  window.chrome = window.chrome || {};
  window.chrome.webview = webview;
})();)JS";

std::string run_page_scripts(const std::vector<std::string>& args) {
  platform::Command command{.program = ZARN_PAGE_SCRIPTS, .args = args, .std_out = platform::Stdio::pipe};
  auto process = platform::spawn_process(command);
  if (!process) {
    ADD_FAILURE() << "zarn_page_scripts: " << process.error();
    return {};
  }
  std::string out = test::read_all(process->out);
  auto status = platform::wait_process(*process);
  EXPECT_TRUE(status && status->success()) << "zarn_page_scripts " << args.at(0) << " failed";
  return out;
}

std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// One headless browser for the suite, one page in it, and the host side of the bridge.
class Browser {
 public:
  Browser() {
    const auto config = shell::make_app_config();
    launcher_server.serve("/index.html",
                          std::string(config ? config->index_html : shell::embedded_index_html));
    const std::string server = launcher_server.url("/");
    const std::string port = server.substr(server.rfind(':') + 1, server.size() - server.rfind(':') - 2);
    launcher_address = run_page_scripts({"address"});
    if (!launcher_address.empty() && launcher_address.back() == '\n') launcher_address.pop_back();
    bridge_script = run_page_scripts({"bridge", windows_log_file});

    pipe = std::make_unique<DevToolsPipe>(
        ZARN_CHROMIUM,
        std::vector<std::string>{"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                 "--no-first-run", "--disable-background-networking",
                                 "--disable-component-update", "--disable-sync",
                                 "--user-data-dir=" + (profile / "profile").string(),
                                 // The page's origin is exactly the Windows shell's, port 80 included: the
                                 // host name alone is mapped to this test's server.
                                 "--host-resolver-rules=MAP zarn.localhost:80 127.0.0.1:" + port,
                                 "--window-size=1440,900", "about:blank"},
        (std::filesystem::path(test::page::artifact_dir()) / "chromium.log").string());
    pipe->on_event([this](const json& event) { heard(event); });

    const json targets = pipe->call("Target.getTargets");
    std::string target;
    for (const auto& t : targets.value("targetInfos", json::array()))
      if (t.value("type", "") == "page") target = t.value("targetId", "");
    if (target.empty())
      target = pipe->call("Target.createTarget", {{"url", "about:blank"}}).value("targetId", "");
    session =
        pipe->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}).value("sessionId", "");
    for (const char* domain : {"Page.enable", "Runtime.enable"}) check(call(domain));
    // The launcher window's client area.
    check(call("Emulation.setDeviceMetricsOverride",
               {{"width", 1440}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}}));
    check(call("Runtime.addBinding", {{"name", "__zarnWebviewPost"}}));
    check(call("Page.addScriptToEvaluateOnNewDocument", {{"source", webview_stand_in}}));
    check(call("Page.addScriptToEvaluateOnNewDocument", {{"source", bridge_script}}));
  }

  json call(const std::string& method, const json& params = json::object()) {
    return pipe->call(method, params, session);
  }

  static void check(const json& result) { EXPECT_FALSE(result.contains("error")) << result.dump(); }

  // Runs `body` as an async function body in the page; its value as JSON.
  json js(const std::string& body) {
    const json result = call("Runtime.evaluate", {{"expression", "(async () => {" + body + "\n})()"},
                                                  {"awaitPromise", true},
                                                  {"returnByValue", true}});
    if (result.contains("error") || result.contains("exceptionDetails")) {
      ADD_FAILURE() << "script failed: " << result.dump().substr(0, 2000) << "\n in: " << body.substr(0, 500);
      return "<error>";
    }
    return result["result"].value("value", json());
  }

  bool wait_js(const std::string& body, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const json result =
          call("Runtime.evaluate", {{"expression", "(() => {" + body + "\n})()"}, {"returnByValue", true}});
      if (result.contains("result") && result["result"].value("value", json()) == true) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Navigates and waits until the new document has loaded.
  bool load(const std::string& address) {
    call("Runtime.evaluate", {{"expression", "window.__zarnOutgoing = true"}});
    check(call("Page.navigate", {{"url", address}}));
    if (wait_js("return !window.__zarnOutgoing && location.href === " + json(address).dump() +
                " && document.readyState === 'complete';"))
      return true;
    ADD_FAILURE() << "no load of " << address << "; the page: "
                  << call("Runtime.evaluate",
                          {{"expression", "[location.href, document.readyState, !!window.__zarnOutgoing]"},
                           {"returnByValue", true}})
                         .dump()
                         .substr(0, 500);
    return false;
  }

  bool show_launcher_page() {
    return load(launcher_address) && wait_js("return typeof window.__onBootEvent === 'function';");
  }

  // What the runtime would do with each of the window's actions.
  void perform(const json& actions) {
    for (const auto& action : actions) {
      if (action.contains("navigate")) {
        EXPECT_TRUE(load(action["navigate"].get<std::string>()));
      } else {
        const json result = call("Runtime.evaluate", {{"expression", action["evaluate"]}});
        EXPECT_FALSE(result.contains("exceptionDetails") || result.contains("error"))
            << result.dump().substr(0, 2000);
      }
    }
  }

  void click(const std::string& selector) {
    const json box = js("const r = document.querySelector(" + json(selector).dump() +
                        ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    ASSERT_TRUE(box.is_array()) << selector;
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      json params{{"type", type}, {"x", box[0]}, {"y", box[1]}};
      if (std::string(type) != "mouseMoved") {
        params["button"] = "left";
        params["clickCount"] = 1;
      }
      check(call("Input.dispatchMouseEvent", params));
    }
  }

  void screenshot(const std::string& name) {
    const json shot = call("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(shot.contains("data")) << shot.dump();
    std::ofstream(std::filesystem::path(test::page::artifact_dir()) / ("chromium-" + name + ".png"),
                  std::ios::binary)
        << base64_decode(shot["data"].get<std::string>());
  }

  std::vector<std::string> commands() {
    std::lock_guard lock(mutex);
    return names;
  }

  // The host's side of the web messages, as the Windows shell answers them.
  void heard(const json& event) {
    const std::string method = event.value("method", "");
    const json& p = event.contains("params") ? event["params"] : json::object();
    std::lock_guard lock(mutex);
    if (method == "Page.frameNavigated") {
      const json& frame = p["frame"];
      frame_urls[frame.value("id", "")] = frame.value("url", "");
      if (!frame.contains("parentId")) shown_address = frame.value("url", "");
    } else if (method == "Runtime.executionContextCreated") {
      context_frames[p["context"].value("id", 0)] =
          p["context"].value("auxData", json::object()).value("frameId", "");
    } else if (method == "Runtime.bindingCalled" && p.value("name", "") == "__zarnWebviewPost") {
      const std::string source = frame_urls[context_frames[p.value("executionContextId", 0)]];
      const json message = json::parse(p.value("payload", ""), nullptr, false);
      const std::string request = message.is_string() ? message.get<std::string>() : "";
      const shell::AppHandle app{std::make_shared<shell::AppCore>()};
      const std::string reply = shell::answer_bridge_request(
          shell::webview_launcher, source, request,
          [this](std::string_view name, const shell::AppHandle&) -> std::optional<shell::CommandReply> {
            names.emplace_back(name);
            if (name == "retry_boot" || name == "repair_runtime" || name == "choose_runtime_folder" ||
                name == "test_marker")
              return shell::CommandReply{"null"};
            // As the launcher answers when its log file exists and there is a runtime to repair.
            if (name == "launcher_files")
              return shell::CommandReply{json{{"logFile", windows_log_file}, {"repair", true}}.dump()};
            return std::nullopt;
          },
          app);
      refused.push_back(json::parse(reply).value("ok", false) ? "" : source);
      // A reply goes only to the launcher page, and only when it asked.
      if (shell::is_launcher_address(shell::webview_launcher, shown_address) &&
          shell::is_launcher_address(shell::webview_launcher, source))
        pipe->send("Runtime.evaluate", {{"expression", "window.chrome.webview.__zarnDeliver(" + reply + ")"}},
                   session);
    }
  }

  test::TempDir profile{"zarn-chromium"};
  test::gui::LoopbackHttpServer launcher_server;
  std::string launcher_address;
  std::string bridge_script;
  std::unique_ptr<DevToolsPipe> pipe;
  std::string session;

  std::mutex mutex;
  std::vector<std::string> names;    // commands that reached the handler
  std::vector<std::string> refused;  // per request: empty when answered, else its source
  std::map<std::string, std::string> frame_urls;
  std::map<int, std::string> context_frames;
  std::string shown_address;
};

Browser* browser_instance = nullptr;

class ChromiumEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    delete browser_instance;
    browser_instance = nullptr;
  }
};

Browser& browser() {
  if (!browser_instance) browser_instance = new Browser;
  return *browser_instance;
}

[[maybe_unused]] const auto* const environment = testing::AddGlobalTestEnvironment(new ChromiumEnvironment);

// ---- the shared table ----

class PageCases : public testing::TestWithParam<PageCase> {};

TEST_P(PageCases, ShowWhatTheUserMustSee) {
  Browser& b = browser();
  ASSERT_TRUE(b.show_launcher_page()) << "the launcher page did not load";
  test::TempDir work("zarn-chromium-steps");
  test::page::run_page_case(
      GetParam(),
      test::page::PageDriver{
          .log_file = windows_log_file,
          // What the Windows window does for these steps, as zarn_page_scripts prints it.
          .send_native =
              [&](const json& steps) {
                const auto file = work / "steps.json";
                std::ofstream(file) << steps.dump(-1, ' ', false, json::error_handler_t::replace);
                const json actions = json::parse(run_page_scripts({"steps", file.string()}), nullptr, false);
                ASSERT_TRUE(actions.is_array()) << "zarn_page_scripts gave no actions";
                b.perform(actions);
              },
          .js = [&](const std::string& body) { return b.js(body); },
          .click = [&](const std::string& selector) { b.click(selector); },
          .screenshot = [&](const std::string& name) { b.screenshot(name); },
          .commands = [&] { return b.commands(); },
      });
}

INSTANTIATE_TEST_SUITE_P(Table, PageCases, testing::ValuesIn(test::page::load_page_cases()),
                         [](const auto& param) { return test::page::test_name(param.param); });

}  // namespace

namespace {

// ---- what only the runtime's engine can show: the bridge, the origin, the hand-over ----

class Chromium : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(b.show_launcher_page()) << "the launcher page did not load"; }
  Browser& b = browser();
};

TEST_F(Chromium, TheLauncherPageHasTheBridgeAtItsExactOrigin) {
  const json seen = b.js(R"JS(
    let unknown;
    try { await window.zarnShell.invoke('no_such_command', {a: 1}); unknown = 'resolved'; }
    catch (e) { unknown = e.message; }
    return {origin: location.origin, href: location.href, invoke: typeof window.zarnShell.invoke,
            logFile: window.zarnShell.logFile, unknown,
            known: await window.zarnShell.invoke('test_marker'),
            fetched: performance.getEntriesByType('resource').map((e) => e.name),
            framed: await new Promise((resolve) => {
              // The launcher page itself, but not the window's own document: no bridge.
              const frame = document.createElement('iframe');
              frame.src = location.href;
              frame.onload = () => {
                resolve({origin: frame.contentWindow.location.origin,
                         bridge: typeof frame.contentWindow.zarnShell});
                frame.remove();
              };
              document.body.appendChild(frame);
            })};)JS");
  EXPECT_EQ(seen["origin"], "http://zarn.localhost");
  EXPECT_EQ(seen["href"], "http://zarn.localhost/index.html");
  EXPECT_EQ(seen["invoke"], "function");
  EXPECT_EQ(seen["logFile"], windows_log_file);
  EXPECT_EQ(seen["unknown"], "command no_such_command not found");
  EXPECT_EQ(seen["known"], nullptr);
  EXPECT_EQ(seen["fetched"], json::array()) << "the page must load nothing from outside";
  EXPECT_EQ(seen["framed"], json({{"origin", "http://zarn.localhost"}, {"bridge", "undefined"}}));
}

// A page that keeps every boot event and every web message it is handed.
constexpr const char* recording_page = R"(<!DOCTYPE html><html><body><p>elsewhere</p><script>
  window.__got = [];
  window.__onBootEvent = (e) => window.__got.push('event ' + e.log);
  window.__onStudioStopped = (e) => window.__got.push('stopped ' + e.status);
  window.chrome.webview.addEventListener('message', (e) => window.__got.push('reply ' + JSON.stringify(e.data)));
</script></body></html>)";

TEST_F(Chromium, APageOfAnotherOriginGetsNeitherEventsNorTheBridge) {
  test::gui::LoopbackHttpServer other;
  other.serve("/", recording_page);
  const std::size_t commands_before = b.commands().size();
  std::size_t refused_before;
  {
    std::lock_guard lock(b.mutex);
    refused_before = b.refused.size();
  }

  // What the shell's queue hands the runtime while the launcher page is shown; here a navigation
  // has committed before they run.
  test::TempDir work("zarn-chromium-steps");
  const auto file = work / "steps.json";
  std::ofstream(file) << R"([{"log": "secret line"}, {"failure": "secret failure"},
                             {"studio_stopped": {"status": "exit code: 1", "lines": ["secret"]}}])";
  const json actions = json::parse(run_page_scripts({"steps", file.string()}));
  json scripts = json::array();
  for (const auto& a : actions)
    if (a.contains("evaluate")) scripts.push_back(a["evaluate"]);
  ASSERT_EQ(scripts.size(), 3u) << actions.dump();

  ASSERT_TRUE(b.load(other.url("/")));
  for (const auto& s : scripts) b.js(s.get<std::string>() + "; return null;");
  // Both ways a page can post: the request's text, and the request as an object.
  const json tried = b.js(R"JS(
    const tried = {bridge: typeof window.zarnShell};
    window.chrome.webview.postMessage(JSON.stringify({id: 1, name: 'retry_boot', args: {}}));
    window.chrome.webview.postMessage({id: 2, name: 'retry_boot', args: {}});
    await new Promise((r) => setTimeout(r, 500));
    tried.got = window.__got;
    return tried;)JS");
  EXPECT_EQ(tried["bridge"], "undefined");
  EXPECT_EQ(tried["got"], json::array()) << "neither events nor replies may reach it";

  EXPECT_EQ(b.commands().size(), commands_before) << "no command may come from another origin";
  std::lock_guard lock(b.mutex);
  ASSERT_EQ(b.refused.size(), refused_before + 2) << "each request reached the host and was refused";
  for (std::size_t i = refused_before; i < b.refused.size(); ++i)
    EXPECT_TRUE(b.refused[i].starts_with("http://127.0.0.1:")) << b.refused[i];
}

TEST_F(Chromium, TheReadyEventLeavesThePageWithoutAHistoryEntry) {
  test::gui::LoopbackHttpServer studio;
  studio.serve("/studio/", "<!DOCTYPE html><html><body><p id=\"studio\">studio</p></body></html>");
  const std::string url = studio.url("/studio/");
  const json history_before = b.js("return history.length;");

  test::TempDir work("zarn-chromium-steps");
  const auto file = work / "steps.json";
  std::ofstream(file)
      << json::array(
             {{{"boot_event",
                {{"message", "Ready"}, {"pct", 100}, {"log", "Studio ready at " + url}, {"url", url}}}}})
             .dump();
  b.perform(json::parse(run_page_scripts({"steps", file.string()})));
  ASSERT_TRUE(
      b.wait_js("return location.href === " + json(url).dump() + " && !!document.getElementById('studio');"))
      << b.js(
             "return [location.href, document.readyState, document.body && "
             "document.body.textContent.slice(0, 200)];");
  EXPECT_EQ(b.js("return history.length;"), history_before) << "the launcher page must not be one step back";
  EXPECT_EQ(b.js("return typeof window.zarnShell;"), "undefined");
}

}  // namespace
