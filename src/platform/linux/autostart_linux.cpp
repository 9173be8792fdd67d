// Autostart as an XDG autostart entry. The command text is stored in the
// entry's Exec key, with the quoting and escaping rules of desktop entries, and
// read back into the same text.
#include <fmt/format.h>

#include "platform/files.h"
#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/sys.h"

namespace platform {

namespace {

fs::path entryPath() {
  auto cfg = knownDir(Known::UserConfig);
  if (cfg.empty() || names().autostartFile.empty()) return {};
  return cfg / "autostart" / base::u8path(names().autostartFile + ".desktop");
}

// Exec value from a command line. A double-quoted part keeps its quotes; inside
// them `"`, `` ` ``, `$` and `\` get a backslash. Then the string-level escapes
// of the file format are applied and `%` is doubled (it starts field codes).
std::string execFromCommand(std::string_view cmd) {
  std::string quoted;
  bool inQuote = false;
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    char c = cmd[i];
    if (c == '"') {
      inQuote = !inQuote;
      quoted.push_back(c);
    } else if (inQuote && (c == '`' || c == '$' || c == '\\')) {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else {
      quoted.push_back(c);
    }
  }
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string commandFromExec(std::string_view exec) {
  std::string s;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '\\' && i + 1 < exec.size()) {
      char n = exec[++i];
      switch (n) {
        case 's': s.push_back(' '); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case '\\': s.push_back('\\'); break;
        default: s.push_back('\\'); s.push_back(n);
      }
    } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      s.push_back('%');
      ++i;
    } else {
      s.push_back(c);
    }
  }
  std::string out;
  bool inQuote = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      inQuote = !inQuote;
      out.push_back(c);
    } else if (inQuote && c == '\\' && i + 1 < s.size() &&
               (s[i + 1] == '"' || s[i + 1] == '`' || s[i + 1] == '$' || s[i + 1] == '\\')) {
      out.push_back(s[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> autostartGet(std::string_view /*name*/) {
  auto path = entryPath();
  if (path.empty()) return std::nullopt;
  auto text = platform::readFileCapped(path, 64 * 1024);
  if (!text) return std::nullopt;
  bool inEntry = false;
  for (const auto& raw : base::split(*text, '\n')) {
    std::string_view line = base::trimView(raw);
    if (line.starts_with("[")) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (inEntry && line.starts_with("Exec=")) return commandFromExec(line.substr(5));
  }
  return std::nullopt;
}

base::Status autostartSet(std::string_view name, std::string_view command) {
  auto path = entryPath();
  if (path.empty()) return base::fail("找不到用户配置目录（HOME 未设置）", base::ErrKind::Unavailable);
  if (auto d = platform::createDirs(path.parent_path()); !d) return d;
  std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "Hidden=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      execFromCommand(name), execFromCommand(command));
  return platform::writeFileAtomic(path, entry, fs::perms(0644));
}

void autostartRemove(std::string_view /*name*/) {
  auto path = entryPath();
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace platform
