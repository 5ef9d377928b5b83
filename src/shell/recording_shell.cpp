#include "shell/recording_shell.h"

#include "shell/config.h"

namespace zarn::shell {

RecordingShell make_recording_shell(AppBuilder builder, RecordingOptions options) {
  auto recording = std::make_shared<Recording>();
  builder.core->hooks.eval_script = [recording](std::string_view label, std::string script) {
    std::lock_guard lock(recording->mutex);
    if (label != main_window_label || !recording->has_main_window) return false;
    recording->scripts.emplace_back(std::string(label), std::move(script));
    return true;
  };
  builder.core->hooks.post_boot_event = [recording](std::string_view label, std::string script,
                                                   std::string_view) {
    std::lock_guard lock(recording->mutex);
    if (label != main_window_label || !recording->has_main_window) return false;
    recording->scripts.emplace_back(std::string(label), std::move(script));
    return true;
  };
  builder.core->hooks.show_launcher_page = [recording] {
    std::lock_guard lock(recording->mutex);
    ++recording->launcher_page_shown;
  };
  builder.core->hooks.app_data_dir = [dir = options.data_dir]() { return dir; };
  builder.core->hooks.resource_dir = [dir = options.resource_dir]() { return dir; };
  return RecordingShell{.app = AppHandle{builder.core}, .recording = recording};
}

std::vector<nlohmann::ordered_json> recorded_boot_events(const Recording& recording) {
  static constexpr std::string_view prefix = "window.__onBootEvent && window.__onBootEvent(";
  std::vector<nlohmann::ordered_json> events;
  std::lock_guard lock(recording.mutex);
  for (const auto& [label, script] : recording.scripts) {
    if (!script.starts_with(prefix) || !script.ends_with(");")) continue;
    const auto body = std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - 2);
    events.push_back(nlohmann::ordered_json::parse(body));
  }
  return events;
}

}  // namespace zarn::shell
