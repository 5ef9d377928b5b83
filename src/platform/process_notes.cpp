#include <memory>
#include <mutex>

#include "platform/process.h"

namespace zarn::platform {

namespace {

std::mutex notes_mutex;
std::shared_ptr<const std::function<void(std::string_view)>> notes_sink;

}  // namespace

std::string program_not_found_text(std::string_view program) {
  return "program not found: " + std::string(program);
}

void set_process_notes(std::function<void(std::string_view)> sink) {
  auto shared =
      sink ? std::make_shared<const std::function<void(std::string_view)>>(std::move(sink)) : nullptr;
  std::lock_guard lock(notes_mutex);
  notes_sink = std::move(shared);
}

void process_note(std::string_view text) {
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
  {
    std::lock_guard lock(notes_mutex);
    sink = notes_sink;
  }
  // Outside the lock: a sink that waits for a slow log must not hold up another thread's note.
  if (sink) (*sink)(text);
}

}  // namespace zarn::platform
