// Bringing the running launcher's window forward when the user starts it again. The request
// travels over a socket of our own beside the data folder's lock, not the desktop session bus:
// without a bus, GLib would fork our many-threaded process to start one, and a start must never
// wait on that. Only the launcher that holds the lock listens there.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "shell/gtk/gtk_shell.h"

namespace zarn::shell {

namespace {

using namespace std::chrono_literals;

// How long a start waits for the running launcher to answer once it has reached it, and how long
// for a launcher that holds the lock but has not begun to listen yet (it is still starting).
constexpr auto answer_limit = 3s;
constexpr auto starting_limit = 20s;
constexpr char show_request = 's';
constexpr char shown_answer = 'k';

// The socket sits in the data folder, whose own permissions guard it. Its full path may be too
// long for a socket address; the folder is reached through a descriptor of ours instead.
struct SocketPath {
  int dir_fd = -1;
  sockaddr_un address{};
  socklen_t length = 0;
  ~SocketPath() {
    if (dir_fd >= 0) ::close(dir_fd);
  }
};

bool make_socket_path(SocketPath& path) {
  auto config = make_app_config();
  if (!config) return false;
  auto data_dir = app_data_dir_for(*config);
  if (!data_dir) return false;
  path.dir_fd = ::open(data_dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (path.dir_fd < 0) return false;
  path.address.sun_family = AF_UNIX;
  const int n = std::snprintf(path.address.sun_path, sizeof path.address.sun_path, "/proc/self/fd/%d/.launcher_show",
                              path.dir_fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path.address.sun_path) return false;
  path.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(n) + 1);
  return true;
}

gboolean on_show_request(gint listener, GIOCondition, gpointer data) {
  auto& app = *static_cast<App*>(data);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (peer < 0) return G_SOURCE_CONTINUE;
  char request = 0;
  // The asking start writes its one byte before it waits; a peer that sent nothing asked nothing.
  pollfd ready{.fd = peer, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, 200) == 1 && ::read(peer, &request, 1) == 1 && request == show_request) {
    if (GtkWindow* window = main_gtk_window(app)) gtk_window_present(window);
    (void)::send(peer, &shown_answer, 1, MSG_NOSIGNAL);
  }
  ::close(peer);
  return G_SOURCE_CONTINUE;
}

// Waits for `fd` to become readable until `deadline`.
bool readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

enum class Asked { answered, not_responding };

Asked ask_over_socket(SocketPath& path) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Asked::not_responding;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&path.address), path.length) == 0) {
      char answer = 0;
      const bool answered = ::send(fd, &show_request, 1, MSG_NOSIGNAL) == 1 &&
                            readable_before(fd, std::chrono::steady_clock::now() + answer_limit) &&
                            ::read(fd, &answer, 1) == 1 && answer == shown_answer;
      ::close(fd);
      return answered ? Asked::answered : Asked::not_responding;
    }
    ::close(fd);
    // No socket yet, or one left by a launcher that has ended: the holder of the lock is still
    // starting and will listen soon.
    if (std::chrono::steady_clock::now() - started > starting_limit) return Asked::not_responding;
    std::this_thread::sleep_for(100ms);
  }
}

void tell_user_not_responding() {
  const auto config = make_app_config();
  const std::string name = config ? config->product_name : std::string("Brevix Studio");
  const std::string text = name + " is already running but not responding.";
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE,
                                             "%s", text.c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "Close its window, or end it, and start %s again.", name.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), name.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

void answer_show_requests(App& app, const std::string&) {
  if (app.show_source) return;
  SocketPath path;
  if (!make_socket_path(path)) return;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return;
  // We hold the lock, so a socket found here was left by a launcher that has ended.
  (void)::unlink(path.address.sun_path);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&path.address), path.length) != 0 ||
      ::listen(listener, 8) != 0) {
    ::close(listener);
    return;
  }
  app.show_listener = listener;
  app.show_source = g_unix_fd_add(listener, G_IO_IN, on_show_request, &app);
}

bool ask_running_launcher_to_show(const std::string&) {
  SocketPath path;
  if (make_socket_path(path) && ask_over_socket(path) == Asked::answered) return true;
  tell_user_not_responding();
  return false;
}

}  // namespace zarn::shell
