#include "shell/script_queue.h"

#include <optional>
#include <utility>

#include "shell/config.h"

namespace zarn::shell {

namespace {

// The condition, checked again inside the page, under which a boot event may run in the document
// shown now; nothing when it may not. The shell's word on the address is taken first, the page's
// own location (which no script can forge) settles it, should a navigation commit before the
// script arrives.
std::optional<std::string> boot_event_guard(const ScriptQueue& queue) {
  if (is_launcher_address(queue.origin, queue.shown_address)) return std::string(queue.origin.page_check);
  if (!queue.studio_origin.empty() && queue.shown_address.starts_with(queue.studio_origin)) {
    const std::string origin = queue.studio_origin.substr(0, queue.studio_origin.size() - 1);
    return "window.location.origin === \"" + origin + "\"";
  }
  return std::nullopt;
}

}  // namespace

bool is_launcher_address(const LauncherOrigin& origin, std::string_view uri) {
  return uri.starts_with(origin.prefix);
}

std::string loopback_origin_of(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return {};
  const std::size_t end = url.find('/', prefix.size());
  if (end == std::string_view::npos) return {};
  const std::string_view port = url.substr(prefix.size(), end - prefix.size());
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return {};
  return std::string(url.substr(0, end + 1));
}

bool enqueue_script(ScriptQueue& queue, std::string_view label, QueuedScript entry, bool& wake) {
  wake = false;
  if (label != main_window_label) return false;
  std::lock_guard lock(queue.mutex);
  if (!queue.window_open) return false;
  queue.scripts.push_back(std::move(entry));
  // A wake-up already on its way takes this script too; while held, the load's end takes them.
  wake = !queue.wake_posted && !queue.holding;
  if (wake) queue.wake_posted = true;
  return true;
}

bool hold_for_launcher_page(ScriptQueue& queue) {
  std::lock_guard lock(queue.mutex);
  if (!queue.window_open) return false;
  queue.holding = true;
  return true;
}

void note_load(ScriptQueue& queue, std::string_view address, LoadStage stage) {
  if (stage != LoadStage::started) queue.shown_address = address;
  const bool hold = stage != LoadStage::finished && is_launcher_address(queue.origin, address);
  std::lock_guard lock(queue.mutex);
  queue.holding = hold;
}

std::vector<std::string> take_scripts_to_run(ScriptQueue& queue) {
  std::deque<QueuedScript> ready;
  {
    std::lock_guard lock(queue.mutex);
    queue.wake_posted = false;
    if (queue.holding || !queue.window_open) return {};
    ready.swap(queue.scripts);
  }
  // Which page a boot event may reach is decided now, when it is about to run, not when it was
  // posted: the page may have changed in between.
  std::vector<std::string> scripts;
  scripts.reserve(ready.size());
  for (auto& entry : ready) {
    if (entry.boot_event) {
      auto guard = boot_event_guard(queue);
      if (!entry.studio_url.empty()) queue.studio_origin = loopback_origin_of(entry.studio_url);
      if (!guard) continue;
      entry.script = "if (" + *guard + ") { " + entry.script + " }";
    }
    scripts.push_back(std::move(entry.script));
  }
  return scripts;
}

void close_script_queue(ScriptQueue& queue) {
  std::lock_guard lock(queue.mutex);
  queue.window_open = false;
  queue.scripts.clear();
}

}  // namespace zarn::shell
