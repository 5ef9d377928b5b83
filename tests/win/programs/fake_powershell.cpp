// Stands in for powershell.exe, which Wine does not have (its own stub does nothing and exits 0).
// It carries out exactly the command the launcher sends to expand an archive,
//   -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command
//   "[Set-Location -LiteralPath '<folder>' -ErrorAction Stop; ]
//    Expand-Archive -Force -LiteralPath '<zip>' -DestinationPath '<destination>'"
// reading the single-quoted strings by PowerShell's own rule (any of the five single-quote
// characters ends the string unless another one follows it), and refuses anything else. So a
// path the launcher failed to escape is seen here as a refused or wrong command, not run.
//
// The destination is found as Windows PowerShell 5.1's archive module finds it: relative to the
// current location, tested with `Test-Path -Path` and resolved with `Resolve-Path -Path`, both of
// which read `*`, `?` and `[...]` as wildcards; a destination they do not find is made with
// `New-Item`, which fails when the literal folder exists.
#include <zlib.h>

#include <algorithm>
#include <cwctype>

#include "fake_common.h"

using namespace zarn::fake;

namespace {

bool is_single_quote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// Reads a single-quoted string at `pos`; advances past its closing quote.
std::optional<std::wstring> quoted(const std::wstring& s, std::size_t& pos) {
  if (pos >= s.size() || !is_single_quote(s[pos])) return std::nullopt;
  std::wstring value;
  for (++pos; pos < s.size(); ++pos) {
    if (!is_single_quote(s[pos])) {
      value += s[pos];
      continue;
    }
    if (pos + 1 < s.size() && is_single_quote(s[pos + 1])) {
      value += s[pos];
      ++pos;
      continue;
    }
    ++pos;
    return value;
  }
  return std::nullopt;
}

// PowerShell's wildcard match, case-insensitive: `*`, `?`, `[abc]`, `[a-z]`, and ` escaping the
// next character.
bool wildcard_match(std::wstring_view pattern, std::wstring_view name) {
  if (pattern.empty()) return name.empty();
  const wchar_t p = pattern[0];
  if (p == L'*') {
    for (std::size_t skip = 0; skip <= name.size(); ++skip)
      if (wildcard_match(pattern.substr(1), name.substr(skip))) return true;
    return false;
  }
  if (name.empty()) return false;
  const wchar_t c = static_cast<wchar_t>(towlower(name[0]));
  if (p == L'?') return wildcard_match(pattern.substr(1), name.substr(1));
  if (p == L'[') {
    const std::size_t close = pattern.find(L']', 1);
    if (close == std::wstring_view::npos) return false;  // PowerShell: an invalid pattern
    const std::wstring_view set = pattern.substr(1, close - 1);
    bool hit = false;
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (i + 2 < set.size() && set[i + 1] == L'-') {
        hit = hit || (c >= towlower(set[i]) && c <= towlower(set[i + 2]));
        i += 2;
      } else {
        hit = hit || c == static_cast<wchar_t>(towlower(set[i]));
      }
    }
    return hit && wildcard_match(pattern.substr(close + 1), name.substr(1));
  }
  if (p == L'`' && pattern.size() > 1) {
    return c == static_cast<wchar_t>(towlower(pattern[1])) &&
           wildcard_match(pattern.substr(2), name.substr(1));
  }
  return c == static_cast<wchar_t>(towlower(p)) && wildcard_match(pattern.substr(1), name.substr(1));
}

bool has_wildcards(std::wstring_view s) { return s.find_first_of(L"*?[") != std::wstring_view::npos; }

bool is_dir(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// `Resolve-Path -Path`: the existing paths that `path` names, relative to `location`, each part
// read as a wildcard pattern when it has wildcard characters.
std::vector<std::wstring> resolve_path(const std::wstring& location, const std::wstring& path) {
  const bool absolute = path.size() > 1 && path[1] == L':';
  std::vector<std::wstring> found{absolute ? path.substr(0, 2) : location};
  std::size_t at = absolute ? 3 : 0;
  while (at <= path.size()) {
    std::size_t end = path.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == L".") continue;
    std::vector<std::wstring> next;
    for (const auto& base : found) {
      if (part == L"..") {
        next.push_back(base.substr(0, base.find_last_of(L'\\')));
      } else if (!has_wildcards(part)) {
        if (GetFileAttributesW((base + L"\\" + part).c_str()) != INVALID_FILE_ATTRIBUTES)
          next.push_back(base + L"\\" + part);
      } else {
        WIN32_FIND_DATAW entry;
        HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
          const std::wstring name = entry.cFileName;
          if (name != L"." && name != L".." && wildcard_match(part, name))
            next.push_back(base + L"\\" + name);
        } while (FindNextFileW(search, &entry));
        FindClose(search);
      }
    }
    found = std::move(next);
  }
  return found;
}

bool literal(const std::wstring& s, std::size_t& pos, std::wstring_view word) {
  if (s.compare(pos, word.size(), word) != 0) return false;
  pos += word.size();
  return true;
}

std::uint32_t u16(const std::string& d, std::size_t at) {
  return static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8;
}
std::uint32_t u32(const std::string& d, std::size_t at) { return u16(d, at) | u16(d, at + 2) << 16; }

