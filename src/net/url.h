// URL pieces: query escaping and resolving references against a base.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte becomes %XX (upper-case hex).
std::string queryEscape(std::string_view s);
// The reverse; nullopt on a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);
// %XX escapes of a URL path ("+" stays); nullopt on a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s);

// Path-segment escaping: like queryEscape but a blank becomes %20.
std::string pathEscape(std::string_view s);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  int port = 0;        // 0: scheme default
  std::string path;    // with leading "/", may be empty
  std::string query;   // without "?"
};
std::optional<UrlParts> parseUrl(std::string_view url);

// "scheme://host[:port]" of an absolute URL, as written; empty when not absolute.
std::string originOf(std::string_view url);

// Resolves a reference found in a document at `base` (absolute URL) the way a
// browser would: absolute URLs stay, "//host/x" takes the base's scheme,
// "/x" takes the base's origin, anything else is relative to the base's path.
std::string resolveUrl(std::string_view base, std::string_view ref);

}  // namespace net
