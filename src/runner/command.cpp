#include "runner/command.h"

#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "shell/boot_event.h"

namespace zarn::runner {

namespace {

void relay_line(std::string_view raw, const shell::AppHandle& app) {
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  // A line that is not UTF-8 is still relayed (with U+FFFD for the bad bytes): stopping here would
  // lose every later line and leave the child writing into a closed pipe.
  std::string text = platform::is_valid_utf8(raw) ? std::string(raw) : platform::replace_invalid_utf8(raw);
  const std::string_view trimmed = platform::trim_unicode_space(text);
  if (!trimmed.empty()) shell::emit_log(app, trimmed);
}

}  // namespace

void relay_lines(platform::ReadPipe stream, shell::AppHandle app) {
  if (!stream) return;
  char buf[8192];
  std::string pending;
  for (;;) {
    auto n = platform::read_pipe(stream, buf, sizeof buf);
    // A failed read ends the relay there: the line it broke off is not sent.
    if (!n) return;
    if (*n == 0) break;
    pending.append(buf, *n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      relay_line(std::string_view(pending).substr(start, nl + 1 - start), app);
    pending.erase(0, start);
  }
  if (!pending.empty()) relay_line(pending, app);
}

std::expected<void, std::string> run_command(const shell::AppHandle& app, platform::Command& command) {
  command.no_window = true;
  command.std_out = platform::Stdio::pipe;
  command.std_err = platform::Stdio::pipe;
  auto child = platform::spawn_process(command);
  if (!child) return std::unexpected("Failed to start command: " + child.error());

  std::thread out_relay, err_relay;
  try {
    out_relay = std::thread(relay_lines, std::move(child->out), app);
    err_relay = std::thread(relay_lines, std::move(child->err), app);
  } catch (const std::system_error& e) {
    if (out_relay.joinable()) out_relay.detach();
    return std::unexpected(std::string("Failed to start output relay: ") + e.what());
  }

  auto status = platform::wait_process(*child);
  if (!status) {
    // The relays end on their own once the child's streams close.
    out_relay.detach();
    err_relay.detach();
    return std::unexpected("Failed waiting for command: " + status.error());
  }
  // Joined before returning so the program's last lines reach the page before the caller's next event.
  out_relay.join();
  err_relay.join();
  if (status->success()) return {};
  return std::unexpected("Command exited with status " + platform::exit_status_text(*status));
}

}  // namespace zarn::runner
