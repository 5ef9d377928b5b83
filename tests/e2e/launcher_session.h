#pragma once
// Drives the real launcher binary from outside, as a user meets it: a real window on the test's X
// screen, its page read through the accessibility bus, clicks as real pointer events, screenshots.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace zarn::test {

struct PageNode {
  std::string role, name, text;
  int x = 0, y = 0, w = 0, h = 0;
};

struct PageView {
  bool found = false;  // the launcher's window is on the accessibility bus
  std::string title;
  std::string uri;
  std::vector<PageNode> nodes;

  bool shows(const std::string& text) const;  // some node's text or name contains it
  const PageNode* find(const std::string& role, const std::string& name_or_text) const;
  // The text of the node that follows the node whose text is `label` (a definition list value).
  std::string value_after(const std::string& label) const;
};

struct LauncherSession {
  // XDG_DATA_HOME given to the launcher; XDG_CACHE_HOME and XDG_CONFIG_HOME are "cache" and
  // "config" beside it.
  std::filesystem::path data_home;
  platform::Process process;

  // `env`: variables added to or replaced in the launcher's environment besides XDG_DATA_HOME;
  // one with an empty value is removed from it.
  explicit LauncherSession(const std::filesystem::path& xdg_data_home,
                           std::vector<std::pair<std::string, std::string>> env = {});
  ~LauncherSession();  // never leaves a launcher behind

  std::filesystem::path data_dir() const;  // the launcher's data folder
  int pid() const { return static_cast<int>(process.id); }

  PageView view() const;
  // Polls the page until `ready` holds; fails the test with the last view on time-out.
  PageView wait_for(const std::function<bool(const PageView&)>& ready, std::chrono::seconds timeout,
                    const std::string& what) const;
  // The last few kilobytes of the launcher's log file.
  std::string log_tail() const;
  // Clicks the node's middle; a node the page did not show fails the test instead.
  void click(const PageNode* node) const;
  void close_window() const;  // WM_DELETE_WINDOW, as a window manager's close button sends
  void terminate() const;     // SIGTERM, as a desktop logout does
  // Waits for the launcher to end; its exit status text, or nothing on time-out.
  std::optional<std::string> wait_exit(std::chrono::seconds timeout);
};

// The launcher's top-level window on the X screen, if it shows one.
std::optional<unsigned long> launcher_window(int pid);
// Keeps a screenshot of the whole screen under the build's test-artifacts folder.
void save_screenshot(const std::string& name);
// Every process id in /proc now.
std::vector<int> process_ids();
struct ProcessStat {
  std::string name;  // the program's name, cut to 15 characters by the kernel
  char state = 0;    // 'Z' for a zombie
  int parent = 0;
};
// What /proc/PID/stat says of a process; nothing once it is gone.
std::optional<ProcessStat> process_stat(int pid);
bool process_alive(int pid);  // running, not a zombie
// Every live process whose environment holds `entry` (e.g. "XDG_DATA_HOME=/tmp/x"): all of ours
// inherit it, whoever started them.
std::vector<int> processes_with_env(const std::string& entry);
// Waits up to 10 s for every process holding `entry` to end; those still running.
std::vector<int> processes_left_with_env(const std::string& entry);

}  // namespace zarn::test
