// Windows backend: platform::HttpClient on WinHTTP.
//
// The session is asynchronous: the calling thread starts each step (send the
// head, write a piece of the body, receive the reply's head, read a piece)
// and waits for its completion callback, its deadline or the stop token.
// Only the calling thread drives the request. Everything WinHTTP writes to or
// reads from lives in the request's own state, which stays alive until
// WinHTTP's last callback for the handle; so a request given up half-way is
// just closed, and nothing of the caller's is touched afterwards.

// winsock2.h before anything that brings windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/http_client.h"
#include "platform/sockets.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

using base::ErrKind;
using base::Error;
using windows_detail::Handle;
using windows_detail::toUtf8;
using windows_detail::toWide;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxReplyHeaders = 200;

// ---------------------------------------------------------------------------
// Texts

// WinHTTP's own codes live in winhttp.dll's message table, not the system's.
std::string httpErrorText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    std::string text = windows_detail::messageText(code, ::GetModuleHandleW(L"winhttp.dll"));
    if (!text.empty()) return text;
    // Systems without the message table (Wine among them) still get a reason.
    static constexpr std::pair<DWORD, const char*> kTexts[] = {
        {ERROR_WINHTTP_TIMEOUT, "操作超时"},
        {ERROR_WINHTTP_INTERNAL_ERROR, "HTTP 组件内部错误"},
        {ERROR_WINHTTP_INVALID_URL, "网址无效"},
        {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "不支持的网址协议"},
        {ERROR_WINHTTP_NAME_NOT_RESOLVED, "无法解析服务器名称"},
        {ERROR_WINHTTP_OPERATION_CANCELLED, "操作已取消"},
        {ERROR_WINHTTP_CANNOT_CONNECT, "无法连接到服务器"},
        {ERROR_WINHTTP_CONNECTION_ERROR, "与服务器的连接被重置或意外中断"},
        {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "服务器的响应无效"},
        {ERROR_WINHTTP_REDIRECT_FAILED, "重定向失败"},
        {ERROR_WINHTTP_SECURE_FAILURE, "安全连接失败（证书无效或 TLS 握手出错）"},
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "服务器证书已过期或尚未生效"},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "服务器证书与主机名不符"},
        {ERROR_WINHTTP_SECURE_INVALID_CA, "服务器证书的颁发机构不受信任"},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "安全通道出错"},
        {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "服务器要求客户端证书"},
        {ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, "响应头太多"},
        {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "响应头太长"},
    };
    for (const auto& [c, t] : kTexts)
      if (c == code) return t;
  }
  return windows_detail::errorText(code);
}

// Text already checked to be ASCII (methods, header names, encoded paths).
std::wstring bytesToWide(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  for (unsigned char c : s) w.push_back(static_cast<wchar_t>(c));
  return w;
}

std::optional<std::string> envValue(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  while (true) {
    DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;  // unset or empty
    if (n < buf.size()) return toUtf8(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::optional<std::string> envFirst(std::initializer_list<const wchar_t*> names) {
  for (const wchar_t* n : names)
    if (auto v = envValue(n); v && !v->empty()) return v;
  return std::nullopt;
}

template <class T>
std::optional<T> parseNum(std::string_view s, int radix = 10) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, radix);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// URLs

struct Target {
  bool https = false;
  std::wstring host;     // as WinHttpConnect takes it
  std::string hostText;  // UTF-8, without brackets
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query, ASCII
};

const char* kBadUrl = "网址无效";

base::Result<Target> parseUrl(const std::string& url) {
  // Spaces and control characters never reach the request line.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return base::fail(fmt::format("{}：含空白或控制字符", kBadUrl));
  auto wide = toWide(url);
  if (!wide) return base::fail(fmt::format("{}：不是 UTF-8 文本", kBadUrl));
  if (wide->size() > 0x7FFFFFFF) return base::fail(kBadUrl);

  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &uc)) {
    DWORD err = ::GetLastError();
    return base::fail(fmt::format("{}：{}", kBadUrl, httpErrorText(err)), ErrKind::Generic, 0, static_cast<int>(err));
  }
  Target t;
  if (uc.nScheme == INTERNET_SCHEME_HTTPS)
    t.https = true;
  else if (uc.nScheme != INTERNET_SCHEME_HTTP)
    return base::fail(fmt::format("{}：只支持 http 和 https", kBadUrl));
  if (!uc.lpszHostName || uc.dwHostNameLength == 0) return base::fail(fmt::format("{}：缺少主机名", kBadUrl));
  t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  t.hostText = toUtf8(t.host);
  if (t.hostText.size() >= 2 && t.hostText.front() == '[' && t.hostText.back() == ']')
    t.hostText = t.hostText.substr(1, t.hostText.size() - 2);
  t.port = uc.nPort;

  // The path and query are taken from the text itself, without the fragment:
  // bytes outside ASCII are percent-encoded, the rest goes as written.
  std::string_view rest(url);
  rest.remove_prefix(rest.find("://") + 3);
  auto pathAt = rest.find_first_of("/?#");
  rest = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string object = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  std::string encoded;
  for (unsigned char c : object) {
    if (c >= 0x80)
      encoded += fmt::format("%{:02X}", c);
    else
      encoded.push_back(static_cast<char>(c));
  }
  t.object = bytesToWide(encoded);
  return t;
}

