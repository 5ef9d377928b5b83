#pragma once
// Readiness of a started backend and the rollback of an update that failed to start.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "backend/child.h"
#include "backend/launch.h"

namespace zarn::backend {

inline constexpr std::chrono::seconds boot_ready_timeout{45};
inline constexpr std::chrono::seconds restart_ready_timeout{25};

inline constexpr const char* ready_timeout_text = "Timed out waiting for local backend server to start.";

std::expected<void, std::string> wait_for_backend(ChildSlot& slot, std::uint16_t port,
                                                  std::chrono::seconds timeout);
// Stores `process` (killing one left from an earlier attempt), then waits for readiness.
std::expected<void, std::string> adopt_and_wait(ChildSlot& slot, std::uint16_t port, platform::Process process,
                                                std::chrono::seconds timeout = boot_ready_timeout);
// Stores `process` without killing anything (the slot is empty after a rollback), then waits.
std::expected<void, std::string> adopt_and_wait_after_rollback(ChildSlot& slot, std::uint16_t port,
                                                               platform::Process process,
                                                               std::chrono::seconds timeout = boot_ready_timeout);

enum class RecoveryCaller { boot, supervision };
// After a failed launch of an update: stop what is in the slot, roll back, select the root again
// and start that build on the same port. `launch.studio_root` is replaced by the new root.
std::expected<void, std::string> recover_previous_build(BackendLaunch& launch, const std::filesystem::path& packaged,
                                                        ChildSlot& slot, RecoveryCaller caller,
                                                        std::chrono::seconds timeout);


}  // namespace zarn::backend
