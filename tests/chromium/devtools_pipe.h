#pragma once
// Headless Chromium driven over its DevTools protocol on a pipe (--remote-debugging-pipe: the
// browser reads commands from its descriptor 3 and writes replies and events to descriptor 4,
// each message JSON text ended by a NUL byte). No WebSocket and no driver program in between.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarn::test::chromium {

using nlohmann::json;
using namespace std::chrono_literals;

class DevToolsPipe {
 public:
  // Starts `program` with `args` (the pipe switch is added) and the standard error in `log`.
  DevToolsPipe(const std::string& program, const std::vector<std::string>& args, const std::string& log);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  bool running() const { return pid_ > 0; }

  // Sends a command and waits for its reply: the result, or the protocol's error as
  // {"error": {...}}; {"error": {"message": "timeout"}} when none came.
  json call(const std::string& method, const json& params = json::object(), const std::string& session = {},
            std::chrono::milliseconds timeout = 60s);
  // Sends a command and does not wait (for use inside an event handler).
  void send(const std::string& method, const json& params, const std::string& session = {});

  // Called on the reader thread for every event, in arrival order.
  void on_event(std::function<void(const json& event)> handler);

  // Asks the browser to close and waits for it; kills it when it does not go.
  void close();

 private:
  int next_id();
  bool write_message(int id, const std::string& method, const json& params, const std::string& session);
  void read_loop();

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::mutex mutex_;
  std::condition_variable replied_;
  std::map<int, json> replies_;
  std::function<void(const json&)> handler_;
  int last_id_ = 0;
  std::mutex write_mutex_;
  std::thread reader_;
};

}  // namespace zarn::test::chromium
