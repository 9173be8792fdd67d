// platform::HttpClient on libcurl.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/http_client.h"
#include "platform/sys.h"

namespace platform {

namespace {

using base::ErrKind;
using base::Error;

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

struct Transfer {
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  bool tooLarge = false;
  bool cancelled = false;
  // Download mode.
  int fd = -1;
  bool toFile = false;
  bool fileDecided = false;
  std::uint64_t offset = 0;  // bytes already in the file before this transfer
  std::uint64_t written = 0;
  std::optional<std::uint64_t> total;
  bool resumed = false;
  bool writeFailed = false;
  int writeErrno = 0;
  const Progress* progress = nullptr;
  std::string path;
};

std::optional<std::string> envFirst(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = platform::env(n); v && !v->empty()) return v;
  return std::nullopt;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): start over.
    t->resp.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && t->resp.headers.size() < 200) {
    t->resp.headers.push_back({std::string(base::trimView(line.substr(0, colon))),
                               std::string(base::trimView(line.substr(colon + 1)))});
  }
  return size * n;
}

bool writeFd(Transfer* t, const char* data, size_t len) {
  while (len) {
    ssize_t w = ::write(t->fd, data, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->writeFailed = true;
      t->writeErrno = errno;
      return false;
    }
    data += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// Decides, at the first body byte, whether the reply continues the file (206),
// replaces it (200) or is not a file at all.
void decideFile(Transfer* t, CURL* h) {
  t->fileDecided = true;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t->resp.status = static_cast<int>(status);
  curl_off_t cl = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  if (status == 206 && t->offset > 0) {
    t->resumed = true;
    if (cl >= 0) t->total = t->offset + static_cast<std::uint64_t>(cl);
  } else if (status == 200) {
    if (t->offset > 0) {
      if (::ftruncate(t->fd, 0) != 0 || ::lseek(t->fd, 0, SEEK_SET) < 0) {
        t->writeFailed = true;
        t->writeErrno = errno;
      }
      t->offset = 0;
    }
    if (cl >= 0) t->total = static_cast<std::uint64_t>(cl);
  } else {
    t->toFile = false;  // an error body goes to memory, for the message
  }
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

struct Ctx {
  Transfer* t;
  CURL* h;
};

size_t onBodyCtx(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Ctx*>(user);
  Transfer* t = c->t;
  size_t len = size * n;
  if (t->toFile) {
    if (!t->fileDecided) decideFile(t, c->h);
    if (t->writeFailed) return 0;
  }
  if (t->toFile) {
    if (t->offset + t->written + len > t->req->maxBody) {
      t->tooLarge = true;
      return 0;
    }
    if (!writeFd(t, data, len)) return 0;
    t->written += len;
    if (t->progress && *t->progress) (*t->progress)(t->offset + t->written, t->total);
    return len;
  }
  std::uint64_t cap = t->fd >= 0 ? 64 * 1024 : t->req->maxBody;  // error bodies of downloads stay small
  if (t->resp.body.size() + len > cap) {
    if (t->fd >= 0) {
      t->resp.body.append(data, static_cast<size_t>(cap - t->resp.body.size()));
      return len;  // keep reading, drop the rest
    }
    t->tooLarge = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpResponse> send(const HttpRequest& req) override {
    Transfer t;
    t.req = &req;
    auto r = perform(req, t);
    if (!r) return std::unexpected(r.error());
    return std::move(t.resp);
  }

  Result<DownloadResult> download(const HttpRequest& req, const std::filesystem::path& file, bool resume,
                                  const Progress& progress) override {
    Transfer t;
    t.req = &req;
    t.path = file.string();
    t.progress = &progress;
    t.toFile = true;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC);
    t.fd = ::open(t.path.c_str(), flags, 0644);
    if (t.fd < 0)
      return base::fail(fmt::format("无法写入 {}: {}", t.path, std::strerror(errno)), ErrKind::Io, 0, errno);
    struct stat st{};
    if (resume && ::fstat(t.fd, &st) == 0 && st.st_size > 0) {
      t.offset = static_cast<std::uint64_t>(st.st_size);
      ::lseek(t.fd, 0, SEEK_END);
    }
    HttpRequest withRange = req;
    if (t.offset > 0) withRange.range = ByteRange{t.offset, std::nullopt};
    t.req = &withRange;
    auto r = perform(withRange, t);
    if (r && !t.fileDecided && t.resp.status == 200 && t.offset > 0) {
      // An empty 200 reply replaces the partial file with nothing.
      if (::ftruncate(t.fd, 0) != 0) {
        t.writeFailed = true;
        t.writeErrno = errno;
      }
      t.offset = 0;
    }
    int syncErr = (::fsync(t.fd) != 0) ? errno : 0;
    ::close(t.fd);
    if (!r) return std::unexpected(r.error());
    if (t.writeFailed)
      return base::fail(fmt::format("写入 {} 失败: {}", t.path, std::strerror(t.writeErrno)), ErrKind::Io, 0,
                      t.writeErrno);
    if (t.resp.status != 200 && t.resp.status != 206) {
      if (t.resp.status == 416 && t.offset > 0) {
        // Nothing left to send: the file may already be complete.
        return DownloadResult{416, t.offset, true};
      }
      return base::fail(fmt::format("HTTP {}", t.resp.status), ErrKind::Status, t.resp.status);
    }
    if (syncErr) return base::fail(fmt::format("写入 {} 失败: {}", t.path, std::strerror(syncErr)), ErrKind::Io);
    return DownloadResult{t.resp.status, t.offset + t.written, t.resumed};
  }

 private:
  base::Status perform(const HttpRequest& req, Transfer& t) {
    if (req.stop.stop_requested()) return base::fail("已取消", ErrKind::Cancelled);
    Easy e;
    if (!e.h) return base::fail("无法初始化 HTTP 客户端", ErrKind::Generic);
    CURL* h = e.h;
    Ctx ctx{&t, h};
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e.errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto ca = platform::env("SSL_CERT_FILE"); ca && !ca->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
    if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connectTimeout.count() > 0)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
    if (req.followRedirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    }

    // Proxy: only what the request's policy allows.
    if (req.proxy == Proxy::None) {
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    } else {
      bool https = req.url.starts_with("https://");
      auto proxy = https ? envFirst({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                         : envFirst({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
      curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
      if (auto np = envFirst({"no_proxy", "NO_PROXY"})) curl_easy_setopt(h, CURLOPT_NOPROXY, np->c_str());
    }

    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    e.headers = curl_slist_append(e.headers, "Expect:");
    if (!req.keepAlive) {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      e.headers = curl_slist_append(e.headers, "Connection: close");
    }
    for (const auto& hd : req.headers) {
      // A header value must never smuggle a second header line, nor be cut
      // short at a NUL on its way through a C string.
      constexpr std::string_view kBreaks("\r\n\0", 3), kNameBreaks("\r\n:\0", 4);
      if (hd.name.find_first_of(kNameBreaks) != std::string::npos || hd.value.find_first_of(kBreaks) != std::string::npos)
        return base::fail("请求头无效", ErrKind::Generic);
      e.headers = curl_slist_append(e.headers, fmt::format("{}: {}", hd.name, hd.value).c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
    std::string range;
    if (req.range) {
      range = req.range->last ? fmt::format("{}-{}", req.range->first, *req.range->last)
                              : fmt::format("{}-", req.range->first);
      curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyCtx);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);

    if (t.cancelled || req.stop.stop_requested()) return base::fail("已取消", ErrKind::Cancelled);
    if (t.tooLarge) return base::fail(fmt::format("响应超过 {} 字节", req.maxBody), ErrKind::TooLarge);
    if (rc == CURLE_WRITE_ERROR && t.writeFailed) return {};  // reported by download()
    if (rc != CURLE_OK) {
      std::string detail = e.errbuf[0] ? e.errbuf : curl_easy_strerror(rc);
      long osErr = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
      ErrKind kind = ErrKind::Transport;
      if (rc == CURLE_OPERATION_TIMEDOUT) kind = ErrKind::Timeout;
      else if (rc == CURLE_COULDNT_CONNECT && osErr == ECONNREFUSED) kind = ErrKind::Refused;
      return base::fail(Error(fmt::format("{} {}: {}", req.method, req.url, detail), kind, 0, static_cast<int>(osErr)));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient() { return std::make_shared<CurlClient>(); }

}  // namespace platform
