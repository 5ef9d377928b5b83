#include "provision/powershell.h"

#include <array>

namespace zarn::provision {

std::string powershell_quoted(std::string_view text) {
  // UTF-8 forms of the typographic single quotes, which PowerShell's parser treats as ' is treated.
  static constexpr std::array<std::string_view, 4> typographic{"\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool doubled = false;
    for (std::string_view quote : typographic) {
      if (text.substr(i).starts_with(quote)) {
        out.append(quote).append(quote);
        i += quote.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) out += text[i++];
  }
  return out + "'";
}

std::vector<std::string> expand_archive_args(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination) {
  // -ExecutionPolicy Bypass: the expansion cmdlet lives in a script module, which the default
  // "Restricted" policy of a Windows client would refuse to load. -NonInteractive: a prompt with
  // no console would wait for ever.
  //
  // Windows PowerShell 5.1's module resolves -DestinationPath with Test-Path -Path and
  // Resolve-Path -Path, which read brackets as wildcards, and it has no literal form: a folder
  // such as "C:\Users\[x]" is then not found, or another folder matching the pattern is taken.
  // So the destination becomes the current location, entered literally, and is named as ".".
  // -ErrorAction Stop: a location that cannot be entered must end the command before anything is
  // expanded where the launcher happens to be.
  return {"-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-Command",
          "Set-Location -LiteralPath " + powershell_quoted(destination.string()) +
              " -ErrorAction Stop; Expand-Archive -Force -LiteralPath " +
              powershell_quoted(archive.string()) + " -DestinationPath '.'"};
}

}  // namespace zarn::provision
