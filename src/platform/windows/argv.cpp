#include "platform/windows/argv.h"

#include "platform/windows/wide.h"

namespace platform::windows_detail {

std::wstring quoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++slashes, ++i;
    if (i == arg.size()) {
      // The closing quote follows: every backslash before it is doubled.
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

base::Result<std::wstring> commandLine(const std::filesystem::path& program, std::span<const std::string> args) {
  const std::wstring& prog = program.native();
  if (prog.empty()) return base::fail("没有可启动的程序", base::ErrKind::NotFound);
  // The first argument ends at the next quote, so a quote cannot be said in it.
  if (prog.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring::npos)
    return base::fail("程序路径含有不允许的字符", base::ErrKind::Decode);
  std::wstring line = L"\"" + prog + L"\"";
  for (const auto& a : args) {
    auto w = toWide(a);
    if (!w) return base::fail("启动参数不是有效的 UTF-8 文本", base::ErrKind::Decode);
    if (w->find(L'\0') != std::wstring::npos) return base::fail("启动参数含有空字符", base::ErrKind::Decode);
    line += L' ';
    line += quoteArg(*w);
  }
  // CreateProcessW takes at most 32,767 characters including the final NUL.
  if (line.size() >= 32767) return base::fail("命令行太长", base::ErrKind::TooLarge);
  return line;
}

std::vector<std::wstring> splitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> out;
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  std::size_t i = 0;
  // The program: up to the closing quote, or to the first blank; backslashes
  // mean nothing there.
  std::wstring first;
  if (i < line.size() && line[i] == L'"') {
    for (++i; i < line.size() && line[i] != L'"'; ++i) first += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !blank(line[i]); ++i) first += line[i];
  }
  out.push_back(std::move(first));

  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    // Quotes seen in this argument so far, modulo 3: an odd count means
    // inside quotes; a quote that makes three in a row is a literal one and
    // ends the quoted part, as the system's splitter has it since 2008.
    int quotes = 0;
    while (i < line.size() && (quotes % 2 == 1 || !blank(line[i]))) {
      if (line[i] == L'\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == L'\\') ++run, ++i;
        if (i < line.size() && line[i] == L'"') {
          arg.append(run / 2, L'\\');
          if (run % 2 == 1) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(run, L'\\');
        }
        continue;
      }
      if (line[i] == L'"') {
        ++quotes;
        ++i;
        while (i < line.size() && line[i] == L'"') {
          if (++quotes == 3) {
            arg += L'"';
            quotes = 0;
          }
          ++i;
        }
        if (quotes == 2) quotes = 0;
        continue;
      }
      arg += line[i++];
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace platform::windows_detail
