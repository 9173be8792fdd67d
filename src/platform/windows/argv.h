// Command lines for CreateProcessW. A child splits its command line back into
// arguments by the C runtime's rules (the ones CommandLineToArgvW follows), so
// each argument is quoted such that it comes back as one, unchanged.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::windows_detail {

// One argument (not the first) as the child's runtime reads it back: bare when
// it has no blank, tab, line break or quote and is not empty; otherwise in
// quotes, with backslashes doubled where they precede a quote or the closing one.
std::wstring quoteArg(std::wstring_view arg);

// The whole command line: the program in quotes (the first argument is read
// up to the closing quote, backslashes and all), then each argument quoted.
// Fails on text that is not valid UTF-8, on NUL characters, on a program name
// with a quote in it, and on a line longer than the system accepts.
base::Result<std::wstring> commandLine(const std::filesystem::path& program, std::span<const std::string> args);

// A command line split into its arguments by the same rules (the first one
// up to its closing quote or the first blank; the others by the backslash
// and quote rules). The program does this itself rather than through the
// shell's splitter, whose library would otherwise load at every start.
std::vector<std::wstring> splitCommandLine(std::wstring_view line);

}  // namespace platform::windows_detail
