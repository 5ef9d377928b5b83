#pragma once
// An exclusive lock on a file, held until the process ends. The system drops it when the process
// ends however it ends (a crash, a kill), so a lock is never left behind by a dead holder; it needs
// no desktop session, only the file system.
#include <expected>
#include <filesystem>
#include <string>

namespace zarn::platform {

enum class LockOutcome {
  acquired,        // held by this process from now until it ends
  held_elsewhere,  // another process (or another lock of this one) holds it
};

// Opens `path`, creating it empty if missing (an existing file is neither truncated nor written;
// on Linux its modification time becomes the moment it was locked), and tries to lock it without
// waiting. Child processes do not inherit the lock. Errors: the file
// cannot be opened or locked, as an OS error text.
std::expected<LockOutcome, std::string> lock_for_process_life(const std::filesystem::path& path);

}  // namespace zarn::platform
