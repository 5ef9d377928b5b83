#pragma once
// Readiness of a started backend: it is ready once its port accepts a connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "backend/child.h"

namespace zarn::backend {

inline constexpr std::chrono::seconds boot_ready_timeout{45};
inline constexpr std::chrono::seconds restart_ready_timeout{25};

inline constexpr const char* ready_timeout_text = "Timed out waiting for local backend server to start.";

std::expected<void, std::string> wait_for_backend(ChildSlot& slot, std::uint16_t port,
                                                  std::chrono::seconds timeout);
// Stores `process` (killing one left from an earlier attempt), then waits for readiness.
std::expected<void, std::string> adopt_and_wait(ChildSlot& slot, std::uint16_t port, platform::Process process,
                                                std::chrono::seconds timeout = boot_ready_timeout);

}  // namespace zarn::backend
