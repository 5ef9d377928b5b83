#pragma once
// The system's own folder picker: the common item dialog in folder mode.
#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zarn::shell {

// GUI thread, with COM initialised there (single-threaded apartment). The dialog is modal and runs
// a message loop of its own, so it is not shown from inside the caller (a web view's event
// handler must not run one): it opens at the thread's next turn of its message loop, and `done`
// then gets the folder the user picked, or nothing for Cancel. False, and `done` never runs, when
// a picker is open already or none can be started.
bool show_folder_picker(HWND owner, const std::string& title,
                        std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace zarn::shell
