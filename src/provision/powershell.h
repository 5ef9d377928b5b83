#pragma once
// The PowerShell commands the Windows launcher sends to expand its archives, kept apart from the
// process that runs them so that their quoting can be checked as plain text.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::provision {

// `text` as a single-quoted PowerShell string: every character PowerShell takes as a single quote
// (' and the typographic U+2018, U+2019, U+201A, U+201B) is doubled, so nothing in a path can end
// the string early; "$", backticks and brackets are literal inside it.
std::string powershell_quoted(std::string_view text);

// powershell's arguments to expand the zip `archive` into the existing folder `destination`,
// existing files replaced. Neither path is read as a wildcard pattern: the archive is named with
// -LiteralPath, and the destination is entered with Set-Location -LiteralPath and named as ".".
std::vector<std::string> expand_archive_args(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination);

}  // namespace zarn::provision
