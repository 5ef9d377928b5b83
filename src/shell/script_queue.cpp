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

bool enqueue_script(ScriptQueue& queue, std::string_view label, QueuedScript entry, Wake& wake) {
  wake = Wake::none;
  if (label != main_window_label) return false;
  std::lock_guard lock(queue.mutex);
  if (!queue.window_open) return false;
  const Wake needed = entry.log_line ? Wake::batch : Wake::now;
  if (!entry.log_line) {
    ++queue.waiting_urgent;
    queue.scripts.push_back(std::move(entry));
  } else if (queue.waiting_log_lines >= max_waiting_log_lines ||
             queue.waiting_log_bytes + entry.script.size() > max_waiting_log_bytes) {
    // The page is behind: the line is counted where it would have stood. The log file has it.
    if (!queue.scripts.empty() && queue.scripts.back().lines_not_shown > 0)
      ++queue.scripts.back().lines_not_shown;
    else
      queue.scripts.push_back(QueuedScript{.boot_event = true, .log_line = true, .lines_not_shown = 1});
  } else {
    ++queue.waiting_log_lines;
    queue.waiting_log_bytes += entry.script.size();
    queue.scripts.push_back(std::move(entry));
  }
  // A wake-up already on its way takes this script too; while held, the load's end takes them,
  // and while the page runs a batch, its end does.
  if (!queue.holding && !queue.in_flight && queue.wake_posted < needed) {
    wake = needed;
    queue.wake_posted = needed;
  }
  return true;
}

bool enqueue_script(ScriptQueue& queue, std::string_view label, QueuedScript entry, bool& wake) {
  Wake how = Wake::none;
  const bool queued = enqueue_script(queue, label, std::move(entry), how);
  wake = how != Wake::none;
  return queued;
}

bool hold_for_launcher_page(ScriptQueue& queue) {
  std::lock_guard lock(queue.mutex);
  if (!queue.window_open) return false;
  queue.holding = true;
  return true;
}

void note_load(ScriptQueue& queue, std::string_view address, LoadStage stage) {
  if (stage != LoadStage::started) queue.shown_address = address;
  const bool launcher = is_launcher_address(queue.origin, address);
  // The launcher page starts afresh: whatever it shows next comes from the events still to come.
  // Only its commit says so; a load started by the page itself may still report the old address.
  if (launcher && stage == LoadStage::committed) {
    queue.handed_to.clear();
    queue.last_page_state.clear();
  }
  const bool hold = stage != LoadStage::finished && launcher;
  std::lock_guard lock(queue.mutex);
  queue.holding = hold;
  // A batch run by the document just left has no word left to give; the new one starts afresh.
  if (stage == LoadStage::committed) queue.in_flight = false;
}

std::string lines_not_shown_text(std::uint64_t count) {
  return "\u2026 " + std::to_string(count) + " lines not shown (see the log file)";
}

std::vector<std::string> take_scripts_to_run(ScriptQueue& queue) {
  std::deque<QueuedScript> ready;
  {
    std::lock_guard lock(queue.mutex);
    queue.wake_posted = Wake::none;
    if (queue.holding || !queue.window_open || (queue.paced && queue.in_flight)) return {};
    ready.swap(queue.scripts);
    queue.waiting_log_lines = queue.waiting_log_bytes = queue.waiting_urgent = 0;
  }
  // Which page a boot event may reach is decided now, when it is about to run, not when it was
  // posted: the page may have changed in between.
  std::vector<std::string> scripts;
  // Consecutive log lines, as the JSON objects of their events: one script for all of them. The
  // page's handler is called once per event, as for single events, so a page that defines it
  // sees no difference but the pace.
  std::string lines;
  auto flush_lines = [&] {
    if (lines.empty()) return;
    if (auto guard = boot_event_guard(queue))
      scripts.push_back("if (" + *guard + ") { (function () { var f = window.__onBootEvent; if (!f) return; var e = [" +
                        lines + "]; for (var i = 0; i < e.length; i++) { try { f(e[i]); } catch (x) {} } })(); }");
    lines.clear();
  };
  for (auto& entry : ready) {
    if (entry.log_line) {
      if (!lines.empty()) lines += ',';
      if (entry.lines_not_shown > 0)
        lines += "{\"message\":null,\"pct\":null,\"log\":\"" + lines_not_shown_text(entry.lines_not_shown) +
                 "\",\"error\":null,\"url\":null}";
      else
        lines += entry.script;
      continue;
    }
    flush_lines();
    if (entry.boot_event) {
      auto guard = boot_event_guard(queue);
      if (!entry.studio_url.empty()) queue.studio_origin = loopback_origin_of(entry.studio_url);
      if (!guard) continue;
      if (is_launcher_address(queue.origin, queue.shown_address)) {
        if (!entry.studio_url.empty()) queue.handed_to = entry.studio_url;
        else queue.last_page_state = entry.script;
      }
      entry.script = "if (" + *guard + ") { " + entry.script + " }";
    }
    scripts.push_back(std::move(entry.script));
  }
  flush_lines();
  // Only a batch the page is given reports back; what was posted meanwhile has had its wake-up.
  if (queue.paced && !scripts.empty()) {
    std::lock_guard lock(queue.mutex);
    queue.in_flight = true;
  }
  return scripts;
}

