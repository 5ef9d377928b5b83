// Holds a file or folder open for a while, as a virus scanner, the search indexer or a backup
// tool does with a file that has just been written:
//   hold_file <path> <milliseconds> [share-delete]
// Others may read and write the path meanwhile but, unless "share-delete" is given, not delete
// or rename it. With "share-delete" a delete succeeds but the name stays until the holder lets
// go, so the folder around it is not empty yet. Says "held" on stdout once it holds the path.
#include "fake_common.h"

using namespace zarn::fake;

int main() {
  const auto a = args();
  if (a.size() < 2) return 2;
  const bool share_delete = a.size() > 2 && a[2] == L"share-delete";
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0);
  // Backup semantics: a folder opens as well as a file.
  HANDLE held = CreateFileW(a[0].c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    say_out("cannot open: error " + std::to_string(GetLastError()) + "\n");
    return 1;
  }
  say_out("held\n");
  Sleep(static_cast<DWORD>(std::wcstoul(a[1].c_str(), nullptr, 10)));
  CloseHandle(held);
  return 0;
}
