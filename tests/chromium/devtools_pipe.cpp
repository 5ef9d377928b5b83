#include "devtools_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zarn::test::chromium {

DevToolsPipe::DevToolsPipe(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log) {
  int commands[2], events[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(events, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // dup2 leaves the copies open across exec, the originals (O_CLOEXEC) close.
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
  posix_spawn_file_actions_adddup2(&actions, events[1], 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own group: the browser's helper processes go with it when the group is killed.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> full = args;
  full.push_back("--remote-debugging-pipe");
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(commands[0]);
  ::close(events[1]);
  to_browser_ = commands[1];
  from_browser_ = events[0];
  if (rc != 0) {
    pid_ = -1;
    ::close(to_browser_);
    ::close(from_browser_);
    to_browser_ = from_browser_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  reader_ = std::thread([this] { read_loop(); });
}

DevToolsPipe::~DevToolsPipe() { close(); }

int DevToolsPipe::next_id() {
  std::lock_guard lock(mutex_);
  return ++last_id_;
}

void DevToolsPipe::on_event(std::function<void(const json&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

bool DevToolsPipe::write_message(int id, const std::string& method, const json& params,
                                 const std::string& session) {
  json message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\0');
  std::lock_guard lock(write_mutex_);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(to_browser_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void DevToolsPipe::send(const std::string& method, const json& params, const std::string& session) {
  write_message(next_id(), method, params, session);
}

json DevToolsPipe::call(const std::string& method, const json& params, const std::string& session,
                        std::chrono::milliseconds timeout) {
  const int id = next_id();
  if (!write_message(id, method, params, session))
    return json{{"error", {{"message", "the browser's pipe is closed"}}}};
  std::unique_lock lock(mutex_);
  if (!replied_.wait_for(lock, timeout, [&] { return replies_.contains(id) || pid_ <= 0; }) ||
      !replies_.contains(id))
    return json{{"error", {{"message", "timeout waiting for " + method}}}};
  json reply = std::move(replies_[id]);
  replies_.erase(id);
  if (reply.contains("error")) return json{{"error", reply["error"]}};
  return reply.value("result", json::object());
}

void DevToolsPipe::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer.find('\0')) != std::string::npos;) {
      json message = json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (message.contains("id") && !message["id"].is_number_integer()) {
        std::fprintf(stderr, "devtools answer without a request: %s\n",
                     message.dump().substr(0, 500).c_str());
      } else if (message.contains("id")) {
        {
          std::lock_guard lock(mutex_);
          const int id = message["id"].get<int>();
          replies_[id] = std::move(message);
        }
        replied_.notify_all();
      } else if (message.contains("method")) {
        std::function<void(const json&)> handler;
        {
          std::lock_guard lock(mutex_);
          handler = handler_;
        }
        try {
          if (handler) handler(message);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "devtools event %s: %s\n", message.dump().substr(0, 500).c_str(), e.what());
        }
      }
    }
  }
  replied_.notify_all();
}

void DevToolsPipe::close() {
  if (pid_ <= 0) return;
  call("Browser.close", json::object(), {}, 10s);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  // Whatever of the browser is left (renderers, zygotes) shares its group.
  ::kill(-pid_, SIGKILL);
  if (!ended) waitpid(pid_, &status, 0);
  {
    std::lock_guard lock(mutex_);
    pid_ = -1;
  }
  ::close(to_browser_);
  if (reader_.joinable()) reader_.join();
  ::close(from_browser_);
  to_browser_ = from_browser_ = -1;
  replied_.notify_all();
}

}  // namespace zarn::test::chromium
