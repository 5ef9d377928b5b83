#pragma once
// One launcher per data folder on Linux: the data folder's lock decides which start runs; these
// let a later start reach the one that runs, over a socket of its own beside the lock, never the
// desktop session bus (without a bus, GLib would fork our many-threaded process to start one).
//
// The exchange: the asking start connects, writes one byte 's' and waits for one byte 'k', sent
// once the window has been brought forward.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform::posix {

// The socket's name in the data folder, and the name of its own that the running launcher takes
// when something else (a folder, a file, a link) sits at the first.
inline constexpr const char* show_socket_name = ".launcher_show";
inline constexpr const char* show_socket_fallback_name = ".launcher_show.alt";

struct ShowListener {
  int fd = -1;       // listening, non-blocking, close-on-exec
  std::string name;  // the name it listens at
  // What the log should say: a name that was taken, or could not be used, and why.
  std::vector<std::string> notes;
};

// For the launcher that holds the data folder's lock (a socket found at a name is one an ended
// launcher left, and is replaced). Error: why it listens nowhere, the notes included.
std::expected<ShowListener, std::string> listen_for_show_requests(const std::filesystem::path& data_dir);

// A request waiting on `listener`: the accepted peer, once it has sent its request (waiting a
// moment for the byte); nothing when there was none, or the peer asked nothing.
std::optional<int> accept_show_request(int listener);
// Tells the peer the window is shown, and closes it.
void answer_show_request(int peer);

enum class ShowAsked {
  answered,        // the window was brought forward
  not_responding,  // a launcher listens but did not answer within the limit, or its queue is full
  no_listener,     // nothing listens at either name
};

// One exchange with the launcher listening in `data_dir`, connect included, within `limit`.
ShowAsked ask_to_show(const std::filesystem::path& data_dir, std::chrono::milliseconds limit);

// How long ago the lock at `lock_path` was taken (lock_for_process_life marks the file when it
// takes it); nothing when that cannot be told.
std::optional<std::chrono::milliseconds> time_since_locked(const std::filesystem::path& lock_path);

}  // namespace zarn::platform::posix
