#include "launcher_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/pipe_io.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zarn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string run_capture(const std::vector<std::string>& argv) {
  platform::Command cmd{.program = argv.front(),
                        .args = {argv.begin() + 1, argv.end()},
                        .std_in = platform::Stdio::discard,
                        .std_out = platform::Stdio::pipe};
  auto child = platform::spawn_process(cmd);
  if (!child) return {};
  std::string out = read_all(child->out);
  (void)platform::wait_process(*child);
  return out;
}

// The launcher's top-level window: the one carrying its process id and the close protocol.
std::optional<Window> find_window(Display* display, int pid) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count))
    return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) == Success &&
        data) {
      if (items == 1 && static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable)
          found = children[i];
      }
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

std::string process_tree(int pid) {
  return run_capture({"/usr/bin/ps", "-o", "pid,ppid,pgid,stat,args", "--ppid", std::to_string(pid)});
}

}  // namespace

bool PageView::shows(const std::string& text) const {
  for (const auto& n : nodes)
    if (n.text.find(text) != std::string::npos || n.name.find(text) != std::string::npos) return true;
  return false;
}

const PageNode* PageView::find(const std::string& role, const std::string& name_or_text) const {
  for (const auto& n : nodes)
    if (n.role == role && (n.name == name_or_text || n.text == name_or_text)) return &n;
  return nullptr;
}

std::string PageView::value_after(const std::string& label) const {
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
    if (nodes[i].text == label) return nodes[i + 1].text;
  return {};
}

LauncherSession::LauncherSession(const fs::path& xdg_data_home,
                                 std::vector<std::pair<std::string, std::string>> env)
    : data_home(xdg_data_home) {
  // The other per-user folders beside it, so that whatever the launcher writes there shows.
  platform::Command cmd{.program = ZARN_LAUNCHER_PATH,
                        .env = {{"XDG_DATA_HOME", data_home.string()},
                                {"XDG_CACHE_HOME", (data_home.parent_path() / "cache").string()},
                                {"XDG_CONFIG_HOME", (data_home.parent_path() / "config").string()}}};
  // A name with no value is taken out of the environment: env(1) does it and then becomes the
  // launcher, keeping its process id.
  std::vector<std::string> unset;
  for (auto& [name, value] : env) {
    if (value.empty())
      unset.push_back(name);
    else
      cmd.env.emplace_back(name, value);
  }
  if (!unset.empty()) {
    cmd.program = "/usr/bin/env";
    for (const auto& name : unset) cmd.args.insert(cmd.args.end(), {"-u", name});
    cmd.args.push_back(ZARN_LAUNCHER_PATH);
  }
  auto started = platform::spawn_process(cmd);
  if (!started) throw std::runtime_error("cannot start the launcher: " + started.error());
  process = std::move(*started);
}

LauncherSession::~LauncherSession() {
  if (!process.reaped) {
    (void)platform::kill_process(process);
    (void)platform::wait_process(process);
  }
}

fs::path LauncherSession::data_dir() const { return data_home / "com.dolten.zarn-transition-studio"; }

PageView LauncherSession::view() const {
  const std::string out =
      run_capture({"/usr/bin/timeout", "30", "/usr/bin/python3", ZARN_A11Y_PROBE, std::to_string(pid())});
  PageView view;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) return view;
  view.found = j.value("found", false);
  view.title = j.value("title", "");
  view.uri = j.value("uri", "");
  for (const auto& n : j["nodes"])
    view.nodes.push_back(PageNode{.role = n.value("role", ""),
                                  .name = n.value("name", ""),
                                  .text = n.value("text", ""),
                                  .x = n.value("x", 0),
                                  .y = n.value("y", 0),
                                  .w = n.value("w", 0),
                                  .h = n.value("h", 0)});
  return view;
}

// What a failed wait leaves for whoever reads the output: the launcher's log lines and its
// children, as they stand then.
std::string LauncherSession::log_tail() const {
  std::ifstream in(data_dir() / "logs" / "launcher.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t keep = 4000;
  return text.size() > keep ? text.substr(text.size() - keep) : text;
}

PageView LauncherSession::wait_for(const std::function<bool(const PageView&)>& ready,
                                   std::chrono::seconds timeout, const std::string& what) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  PageView last;
  for (;;) {
    last = view();
    if (ready(last)) return last;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(500ms);
  }
  std::string shown;
  for (const auto& n : last.nodes)
    if (!n.text.empty()) shown += "\n  " + n.role + ": " + n.text;
  ADD_FAILURE() << "timed out waiting for " << what << "; the window shows " << last.uri << shown
                << "\nthe launcher's children:\n"
                << process_tree(pid()) << "\nthe end of its log file:\n"
                << log_tail();
  save_screenshot("timeout-" + what);
  return last;
}

void LauncherSession::click(const PageNode* node) const {
  if (!node) {
    ADD_FAILURE() << "nothing to click: the page does not show it";
    return;
  }
  // The page ignores a click in a view's first half second (the second click of a double click
  // meant for the view before); a user's deliberate click comes later.
  std::this_thread::sleep_for(600ms);
  run_capture({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(node->x + node->w / 2),
               std::to_string(node->y + node->h / 2), "click", "1"});
}

void LauncherSession::close_window() const {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  auto window = find_window(display, pid());
  EXPECT_TRUE(window) << "no window of the launcher on the screen";
  if (window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, *window, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
}

void LauncherSession::terminate() const { ::kill(pid(), SIGTERM); }

std::optional<std::string> LauncherSession::wait_exit(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = platform::try_reap(process);
    if (status && *status) return platform::exit_status_text(**status);
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::optional<unsigned long> launcher_window(int pid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  auto window = find_window(display, pid);
  XCloseDisplay(display);
  return window;
}

void save_screenshot(const std::string& name) {
  // A page that has loaded is not yet painted; give the compositor a moment so the picture shows it.
  std::this_thread::sleep_for(1500ms);
  const fs::path dir = ZARN_ARTIFACT_DIR;
  fs::create_directories(dir);
  run_capture({"/usr/bin/import", "-window", "root", (dir / (name + ".png")).string()});
}

std::vector<int> process_ids() {
  std::vector<int> ids;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) ids.push_back(std::stoi(name));
  }
  return ids;
}

std::optional<ProcessStat> process_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (name) S ppid ...": the name may hold anything, so the rest is read from its last ')'.
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat stat{.name = line.substr(open + 1, close - open - 1)};
  std::istringstream rest(line.substr(close + 1));
  if (!(rest >> stat.state >> stat.parent)) return std::nullopt;
  return stat;
}

bool process_alive(int pid) {
  const auto stat = process_stat(pid);
  return stat && stat->state != 'Z';
}

std::vector<int> processes_with_env(const std::string& entry) {
  std::vector<int> found;
  for (int pid : process_ids()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t end; (end = env.find('\0', start)) != std::string::npos; start = end + 1) {
      if (env.compare(start, end - start, entry) == 0) {
        if (process_alive(pid)) found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::vector<int> processes_left_with_env(const std::string& entry) {
  std::vector<int> left;
  for (int i = 0; i < 100; ++i) {
    left = processes_with_env(entry);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return left;
}

}  // namespace zarn::test
