#pragma once
#include <string>

#include "platform/process.h"

namespace zarn::test {

// Everything a child writes to `pipe` until it closes; a read error ends it early.
std::string read_all(platform::ReadPipe& pipe);

}  // namespace zarn::test
