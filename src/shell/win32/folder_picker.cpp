#include "shell/win32/folder_picker.h"

#include <shobjidl.h>

#include <memory>
#include <utility>

#include "platform/wide_win32.h"

namespace zarn::shell {

namespace {

struct Pending {
  HWND owner;
  std::wstring title;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

// GUI thread only.
Pending* pending = nullptr;
bool picker_open = false;

std::optional<std::filesystem::path> run_dialog(HWND owner, const std::wstring& title) {
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              reinterpret_cast<void**>(&dialog))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // Folders only, and only those with a file-system path (not a library, a phone or a zip).
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
  dialog->SetTitle(title.c_str());
  std::optional<std::filesystem::path> chosen;
  // Show fails with HRESULT_FROM_WIN32(ERROR_CANCELLED) when the user cancels.
  if (SUCCEEDED(dialog->Show(owner))) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item))) {
      wchar_t* path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        chosen = std::filesystem::path(path);
        CoTaskMemFree(path);
      }
      item->Release();
    }
  }
  dialog->Release();
  return chosen;
}

// A thread timer's callback runs from the thread's own message loop, outside whatever handler
// asked for the picker.
void CALLBACK open_picker(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  std::unique_ptr<Pending> request(std::exchange(pending, nullptr));
  if (!request) return;
  auto chosen = run_dialog(request->owner, request->title);
  picker_open = false;
  request->done(std::move(chosen));
}

}  // namespace

bool show_folder_picker(HWND owner, const std::string& title,
                        std::function<void(std::optional<std::filesystem::path>)> done) {
  if (picker_open || !owner) return false;
  auto request = std::make_unique<Pending>(Pending{owner, platform::win32::to_wide(title), std::move(done)});
  if (!SetTimer(nullptr, 0, 0, open_picker)) return false;
  pending = request.release();
  picker_open = true;
  return true;
}

}  // namespace zarn::shell
