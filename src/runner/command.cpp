#include "runner/command.h"

#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "shell/boot_event.h"

namespace zarn::runner {

namespace {

using LineSink = std::function<void(std::string_view)>;

void relay_line(std::string_view raw, const shell::AppHandle& app, const LineSink& also) {
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  // A line that is not UTF-8 is still relayed (with U+FFFD for the bad bytes): stopping here would
  // lose every later line and leave the child writing into a closed pipe.
  std::string text = platform::is_valid_utf8(raw) ? std::string(raw) : platform::replace_invalid_utf8(raw);
  const std::string_view trimmed = platform::trim_unicode_space(text);
  if (trimmed.empty()) return;
  shell::emit_log(app, trimmed);
  if (also) also(trimmed);
}

// A piece of a line cut at `limit` bytes, moved back to the start of a UTF-8 sequence so that no
// character is split between two log lines.
std::size_t piece_length(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut > 0 ? cut : limit;
}

void relay_stream(platform::ReadPipe& stream, const shell::AppHandle& app, const LineSink& also) {
  char buf[8192];
  // Holds only the unfinished line, never more than one piece: neither memory nor the time spent
  // per byte grows with the length of a line.
  std::string pending;
  for (;;) {
    auto n = platform::read_pipe(stream, buf, sizeof buf);
    // A failed read ends the relay there: the line it broke off is not sent.
    if (!n) return;
    if (*n == 0) break;
    std::string_view fresh(buf, *n);
    for (std::size_t nl; (nl = fresh.find('\n')) != std::string_view::npos; fresh.remove_prefix(nl + 1)) {
      if (pending.empty()) {
        relay_line(fresh.substr(0, nl + 1), app, also);
      } else {
        pending.append(fresh.substr(0, nl + 1));
        relay_line(pending, app, also);
        pending.clear();
      }
    }
    pending.append(fresh);
    while (pending.size() >= max_log_line) {
      const std::size_t cut = piece_length(pending, max_log_line);
      relay_line(std::string_view(pending).substr(0, cut), app, also);
      pending.erase(0, cut);
    }
  }
  if (!pending.empty()) relay_line(pending, app, also);
}

}  // namespace

void relay_lines(platform::ReadPipe stream, shell::AppHandle app) { relay_lines(std::move(stream), std::move(app), {}); }

void relay_lines(platform::ReadPipe stream, shell::AppHandle app, std::function<void(std::string_view)> also) {
  if (!stream) return;
  try {
    relay_stream(stream, app, also);
  } catch (...) {
    // Out of memory or a failed event: stop relaying this stream rather than the launcher. The
    // pipe closes with `stream`, so the child meets a closed pipe, not a full one.
  }
}

std::expected<void, std::string> run_command(const shell::AppHandle& app, platform::Command& command) {
  command.no_window = true;
  command.std_out = platform::Stdio::pipe;
  command.std_err = platform::Stdio::pipe;
  auto child = platform::spawn_process(command);
  if (!child) return std::unexpected("Failed to start command: " + child.error());

  std::thread out_relay, err_relay;
  try {
    const auto relay = [app](platform::ReadPipe stream) { relay_lines(std::move(stream), app); };
    out_relay = std::thread(relay, std::move(child->out));
    err_relay = std::thread(relay, std::move(child->err));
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