// ---------------------------------------------------------------------------
// Proxy from the environment, read the way libcurl reads it.

struct ProxyChoice {
  std::wstring server;  // "host:port"
  std::string host;     // without brackets
  std::uint16_t port = 0;
  std::string user, password;  // UTF-8, decoded
};

bool parseIpv4(std::string_view s, std::uint32_t& out) {
  in_addr a{};
  std::string z(s);
  if (::inet_pton(AF_INET, z.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}
bool parseIpv6(std::string_view s, in6_addr& out) {
  std::string z(s);
  return ::inet_pton(AF_INET6, z.c_str(), &out) == 1;
}

// One NO_PROXY entry against the host: "*", a domain (with or without a
// leading dot) that the host equals or ends in, or an address with an
// optional prefix length.
bool noProxyEntryMatches(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  if (entry.size() >= 2 && entry.front() == '[') {
    auto close = entry.find(']');
    if (close != std::string_view::npos) entry = entry.substr(1, close - 1);
  }
  std::string_view bits;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    bits = entry.substr(slash + 1);
    entry = entry.substr(0, slash);
  }
  std::uint32_t e4 = 0, h4 = 0;
  if (parseIpv4(entry, e4)) {
    if (!parseIpv4(host, h4)) return false;
    int prefix = 32;
    if (!bits.empty()) {
      auto n = parseNum<int>(bits);
      if (!n || *n < 0 || *n > 32) return false;
      prefix = *n;
    }
    std::uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
    return (e4 & mask) == (h4 & mask);
  }
  in6_addr e6{}, h6{};
  if (parseIpv6(entry, e6)) {
    if (!parseIpv6(host, h6)) return false;
    int prefix = 128;
    if (!bits.empty()) {
      auto n = parseNum<int>(bits);
      if (!n || *n < 0 || *n > 128) return false;
      prefix = *n;
    }
    for (int i = 0; i < 16 && prefix > 0; ++i, prefix -= 8) {
      unsigned mask = prefix >= 8 ? 0xFFu : (0xFF00u >> prefix) & 0xFFu;
      if ((e6.s6_addr[i] & mask) != (h6.s6_addr[i] & mask)) return false;
    }
    return true;
  }
  // An address is matched only by an address, never as a name's tail.
  if (!bits.empty() || parseIpv4(host, h4) || parseIpv6(host, h6)) return false;
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (entry.empty()) return false;
  if (base::iequalsAscii(host, entry)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         base::iequalsAscii(host.substr(host.size() - entry.size()), entry);
}

bool bypassesProxy(std::string_view noProxy, std::string_view host) {
  std::string list(noProxy);
  for (char& c : list)
    if (c == ' ' || c == '\t') c = ',';
  for (const auto& part : base::split(list, ','))
    if (auto e = base::trimView(part); !e.empty() && noProxyEntryMatches(e, host)) return true;
  return false;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto v = parseNum<unsigned>(s.substr(i + 1, 2), 16);
      if (v) {
        out.push_back(static_cast<char>(*v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// nullopt: go direct.
base::Result<std::optional<ProxyChoice>> proxyFor(const Target& t) {
  auto proxy = t.https ? envFirst({L"https_proxy", L"HTTPS_PROXY", L"all_proxy", L"ALL_PROXY"})
                       : envFirst({L"http_proxy", L"HTTP_PROXY", L"all_proxy", L"ALL_PROXY"});
  if (!proxy) return std::nullopt;
  if (auto np = envFirst({L"no_proxy", L"NO_PROXY"}); np && bypassesProxy(*np, t.hostText)) return std::nullopt;

  std::string_view p = base::trimView(*proxy);
  if (auto scheme = p.find("://"); scheme != std::string_view::npos) {
    if (!base::iequalsAscii(p.substr(0, scheme), "http"))
      return base::fail(
          fmt::format("代理 {} 的协议不受支持（只支持 http 代理）", base::escapeForLog(p.substr(0, scheme))),
          ErrKind::Transport);
    p.remove_prefix(scheme + 3);
  }
  p = p.substr(0, p.find_first_of("/?#"));
  ProxyChoice c;
  if (auto at = p.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = p.substr(0, at);
    p.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    c.user = percentDecode(userinfo.substr(0, colon));
    c.password = colon == std::string_view::npos ? std::string() : percentDecode(userinfo.substr(colon + 1));
    if (!toWide(c.user) || !toWide(c.password))
      return base::fail("代理地址中的用户名或密码不是 UTF-8 文本", ErrKind::Transport);
  }
  std::string_view hostPart = p, portPart;
  if (!p.empty() && p.front() == '[') {
    auto close = p.find(']');
    if (close == std::string_view::npos) return base::fail("代理地址无效", ErrKind::Transport);
    hostPart = p.substr(0, close + 1);
    if (close + 1 < p.size() && p[close + 1] == ':') portPart = p.substr(close + 2);
  } else if (auto colon = p.rfind(':'); colon != std::string_view::npos) {
    hostPart = p.substr(0, colon);
    portPart = p.substr(colon + 1);
  }
  if (hostPart.empty()) return base::fail("代理地址无效", ErrKind::Transport);
  c.port = 1080;  // libcurl's default proxy port
  if (!portPart.empty()) {
    auto n = parseNum<int>(portPart);
    if (!n || *n < 1 || *n > 65535) return base::fail("代理地址的端口无效", ErrKind::Transport);
    c.port = static_cast<std::uint16_t>(*n);
  }
  auto server = toWide(fmt::format("{}:{}", hostPart, c.port));
  if (!server) return base::fail("代理地址不是 UTF-8 文本", ErrKind::Transport);
  c.server = *server;
  c.host = std::string(hostPart);
  if (c.host.size() >= 2 && c.host.front() == '[') c.host = c.host.substr(1, c.host.size() - 2);
  return c;
}

// ---------------------------------------------------------------------------
// A refused connection

bool winsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// WinHTTP reports every failed connection set-up as ERROR_WINHTTP_CANNOT_CONNECT
// and keeps the socket's error to itself. A refusal is told apart the only way
// left: one more connection attempt to the same endpoint, judged by its error
// code.
bool connectRefused(const std::string& host, std::uint16_t port, std::chrono::milliseconds budget) {
  if (!winsockReady() || budget <= std::chrono::milliseconds(0)) return false;
  auto whost = toWide(host);
  if (!whost) return false;
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  std::wstring service = std::to_wstring(port);
  if (::GetAddrInfoW(whost->c_str(), service.c_str(), &hints, &found) != 0 || !found) return false;
  bool refused = false;
  SOCKET s = ::WSASocketW(found->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    s = ::WSASocketW(found->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);  // before Windows 7 SP1
  if (s != INVALID_SOCKET) {
    prepareProbe(static_cast<std::uintptr_t>(s));
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
      int err = ::WSAGetLastError();
      if (err == WSAECONNREFUSED) {
        refused = true;
      } else if (err == WSAEWOULDBLOCK) {
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        fd_set done = failed;
        timeval tv{static_cast<long>(budget.count() / 1000), static_cast<long>((budget.count() % 1000) * 1000)};
        if (::select(0, nullptr, &done, &failed, &tv) > 0 && FD_ISSET(s, &failed)) {
          int soErr = 0;
          int len = sizeof soErr;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
          refused = soErr == WSAECONNREFUSED;
        }
      }
    }
    ::closesocket(s);
  }
  ::FreeAddrInfoW(found);
  return refused;
}

// ---------------------------------------------------------------------------
// One request in flight

// What the callback reports. Guarded by `mu`.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;  // the request started going out: connection and TLS are set up
  bool sent = false;
  bool wrote = false;
  DWORD written = 0;
  bool headers = false;
  bool availableKnown = false;
  DWORD available = 0;
  bool readDone = false;
  DWORD readBytes = 0;
  bool failed = false;
  DWORD error = 0;
  bool stop = false;
  // The body goes out and the reply comes in through this buffer, which
  // lives as long as WinHTTP may use it: the caller's memory is never handed
  // to WinHTTP, so an abandoned request cannot touch it later.
  std::vector<char> buf = std::vector<char>(kChunk);
};

// WinHTTP's context value for the request: a reference that keeps the Call
// alive until the last callback, which drops it.
using Anchor = std::shared_ptr<Call>;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (!context) return;
  auto* anchor = reinterpret_cast<Anchor*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete anchor;  // the last callback for the handle
    return;
  }
  Call& c = **anchor;
  std::lock_guard lk(c.mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      c.connected = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      c.connected = true;
      c.sent = true;
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      c.wrote = true;
      c.written = info ? *static_cast<const DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      c.headers = true;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      c.availableKnown = true;
      c.available = info ? *static_cast<const DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      c.readDone = true;
      c.readBytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      c.failed = true;
      c.error = info ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  c.cv.notify_all();
}

class Internet {
 public:
  Internet() = default;
  explicit Internet(HINTERNET h) : h_(h) {}
  Internet(Internet&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Internet& operator=(Internet&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Internet() { reset(); }
  HINTERNET get() const { return h_; }
  HINTERNET release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_) ::WinHttpCloseHandle(std::exchange(h_, nullptr));
  }

 private:
  HINTERNET h_ = nullptr;
};

// Receives the reply as it comes.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called once with the final reply's head. False: the body is not wanted
  // (the exchange ends here, successfully).
  virtual base::Result<bool> head(int status, const std::vector<Header>& headers) = 0;
  virtual base::Status data(const char* p, std::size_t n) = 0;
};

struct Outcome {
  int status = 0;
  std::vector<Header> headers;
};

std::optional<std::uint64_t> contentLength(const std::vector<Header>& headers) {
  for (const auto& h : headers)
    if (base::iequalsAscii(h.name, "Content-Length")) return parseNum<std::uint64_t>(base::trimView(h.value));
  return std::nullopt;
}

std::vector<Header> parseRawHeaders(std::wstring_view raw) {
  std::vector<Header> out;
  bool first = true;
  while (!raw.empty()) {
    auto eol = raw.find(L"\r\n");
    std::wstring_view line = raw.substr(0, eol);
    raw = eol == std::wstring_view::npos ? std::wstring_view() : raw.substr(eol + 2);
    if (first) {  // the status line
      first = false;
      continue;
    }
    auto colon = line.find(L':');
    if (colon == std::wstring_view::npos || out.size() >= kMaxReplyHeaders) continue;
    out.push_back({std::string(base::trimView(toUtf8(line.substr(0, colon)))),
                   std::string(base::trimView(toUtf8(line.substr(colon + 1))))});
  }
  return out;
}

// A WinHTTP session: its connections are pooled, and it is safe to use from
// many threads. The proxy belongs to the session (some WinHTTP versions
// ignore a proxy set on a single request), so each proxy gets its own.
struct Session {
  Internet h;
  DWORD openError = 0;
};

std::shared_ptr<Session> openSession(const std::wstring& proxy) {
  auto s = std::make_shared<Session>();
  s->h = Internet(proxy.empty() ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                                : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!s->h.get()) {
    s->openError = ::GetLastError();
    return s;
  }
  // TLS 1.2 and 1.3. Windows 7 leaves TLS 1.2 off in WinHTTP unless asked
  // for it; systems that do not know TLS 1.3 refuse its flag, so the request
  // is made again without it. The system's choice stays where neither is
  // accepted.
  DWORD modern = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(s->h.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &modern, sizeof modern)) {
    DWORD tls12 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    (void)::WinHttpSetOption(s->h.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &tls12, sizeof tls12);
  }
  return s;
}

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient() : direct_(openSession({})) {}

  Result<HttpResponse> send(const HttpRequest& req) override {
    struct Memory final : Sink {
      explicit Memory(const HttpRequest& r) : req(r) {}
      base::Result<bool> head(int, const std::vector<Header>& headers) override {
        // A HEAD reply announces the length of a body it does not carry.
        if (auto len = contentLength(headers); len && *len > req.maxBody && req.method != "HEAD") return tooLarge();
        return true;
      }
      base::Status data(const char* p, std::size_t n) override {
        if (body.size() + n > req.maxBody) return tooLarge();
        body.append(p, n);
        return base::ok();
      }
      std::unexpected<Error> tooLarge() const {
        return base::fail(fmt::format("响应超过 {} 字节", req.maxBody), ErrKind::TooLarge);
      }
      const HttpRequest& req;
      std::string body;
    } sink(req);
    auto r = perform(req, sink);
    if (!r) return std::unexpected(r.error());
    HttpResponse resp;
    resp.status = r->status;
    resp.headers = std::move(r->headers);
    resp.body = std::move(sink.body);
    return resp;
  }

  Result<DownloadResult> download(const HttpRequest& req, const std::filesystem::path& file, bool resume,
                                  const Progress& progress) override {
    std::string shown = base::u8str(file);
    // Not inherited by child processes (no security attributes); others may
    // read the part file meanwhile.
    Handle h(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
    if (!h.valid()) {
      DWORD err = ::GetLastError();
      return base::fail(windows_detail::winError(fmt::format("无法写入 {}", shown), err));
    }
    std::uint64_t offset = 0;
    if (resume) {
      LARGE_INTEGER size{};
      if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) offset = static_cast<std::uint64_t>(size.QuadPart);
    }

    struct ToFile final : Sink {
      base::Result<bool> head(int st, const std::vector<Header>& headers) override {
        status = st;
        auto len = contentLength(headers);
        if (st == 206 && offset > 0) {
          // The piece must start where the file ends, or appending it would
          // corrupt the file.
          for (const auto& hd : headers) {
            if (!base::iequalsAscii(hd.name, "Content-Range")) continue;
            std::string_view v = base::trimView(hd.value);
            if (v.starts_with("bytes ")) v.remove_prefix(6);
            auto first = parseNum<std::uint64_t>(v.substr(0, v.find('-')));
            if (!first || *first != offset)
              return base::fail(fmt::format("服务器续传的位置不对：{}", base::escapeForLog(hd.value)),
                                ErrKind::Transport);
            break;
          }
          resumed = true;
          if (len) total = offset + *len;
        } else if (st == 200 || st == 206) {
          offset = 0;
          if (len) total = *len;
        } else {
          return false;  // not a file: nothing is written
        }
        if (total && *total > req->maxBody) return tooLarge();
        LARGE_INTEGER pos{};
        pos.QuadPart = static_cast<LONGLONG>(offset);
        if (!::SetFilePointerEx(file, pos, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) return writeError();
        return true;
      }
      base::Status data(const char* p, std::size_t n) override {
        if (offset + written + n > req->maxBody) return tooLarge();
        while (n) {
          DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
          DWORD done = 0;
          if (!::WriteFile(file, p, chunk, &done, nullptr)) return writeError();
          p += done;
          n -= done;
          written += done;
        }
        if (progress && *progress) (*progress)(offset + written, total);
        return base::ok();
      }
      std::unexpected<Error> tooLarge() const {
        return base::fail(fmt::format("响应超过 {} 字节", req->maxBody), ErrKind::TooLarge);
      }
      std::unexpected<Error> writeError() const {
        DWORD err = ::GetLastError();
        return base::fail(windows_detail::winError(fmt::format("写入 {} 失败", *shown), err));
      }
      const HttpRequest* req = nullptr;
      HANDLE file = nullptr;
      const std::string* shown = nullptr;
      const Progress* progress = nullptr;
      int status = 0;
      std::uint64_t offset = 0, written = 0;
      std::optional<std::uint64_t> total;
      bool resumed = false;
    } sink;

    HttpRequest ranged = req;
    if (offset > 0) ranged.range = ByteRange{offset, std::nullopt};
    sink.req = &ranged;
    sink.file = h.get();
    sink.shown = &shown;
    sink.progress = &progress;
    sink.offset = offset;
    auto r = perform(ranged, sink);
    if (!r) return std::unexpected(r.error());
    if (r->status == 416 && offset > 0) return DownloadResult{416, offset, true};  // nothing left: may be complete
    if (r->status != 200 && r->status != 206)
      return base::fail(fmt::format("HTTP {}", r->status), ErrKind::Status, r->status);
    if (!::FlushFileBuffers(h.get())) return sink.writeError();
    return DownloadResult{r->status, sink.offset + sink.written, sink.resumed};
  }

 private:
  base::Result<Outcome> perform(const HttpRequest& req, Sink& sink) {
    if (req.stop.stop_requested()) return base::fail("已取消", ErrKind::Cancelled);
    if (!isToken(req.method)) return base::fail("请求方法无效");
    // A header must never smuggle a second header line.
    for (const auto& hd : req.headers)
      if (!isToken(hd.name) || hd.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return base::fail("请求头无效");
    if (req.body.size() > 0xFFFFFFFFull) return base::fail("请求体太大", ErrKind::TooLarge);
    auto target = parseUrl(req.url);
    if (!target) return std::unexpected(target.error());
    std::optional<ProxyChoice> proxy;
    if (req.proxy == Proxy::Environment) {
      auto p = proxyFor(*target);
      if (!p) return std::unexpected(p.error());
      proxy = std::move(*p);
    }
    // Through a proxy, WinHTTP asks for plain HTTP addresses in full and
    // opens a CONNECT tunnel for https ones.
    auto session = proxy ? sessionFor(proxy->server) : direct_;
    if (!session->h.get())
      return base::fail(fmt::format("无法初始化 HTTP 客户端：{}", httpErrorText(session->openError)));

    const auto start = Clock::now();
    const auto never = Clock::time_point::max();
    const auto overall = req.timeout.count() > 0 ? start + req.timeout : never;
    const auto setup = req.connectTimeout.count() > 0 ? start + req.connectTimeout : never;

    auto failWith = [&](DWORD code) {
      return base::fail(Error(fmt::format("{} {}: {}", req.method, req.url, httpErrorText(code)), ErrKind::Transport, 0,
                              static_cast<int>(code)));
    };

    Internet connect(::WinHttpConnect(session->h.get(), target->host.c_str(), target->port, 0));
    if (!connect.get()) return failWith(::GetLastError());
    auto method = bytesToWide(req.method);
    Internet request(::WinHttpOpenRequest(
        connect.get(), method.c_str(), target->object.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES,
        (target->https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!request.get()) return failWith(::GetLastError());

    auto call = std::make_shared<Call>();
    auto* anchor = new Anchor(call);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(anchor);
    if (::WinHttpSetStatusCallback(request.get(), onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK ||
        !::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      DWORD err = ::GetLastError();
      delete anchor;  // no callback can come without the context value
      return failWith(err);
    }
    // From here the anchor belongs to WinHTTP: closing the handle ends in the
    // callback that drops it.
    auto closeRequest = [&] { request.reset(); };
    // Ends an exchange that stopped half-way. Closing cancels the step in
    // flight, but some WinHTTP versions (Wine's) make the close wait until a
    // blocked receive ends, so it is done aside; nothing there refers to the
    // caller's data.
    auto abandon = [&] {
      std::thread([session, connect = connect.release(), request = request.release()] {
        ::WinHttpCloseHandle(request);
        ::WinHttpCloseHandle(connect);
      }).detach();
    };

    auto toMs = [](std::chrono::milliseconds d) {
      return static_cast<int>(std::clamp<std::int64_t>(d.count(), 0, std::numeric_limits<int>::max()));
    };
    // WinHTTP's own limits per step; the overall limit is kept here.
    int connectMs = req.connectTimeout.count() > 0 ? toMs(req.connectTimeout) : 60000;
    // Beyond the overall limit, so that the limit kept here reports first.
    int ioMs = req.timeout.count() > 0 ? toMs(req.timeout + std::chrono::seconds(1)) : 0;  // 0: none
    ::WinHttpSetTimeouts(request.get(), req.connectTimeout.count() > 0 ? connectMs : 0, connectMs, ioMs, ioMs);

    DWORD disable = WINHTTP_DISABLE_COOKIES | (req.followRedirects ? 0 : WINHTTP_DISABLE_REDIRECTS) |
                    (req.keepAlive ? 0 : WINHTTP_DISABLE_KEEP_ALIVE);
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

    std::wstring extra;
    if (proxy && !proxy->user.empty()) {
      if (!target->https) {
        // Basic credentials go with the first request, as libcurl sends them.
        extra += bytesToWide("Proxy-Authorization: Basic " + base::base64Encode(proxy->user + ":" + proxy->password) + "\r\n");
      } else {
        // The tunnel's request is WinHTTP's own: it answers the challenge.
        auto user = *toWide(proxy->user), password = *toWide(proxy->password);  // checked when read
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                           static_cast<DWORD>(password.size()));
      }
    }
    // What libcurl sends unless told otherwise.
    if (std::none_of(req.headers.begin(), req.headers.end(),
                     [](const Header& h) { return base::iequalsAscii(h.name, "Accept"); }))
      extra += L"Accept: */*\r\n";
    for (const auto& hd : req.headers) {
      auto value = toWide(hd.value);  // WinHTTP sends it as UTF-8
      if (!value) {
        closeRequest();
        return base::fail("请求头无效：不是 UTF-8 文本");
      }
      extra += bytesToWide(hd.name) + L": " + *value + L"\r\n";
    }
    if (req.range) {
      extra += bytesToWide(req.range->last ? fmt::format("Range: bytes={}-{}\r\n", req.range->first, *req.range->last)
                                           : fmt::format("Range: bytes={}-\r\n", req.range->first));
    }
    if (!extra.empty() && !::WinHttpAddRequestHeaders(request.get(), extra.c_str(), static_cast<DWORD>(extra.size()),
                                                      WINHTTP_ADDREQ_FLAG_ADD)) {
      DWORD err = ::GetLastError();
      closeRequest();
      return base::fail(fmt::format("请求头无效：{}", httpErrorText(err)), ErrKind::Generic, 0, static_cast<int>(err));
    }

    std::stop_callback onStop(req.stop, [&] {
      std::lock_guard lk(call->mu);
      call->stop = true;
      call->cv.notify_all();
    });

    enum class Wake { Ready, Failed, Stopped, TimedOut };
    // Waits until `ready`, a failure, the stop token or a deadline.
    auto await = [&](auto ready) {
      std::unique_lock lk(call->mu);
      while (true) {
        if (call->stop) return Wake::Stopped;
        if (call->failed) return Wake::Failed;
        if (ready()) return Wake::Ready;
        auto until = call->connected ? overall : std::min(overall, setup);
        if (Clock::now() >= until) return Wake::TimedOut;
        if (until == never)
          call->cv.wait(lk);
        else
          call->cv.wait_until(lk, until);
      }
    };
    // Ends the exchange that did not end well, with its error.
    auto giveUp = [&](Wake why) -> std::unexpected<Error> {
      DWORD code = 0;
      {
        std::lock_guard lk(call->mu);
        code = call->error;
      }
      abandon();
      if (why == Wake::Stopped || req.stop.stop_requested()) return base::fail("已取消", ErrKind::Cancelled);
      if (why == Wake::TimedOut || Clock::now() >= overall)
        return base::fail(Error(fmt::format("{} {}: {}", req.method, req.url, httpErrorText(ERROR_WINHTTP_TIMEOUT)),
                                ErrKind::Timeout));
      ErrKind kind = ErrKind::Transport;
      if (code == ERROR_WINHTTP_TIMEOUT) {
        kind = ErrKind::Timeout;
      } else if (code == ERROR_WINHTTP_CANNOT_CONNECT) {
        const std::string& host = proxy ? proxy->host : target->hostText;
        std::uint16_t port = proxy ? proxy->port : target->port;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overall - Clock::now());
        if (overall == never) left = std::chrono::milliseconds(1500);
        if (connectRefused(host, port, std::min(left, std::chrono::milliseconds(1500)))) kind = ErrKind::Refused;
      }
      return base::fail(
          Error(fmt::format("{} {}: {}", req.method, req.url, httpErrorText(code)), kind, 0, static_cast<int>(code)));
    };

    // The body follows the head in pieces copied to the call's own buffer.
    const DWORD bodyLen = static_cast<DWORD>(req.body.size());
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, bodyLen,
                              context)) {
      DWORD err = ::GetLastError();
      closeRequest();
      return failWith(err);
    }
    if (auto w = await([&] { return call->sent; }); w != Wake::Ready) return giveUp(w);
    for (std::size_t at = 0; at < req.body.size();) {
      DWORD piece = static_cast<DWORD>(std::min(call->buf.size(), req.body.size() - at));
      {
        std::lock_guard lk(call->mu);
        call->wrote = false;
        std::memcpy(call->buf.data(), req.body.data() + at, piece);
      }
      if (!::WinHttpWriteData(request.get(), call->buf.data(), piece, nullptr)) {
        std::lock_guard lk(call->mu);
        call->failed = true;
        call->error = ::GetLastError();
      }
      if (auto w = await([&] { return call->wrote; }); w != Wake::Ready) return giveUp(w);
      if (call->written == 0) {
        {
          std::lock_guard lk(call->mu);
          call->error = ERROR_WINHTTP_CONNECTION_ERROR;
        }
        return giveUp(Wake::Failed);
      }
      at += call->written;  // stable: no write is in flight
    }
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
      std::lock_guard lk(call->mu);
      call->failed = true;
      call->error = ::GetLastError();
    }
    if (auto w = await([&] { return call->headers; }); w != Wake::Ready) return giveUp(w);

    Outcome out;
    DWORD status = 0, size = sizeof status;
    ::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    out.status = static_cast<int>(status);
    DWORD rawBytes = 0;
    ::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                          &rawBytes, WINHTTP_NO_HEADER_INDEX);
    if (rawBytes) {
      std::wstring raw(rawBytes / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
      if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                &got, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(got / sizeof(wchar_t));
        out.headers = parseRawHeaders(raw);
      }
    }

    auto wanted = sink.head(out.status, out.headers);
    if (!wanted) {
      abandon();
      return std::unexpected(wanted.error());
    }
    // Each piece as it arrives: ask what is there, then read that much (a
    // read for more may wait for more to come).
    while (*wanted) {
      {
        std::lock_guard lk(call->mu);
        call->availableKnown = false;
      }
      if (!::WinHttpQueryDataAvailable(request.get(), nullptr)) {
        std::lock_guard lk(call->mu);
        call->failed = true;
        call->error = ::GetLastError();
      }
      if (auto w = await([&] { return call->availableKnown; }); w != Wake::Ready) return giveUp(w);
      if (call->available == 0) break;  // the end of the reply
      {
        std::lock_guard lk(call->mu);
        call->readDone = false;
      }
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(call->available, call->buf.size()));
      if (!::WinHttpReadData(request.get(), call->buf.data(), want, nullptr)) {
        std::lock_guard lk(call->mu);
        call->failed = true;
        call->error = ::GetLastError();
      }
      if (auto w = await([&] { return call->readDone; }); w != Wake::Ready) return giveUp(w);
      DWORD n = call->readBytes;  // stable: no read is in flight
      if (n == 0) break;
      if (auto d = sink.data(call->buf.data(), n); !d) {
        abandon();
        return std::unexpected(d.error());
      }
    }
    if (*wanted)
      closeRequest();  // the whole reply was read
    else
      abandon();
    if (req.stop.stop_requested()) return base::fail("已取消", ErrKind::Cancelled);
    return out;
  }

  std::shared_ptr<Session> sessionFor(const std::wstring& proxy) {
    std::lock_guard lk(mu_);
    auto& s = proxied_[proxy];
    if (!s || !s->h.get()) {
      // The variables seldom change; a long-running process that sees many
      // values keeps only the recent ones (requests hold theirs until done).
      if (proxied_.size() > 8) {
        proxied_.clear();
        return proxied_[proxy] = openSession(proxy);
      }
      s = openSession(proxy);
    }
    return s;
  }

  std::shared_ptr<Session> direct_;
  std::mutex mu_;
  std::map<std::wstring, std::shared_ptr<Session>> proxied_;
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient() {
  return std::make_shared<WinHttpClient>();
}

}  // namespace platform
