#include "net/form.h"

#include "base/strings.h"
#include "net/url.h"

namespace net {

using base::ErrKind;

const std::string* Form::first(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::string Form::value(std::string_view name) const {
  const std::string* v = first(name);
  return v ? *v : std::string();
}

const std::string* HeaderParams::get(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

namespace {

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One line ending in LF (a CR before it is dropped). False at the end of text.
bool nextLine(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = text.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl + 1;
  return true;
}

// At `at` the text holds "--boundary". A delimiter line is that, then either
// "--" (the last one) or optional blanks and a line end. Sets `next` to the
// first byte after the line.
bool delimiterAt(std::string_view body, std::size_t at, std::size_t dashLen, std::size_t& next, bool& last) {
  std::size_t p = at + dashLen;
  last = false;
  if (body.substr(p, 2) == "--") {
    last = true;
    p += 2;
  }
  while (p < body.size() && isBlank(body[p])) ++p;
  if (p == body.size()) {
    next = p;
    return last;  // only the closing delimiter may end the body
  }
  if (body[p] == '\r') ++p;
  if (p < body.size() && body[p] == '\n') {
    next = p + 1;
    return true;
  }
  return false;
}

}  // namespace

bool parseHeaderParams(std::string_view text, HeaderParams& out) {
  out = HeaderParams{};
  std::size_t semi = text.find(';');
  out.type = base::toLowerAscii(base::trimView(text.substr(0, semi)));
  if (semi == std::string_view::npos) return !out.type.empty();
  std::size_t p = semi + 1;
  while (p < text.size()) {
    while (p < text.size() && (isBlank(text[p]) || text[p] == ';')) ++p;
    if (p >= text.size()) break;
    std::size_t k = p;
    while (p < text.size() && isTokenChar(text[p])) ++p;
    if (p == k || p >= text.size() || text[p] != '=') return false;
    std::string key = base::toLowerAscii(text.substr(k, p - k));
    ++p;
    std::string value;
    if (p < text.size() && text[p] == '"') {
      ++p;
      bool closed = false;
      while (p < text.size()) {
        char c = text[p++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && p < text.size()) c = text[p++];
        value.push_back(c);
      }
      if (!closed) return false;
    } else {
      std::size_t v = p;
      while (p < text.size() && isTokenChar(text[p])) ++p;
      if (p == v) return false;
      value.assign(text.substr(v, p - v));
    }
    while (p < text.size() && isBlank(text[p])) ++p;
    if (p < text.size() && text[p] != ';') return false;
    if (out.get(key)) return false;
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return !out.type.empty();
}

base::Result<Form> parseUrlEncoded(std::string_view text, const FormLimits& limits) {
  Form form;
  std::size_t p = 0;
  while (p <= text.size()) {
    std::size_t amp = text.find('&', p);
    std::string_view pair = text.substr(p, amp == std::string_view::npos ? std::string_view::npos : amp - p);
    p = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    FormField f;
    auto name = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    f.name = std::move(*name);
    f.value = std::move(*value);
    if (form.fields.size() >= limits.maxFields) return base::fail("表单字段太多", ErrKind::TooLarge);
    form.fields.push_back(std::move(f));
  }
  return form;
}

base::Result<Form> parseMultipart(std::string_view body, std::string_view boundary, const FormLimits& limits) {
  if (boundary.empty() || boundary.size() > 70) return base::fail("multipart 分隔符无效", ErrKind::Decode);
  std::string dash = "--" + std::string(boundary);

  // The first delimiter: at the start or at the start of a line (a preamble
  // before it is ignored).
  std::size_t pos = 0, next = 0;
  bool last = false;
  for (std::size_t from = 0;; from = pos + 1) {
    pos = body.find(dash, from);
    if (pos == std::string_view::npos) return base::fail("multipart 没有分隔符", ErrKind::Decode);
    if ((pos == 0 || body[pos - 1] == '\n') && delimiterAt(body, pos, dash.size(), next, last)) break;
  }

  Form form;
  while (!last) {
    // Part headers, up to an empty line.
    std::size_t p = next, headerStart = next;
    std::string disposition;
    std::string_view line;
    std::string* lastValue = nullptr;
    std::string contDisp;
    bool ended = false;
    while (nextLine(body, p, line)) {
      if (p - headerStart > limits.maxPartHeaderBytes) return base::fail("multipart 段头太长", ErrKind::TooLarge);
      if (line.empty()) {
        ended = true;
        break;
      }
      if (isBlank(line.front())) {  // folded continuation of the previous header
        if (!lastValue) return base::fail("multipart 段头格式错误", ErrKind::Decode);
        lastValue->push_back(' ');
        lastValue->append(base::trimView(line));
        continue;
      }
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return base::fail("multipart 段头格式错误", ErrKind::Decode);
      if (base::iequalsAscii(base::trimView(line.substr(0, colon)), "Content-Disposition")) {
        disposition = base::trim(line.substr(colon + 1));
        lastValue = &disposition;
      } else {
        contDisp.clear();
        lastValue = &contDisp;  // other headers are read but not used
      }
    }
    if (!ended) return base::fail("multipart 段头不完整", ErrKind::Decode);

    // Part content, up to the next delimiter line.
    std::size_t contentStart = p, search = p, delim = 0;
    while (true) {
      std::size_t f = body.find(dash, search);
      if (f == std::string_view::npos) return base::fail("multipart 缺少结束分隔符", ErrKind::Decode);
      if (f > contentStart && body[f - 1] == '\n' && delimiterAt(body, f, dash.size(), next, last)) {
        delim = f - 1;
        if (delim > contentStart && body[delim - 1] == '\r') --delim;
        break;
      }
      if (f == contentStart && delimiterAt(body, f, dash.size(), next, last)) {
        // Only possible for an empty part that lacks the line end before the
        // delimiter: not valid.
        return base::fail("multipart 格式错误", ErrKind::Decode);
      }
      search = f + 1;
    }

    HeaderParams cd;
    if (!disposition.empty() && parseHeaderParams(disposition, cd) && cd.type == "form-data") {
      const std::string* name = cd.get("name");
      const std::string* file = cd.get("filename");
      if (name && !name->empty() && (!file || file->empty())) {
        if (form.fields.size() >= limits.maxFields) return base::fail("表单字段太多", ErrKind::TooLarge);
        form.fields.push_back({*name, std::string(body.substr(contentStart, delim - contentStart))});
      }
    }
  }
  return form;
}

base::Result<Form> parseBodyForm(std::string_view method, std::string_view contentType, std::string_view body,
                               const FormLimits& limits) {
  if (method != "POST" && method != "PUT" && method != "PATCH") return Form{};
  HeaderParams ct;
  if (contentType.empty() || !parseHeaderParams(contentType, ct)) return Form{};
  if (ct.type == "application/x-www-form-urlencoded") return parseUrlEncoded(body, limits);
  if (ct.type == "multipart/form-data") {
    const std::string* boundary = ct.get("boundary");
    if (!boundary) return base::fail("multipart 缺少分隔符", ErrKind::Decode);
    return parseMultipart(body, *boundary, limits);
  }
  return Form{};
}

}  // namespace net
