#include "provision/boot.h"

#include <chrono>
#include <thread>

#include "shell/boot_event.h"

namespace zarn::provision {

void run_boot(shell::AppHandle app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  shell::emit_failure(app, "boot sequence not built yet");
}

}  // namespace zarn::provision