int refuse(const std::string& why) {
  say_err("powershell (test stand-in): " + why + "\n");
  return 1;
}

// Expand-Archive: every entry below `dest`, folders created, existing files replaced.
int expand(const std::wstring& zip, const std::wstring& dest) {
  auto data = read_whole_file(zip);
  if (!data) return refuse("Expand-Archive: cannot read " + narrow(zip));
  const std::string& d = *data;
  std::size_t eocd = std::string::npos;
  for (std::size_t i = d.size() >= 22 ? d.size() - 22 : 0; i != std::string::npos && i + 22 <= d.size();
       --i) {
    if (u32(d, i) == 0x06054b50) {
      eocd = i;
      break;
    }
    if (i == 0) break;
  }
  if (eocd == std::string::npos) return refuse("Expand-Archive: not a zip archive: " + narrow(zip));
  const std::uint32_t entries = u16(d, eocd + 10);
  std::size_t at = u32(d, eocd + 16);
  for (std::uint32_t e = 0; e < entries; ++e) {
    if (at + 46 > d.size() || u32(d, at) != 0x02014b50) return refuse("Expand-Archive: damaged archive");
    const std::uint32_t method = u16(d, at + 10), packed = u32(d, at + 20), size = u32(d, at + 24);
    const std::uint32_t name_len = u16(d, at + 28), extra_len = u16(d, at + 30),
                        comment_len = u16(d, at + 32);
    const std::uint32_t local = u32(d, at + 42);
    std::wstring name = widen(d.substr(at + 46, name_len));
    at += 46 + name_len + extra_len + comment_len;
    for (auto& c : name)
      if (c == L'/') c = L'\\';
    if (name.starts_with(L"\\") || name.find(L':') != std::wstring::npos ||
        name.find(L"..") != std::wstring::npos)
      return refuse("Expand-Archive: entry outside the destination: " + narrow(name));
    const std::wstring target = dest + L"\\" + name;
    if (name.ends_with(L"\\")) {
      make_dirs(target.substr(0, target.size() - 1));
      continue;
    }
    make_dirs(target.substr(0, target.find_last_of(L'\\')));
    const std::size_t body = local + 30 + u16(d, local + 26) + u16(d, local + 28);
    std::string content;
    if (method == 0) {
      content = d.substr(body, size);
    } else if (method == 8) {
      content.resize(size);
      z_stream z{};
      inflateInit2(&z, -MAX_WBITS);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data() + body));
      z.avail_in = packed;
      z.next_out = reinterpret_cast<Bytef*>(content.data());
      z.avail_out = size;
      const int rc = inflate(&z, Z_FINISH);
      inflateEnd(&z);
      if (rc != Z_STREAM_END) return refuse("Expand-Archive: damaged entry " + narrow(name));
    } else {
      return refuse("Expand-Archive: unsupported compression");
    }
    if (!write_whole_file(target, content)) return refuse("Expand-Archive: cannot write " + narrow(target));
  }
  return 0;
}

}  // namespace

int main() {
  log_invocation(L"powershell");
  const auto a = args();
  const std::vector<std::wstring> expected_flags{L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy",
                                                 L"Bypass", L"-Command"};
  if (a.size() != expected_flags.size() + 1 ||
      !std::equal(expected_flags.begin(), expected_flags.end(), a.begin()))
    return refuse("refused: unexpected arguments");
  const std::wstring& script = a.back();
  std::size_t pos = 0;
  std::optional<std::wstring> location, zip, dest;
  if (literal(script, pos, L"Set-Location -LiteralPath ")) {
    if (!(location = quoted(script, pos)) || !literal(script, pos, L" -ErrorAction Stop; "))
      return refuse("refused: " + narrow(script));
    if (!is_dir(*location)) return refuse("Set-Location: Cannot find path '" + narrow(*location) + "'");
  } else {
    wchar_t cwd[32768];
    location = std::wstring(cwd, GetCurrentDirectoryW(32768, cwd));
  }
  if (!literal(script, pos, L"Expand-Archive -Force -LiteralPath ") || !(zip = quoted(script, pos)) ||
      !literal(script, pos, L" -DestinationPath ") || !(dest = quoted(script, pos)) || pos != script.size())
    return refuse("refused: " + narrow(script));

  // The archive module: Test-Path -Path ... -PathType Container, then Resolve-Path -Path, or else
  // New-Item -Path ... -ItemType Directory and Resolve-Path -LiteralPath.
  const auto matches = resolve_path(*location, *dest);
  std::wstring target;
  if (std::any_of(matches.begin(), matches.end(), is_dir)) {
    if (matches.size() > 1)
      return refuse("Expand-Archive: the path '" + narrow(*dest) + "' names several folders");
    target = matches.front();
  } else {
    const bool absolute = dest->size() > 1 && (*dest)[1] == L':';
    target = absolute ? *dest : *location + L"\\" + *dest;
    if (file_exists(target))
      return refuse("New-Item : An item with the specified name " + narrow(target) + " already exists.");
    if (!make_dirs(target)) return refuse("New-Item: cannot create " + narrow(target));
  }
  return expand(*zip, target);
}
