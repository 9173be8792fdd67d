// URL pieces: query escaping and resolving references against a base.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte becomes %XX (upper-case hex).
std::string queryEscape(std::string_view s);
// One path segment: "/" "?" "%" blanks and every byte outside ASCII become
// %XX; letters, digits, "-_.~" and "$&+,;=:@" stay.
std::string pathSegmentEscape(std::string_view s);
// The reverse of queryEscape; nullopt on a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);
// %XX escapes of a URL path ("+" stays); nullopt on a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  int port = 0;        // 0: scheme default
  std::string path;    // with leading "/", may be empty
  std::string query;   // without "?"
};
std::optional<UrlParts> parseUrl(std::string_view url);

}  // namespace net
