#pragma once
#include "shell/app.h"

namespace zarn::sequences {

// One boot attempt, from the first step to its single ready or failure boot event.
void run_boot(shell::AppHandle app);

}  // namespace zarn::sequences
