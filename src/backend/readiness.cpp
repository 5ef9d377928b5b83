#include "backend/readiness.h"

#include <string>
#include <thread>
#include <utility>

#include "backend/launch.h"
#include "platform/net.h"

namespace zarn::backend {

namespace {

constexpr auto connect_pause = std::chrono::milliseconds(180);
constexpr auto least_pause = std::chrono::milliseconds(10);

}  // namespace

std::expected<void, NotReady> wait_for_backend(ChildSlot& slot, std::uint16_t port,
                                               std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(NotReady{.kind = NotReadyKind::timed_out, .text = ready_timeout_text});
    const std::uint64_t mark = backend_output_mark();
    // Readiness is the connect alone: the backend must not see a request it did not expect.
    if (platform::connect_loopback(port)) return {};
    if (auto status = check_exited(slot))
      return std::unexpected(NotReady{.kind = NotReadyKind::exited,
                                      .text = "Backend server exited early (" +
                                              platform::exit_status_text(*status) + "). Check log above."});
    // The port is usually bound just before the backend says so; no need to sleep past that.
    pause_until_backend_output(mark, connect_pause, least_pause);
  }
}

std::expected<void, NotReady> adopt_and_wait(ChildSlot& slot, std::uint16_t port, platform::Process process,
                                             std::chrono::seconds timeout) {
  replace_process(slot, std::move(process));
  return wait_for_backend(slot, port, timeout);
}

}  // namespace zarn::backend