Wake script_batch_done(ScriptQueue& queue) {
  std::lock_guard lock(queue.mutex);
  queue.in_flight = false;
  if (queue.holding || !queue.window_open || queue.scripts.empty()) return Wake::none;
  const Wake needed = queue.waiting_urgent > 0 ? Wake::now : Wake::batch;
  if (queue.wake_posted >= needed) return Wake::none;
  queue.wake_posted = needed;
  return needed;
}

std::optional<PageReload> reload_after_page_ended(ScriptQueue& queue, std::int64_t now_ms) {
  auto& ends = queue.page_ends_ms;
  std::erase_if(ends, [now_ms](std::int64_t at) { return now_ms - at >= page_ends_window_ms; });
  if (ends.size() >= max_page_ends) return std::nullopt;
  ends.push_back(now_ms);
  std::lock_guard lock(queue.mutex);
  if (!queue.window_open) return std::nullopt;
  // The batch the page was running has no word left to give.
  queue.in_flight = false;
  if (!queue.studio_origin.empty() && queue.shown_address.starts_with(queue.studio_origin))
    return PageReload{.address = queue.shown_address};
  if (!queue.handed_to.empty()) return PageReload{.address = queue.handed_to};
  queue.holding = true;
  if (!queue.last_page_state.empty()) {
    ++queue.waiting_urgent;
    queue.scripts.push_front(QueuedScript{.script = queue.last_page_state, .boot_event = true});
  }
  return PageReload{.launcher_page = true};
}

void close_script_queue(ScriptQueue& queue) {
  std::lock_guard lock(queue.mutex);
  queue.window_open = false;
  queue.in_flight = false;
  queue.scripts.clear();
  queue.waiting_log_lines = queue.waiting_log_bytes = queue.waiting_urgent = 0;
}

void connect_queue_hooks(ShellHooks& hooks, std::shared_ptr<ScriptQueue> queue, std::function<void(Wake)> wake,
                         std::function<void()> load_launcher_page) {
  auto post = [queue, wake](std::string_view label, QueuedScript entry) {
    Wake how = Wake::none;
    if (!enqueue_script(*queue, label, std::move(entry), how)) return false;
    wake(how);
    return true;
  };
  hooks.eval_script = [post](std::string_view label, std::string script) {
    return post(label, QueuedScript{.script = std::move(script)});
  };
  hooks.post_boot_event = [post](std::string_view label, std::string script, std::string_view studio_url) {
    return post(label,
                QueuedScript{.script = std::move(script), .boot_event = true, .studio_url = std::string(studio_url)});
  };
  hooks.post_log_line = [post](std::string_view label, std::string event_json) {
    return post(label, QueuedScript{.script = std::move(event_json), .boot_event = true, .log_line = true});
  };
  hooks.show_launcher_page = [queue, load = std::move(load_launcher_page)] {
    if (hold_for_launcher_page(*queue)) load();
  };
}

}  // namespace zarn::shell
