/*
 * Runs blocking HTTP requests, length probes and file downloads over libcurl, with proxy choice,
 * cancellation and a stall watch. CurlDownloadFile probes the length when resuming, settles the
 * target path, lets CurlDownloadToFile append to a ".part" file and renames that file once it is
 * complete. Each transfer gets a fresh easy handle set up by ApplyCommonOptions and is driven by
 * PerformWatched, so that a cancel hook is noticed quickly. Failure codes go to a per-thread
 * last-error value, which has to be read on the thread that ran the transfer.
 */
#include "common/net/libcurHelper.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/FileUtils.h"
#include "common/TalvekHelper.h"
#include "common/logger.h"
#include "common/net/WinhttpHelper.h"
#include "common/net/url_for_log.h"
#include "platform/config_ini.h"
#include "platform/file_checks.h"
#include "platform/steady_clock.h"
#include "platform/text_util.h"

namespace {

// CurlDownloadFile sets this to 0 first; Perform and the length probe do not, so after those the
// value may stem from an earlier call on the same thread.
thread_local int g_last_error = 0;

// The probe must not hang a worker on a dead server.
constexpr long kProbeTimeoutS = 30;
constexpr long kProbeConnectTimeoutS = 15;
// Spaces the watchdog checks and progress reports of a download, not its cancel checks.
constexpr int64_t kProgressTickMs = 1000;
// How soon a cancelled transfer notices, whatever the server does.
constexpr int kCancelPollMs = 50;
// Larger reads than libcurl's 16 KiB default: fewer TLS records and writes
// per megabyte on fast links.
constexpr long kDownloadBufferBytes = 256 * 1024;
constexpr size_t kMaxSettingChars = 259;
constexpr size_t kMaxProxySettingChars = 255;
constexpr long kStatus404 = 404;
constexpr long kStatusErrorFirst = 400;

std::string Truncated(std::string s, size_t max_chars) {
  if (s.size() > max_chars) s.resize(max_chars);
  return s;
}

// Developer settings, read once per process each.
const std::string& SettingHttpHeader() {
  static const std::string value = [] {
    // A non-empty "evn" switches the extra header off, whatever "httpheader" holds. Both are read
    // while the static is initialised, so an edit to config.ini counts from the next process
    // start.
    std::string evn = Truncated(platform::ConfigIniReadString("Aventro", "evn", ""), kMaxSettingChars);
    if (!evn.empty()) return std::string();
    return Truncated(platform::ConfigIniReadString("Aventro", "httpheader", ""), kMaxSettingChars);
  }();
  return value;
}

int64_t SettingUseHttpProxy() {
  static const int64_t value = platform::ConfigIniReadInt("config", "use_http_proxy", 0);
  return value;
}

const std::string& SettingZelmProxy() {
  static const std::string value =
      Truncated(platform::ConfigIniReadString("config", "zelm_http_proxy", ""), kMaxProxySettingChars);
  return value;
}

// libcurl passes header lines with their line end: "a.zip\r\n" becomes "a.zip".
std::string StripLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// Every easy handle gets these right after creation. Verification stays on:
// the proxy settings choose a route, never the trust.
void ApplyCommonOptions(CURL* h, const std::string& url) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  // gzip is requested only when libcurl was built with zlib, because libcurl itself has to unpack
  // the answer.
  if ((v->features & CURL_VERSION_LIBZ) && CurlGlobal::GetInstance()->compressed()) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host; VERIFYPEER alone checks only the chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Proxy variables of the environment are ignored unless asked for below.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (SettingUseHttpProxy() == 1) {
    std::wstring proxy = GetSystemProxyForUrl(Utf8ToWString(url));
    if (!proxy.empty()) {
      // The "*" set above would bypass any proxy, so it has to be emptied together with setting
      // one. libcurl copies string options, so the temporary string may go away after the call.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      curl_easy_setopt(h, CURLOPT_PROXY, WStringToUtf8(proxy).c_str());
    }
  }
  const std::string& zelm = SettingZelmProxy();
  // Comes last, so this proxy replaces a system proxy chosen above.
  if (!zelm.empty()) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_PROXY, zelm.c_str());
  }
}

// Default body sink of Perform. It runs once per received piece, so it appends; `target` has to be
// a std::string. Returning anything but size * n would make libcurl end the transfer.
size_t AppendToString(char* data, size_t size, size_t n, void* target) {
  static_cast<std::string*>(target)->append(data, size * n);
  return size * n;
}

size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

// State of one download attempt, shared by the write, header and progress callbacks. It lives
// inside one pass of CurlDownloadToFile's loop and owns none of its pointers, so the handle must
// not transfer again once that pass is over.
struct TransferContext {
  CHttpRequest* request = nullptr;
  CURL* handle = nullptr;
  FILE* file = nullptr;
  // Bytes already in the part file when the transfer began.
  int64_t resume_offset = 0;
  // Size of the whole file, not of this transfer; 0 while unknown.
  int64_t expected_total = 0;
  int64_t last_tick_ms = 0;
  // The watchdog's verdict if it ended the transfer, else 0. A stall and a cancel both come back
  // as CURLE_ABORTED_BY_CALLBACK; this and `cancelled` tell them apart.
  int watchdog_result = 0;
  bool cancelled = false;  // the caller's hook stopped the transfer
  const CancelledFunction* cancel_hook = nullptr;
  libcurHelper::TransferWatchdog watchdog{0};
};

size_t WriteToFile(char* data, size_t size, size_t n, void* ctx) {
  auto* c = static_cast<TransferContext*>(ctx);
  size_t written = std::fwrite(data, size, n, c->file);
  // A short count makes libcurl end the transfer with a write error.
  return written == n ? size * n : written;
}

// Gets one header line per call, including those of redirect answers, so the last valid length
// wins: 178 from a redirect and then 5000 from the file leave 5000. The search uses a lower-case
// copy because header names ignore case.
size_t OnLengthHeader(char* data, size_t size, size_t n, void* ctx) {
  auto* c = static_cast<TransferContext*>(ctx);
  std::string line(data, size * n);
  std::string lower = platform::AsciiLower(line);
  const char kKey[] = "content-length:";
  size_t pos = lower.find(kKey);
  if (pos != std::string::npos) {
    const char* start = line.c_str() + pos + sizeof(kKey) - 1;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(start, &end, 10);
    // A value that is not a number or overflows leaves the total unknown.
    if (end != start && errno == 0 && v >= 0) c->expected_total = v;
  }
  return size * n;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int OnTransferProgress(void* ctx, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* c = static_cast<TransferContext*>(ctx);
  // Checked on every call, before the once-a-second throttle below.
  if (c->cancel_hook && *c->cancel_hook && (*c->cancel_hook)()) {
    c->cancelled = true;
    return 1;
  }
  int64_t now = platform::SteadyMs();
  if (now - c->last_tick_ms < kProgressTickMs) return 0;
  int verdict = c->watchdog.OnProgress(now, dltotal, dlnow);
  if (verdict != 0) {
    c->watchdog_result = verdict;
    return 1;
  }
  c->last_tick_ms = now;
  const ProgressFunction& fn = c->request->progress();
  if (fn) {
    curl_off_t speed = 0;
    curl_easy_getinfo(c->handle, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    // `dlnow` counts this transfer only. With 400 bytes already on disk and 100 received, the
    // caller sees 500, which compares with the whole file's size.
    fn(dlnow + c->resume_offset, c->expected_total, static_cast<double>(speed));
  }
  return 0;
}

// Progress callback of transfers whose only watch is the caller's cancel hook.
int OnProbeProgress(void* hook, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // The hook is called without a check, so this callback may only be installed for a non-empty
  // hook, as Perform and the length probe do.
  const auto* cancelled = static_cast<const CancelledFunction*>(hook);
  return (*cancelled)() ? 1 : 0;
}

// curl_easy_perform looks at its progress callback only about once a second
// while a server holds an answer back; a multi loop with short polls notices
// the caller's cancel within kCancelPollMs instead. Aborting reports what a
// progress callback's abort reports.
CURLcode PerformWatched(CURL* h, const CancelledFunction& cancelled) {
  if (!cancelled) return curl_easy_perform(h);
  CURLM* m = curl_multi_init();
  // Without a usable multi handle the transfer still runs; cancelling then depends on the progress
  // callback alone.
  if (m == nullptr || curl_multi_add_handle(m, h) != CURLM_OK) {
    if (m != nullptr) curl_multi_cleanup(m);
    return curl_easy_perform(h);
  }
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int left = 0;
    // The queue is drained fully; the result is copied out here because the message is no longer
    // valid once the handle is removed.
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        done = true;
      }
    }
    // Tested before the hook, so a transfer that finished in this round keeps its own result even
    // if a cancel arrived meanwhile.
    if (done) break;
    if (cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early on socket activity; the time-out only bounds how long the hook goes unasked.
    curl_multi_poll(m, nullptr, 0, kCancelPollMs, nullptr);
  }
  // The easy handle has to leave the multi handle before that is freed. It stays valid, so callers
  // can still query the response code.
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  return result;
}

// Collects the two sources GetFileName prefers to the URL. It also runs for redirect answers, so
// later headers overwrite earlier ones.
size_t OnProbeHeader(char* data, size_t size, size_t n, void* ctx) {
  auto* r = static_cast<CHttpRequest*>(ctx);
  std::string line(data, size * n);
  std::string lower = platform::AsciiLower(line);
  const char kLocation[] = "location:";
  const char kDisposition[] = "content-disposition:";
  size_t pos = lower.find(kLocation);
  if (pos != std::string::npos) {
    // The position comes from the lower-case copy but the value is cut from the original line,
    // which keeps its upper and lower case. The blank after the colon stays; GetFileName trims it.
    r->location() = StripLineEnd(line.substr(pos + sizeof(kLocation) - 1));
  } else if ((pos = lower.find(kDisposition)) != std::string::npos) {
    size_t f = lower.find("filename=", pos);
    if (f == std::string::npos) {
      r->file_name().clear();
    } else {
      // 9 is the length of "filename=". From "attachment; filename=a.zip; size=3" this takes
      // "a.zip"; without a ';' it takes the rest of the line.
      size_t start = f + 9;
      size_t end = line.find(';', start);
      r->file_name() = StripLineEnd(line.substr(start, end == std::string::npos ? end : end - start));
    }
  }
  return size * n;
}

// Creates the missing levels of `folder` private to the program.
bool MakeFolders(const std::string& folder) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading '/'. "/a/b/" gives "/a", "/a/b" and finally
    // "/a/b/", which already exists and passes as EEXIST.
    pos = folder.find('/', pos + 1);
    path = folder.substr(0, pos);
    if (path.empty()) continue;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the end result is checked
  // to be a folder.
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FILE* OpenPartFile(const std::string& path) {
  // O_APPEND lets a resumed transfer continue behind the bytes already there. O_NOFOLLOW refuses a
  // symbolic link as the file itself, and 0600 keeps a new file private to the user.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "ab");
  // Once fdopen succeeds, fclose closes the descriptor too; only on failure does it need closing
  // here.
  if (!f) close(fd);
  return f;
}

// A missing file counts as 0 bytes, so a resume without a part file simply starts at the
// beginning.
int64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

}  // namespace

int GetDownloadLastError() { return g_last_error; }
void SetDownloadLastError(int code) { g_last_error = code; }

namespace libcurHelper {

// Written without a trailing '/', because IsApiOriginUrl inspects the character after the origin.
const char* const kApiOrigins[5] = {
    "https://dl.velunai.example",      "https://pcm.velunai.example",
    "https://dl-test.velunai.example", "https://pcm-test.velunai.example",
    "https://api-test.velunai.example",
};

bool IsApiOriginUrl(const std::string& url) {
  for (const char* origin : kApiOrigins) {
    size_t n = std::strlen(origin);
    if (url.compare(0, n, origin) != 0) continue;
    // A plain prefix would also match "https://origin.evil" or userinfo tricks.
    if (url.size() == n || url[n] == '/' || url[n] == '?' || url[n] == '#') return true;
  }
  return false;
}

// Any change of the byte count restarts the clock. After more than kNoProgressMs without one, the
// verdict depends on whether libcurl knows a total: kDlStalled if so, else kDlNoTotal, which lets
// a resumed download start over.
int TransferWatchdog::OnProgress(int64_t now_ms, int64_t total, int64_t done) {
  if (done != last_done_) {
    last_done_ = done;
    last_change_ms_ = now_ms;
    return 0;
  }
  if (now_ms - last_change_ms_ <= kNoProgressMs) return 0;
  return total > 0 ? kDlStalled : kDlNoTotal;
}

}  // namespace libcurHelper

CurlGlobal* CurlGlobal::GetInstance() {
  // Created on first use, once even with several threads, and never destroyed, so no transfer can
  // outlive it at process exit.
  static CurlGlobal* instance = new CurlGlobal();
  return instance;
}

// Has to run before the first easy handle is made, which is why the functions that create handles
// call GetInstance first.
CurlGlobal::CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }

// `extra_headers_` is sent by Perform; the length probe and CurlDownloadToFile do not add it. The
// base header is fetched only when the final URL belongs to one of kApiOrigins.
CHttpRequest::CHttpRequest(const std::string& url, int encode) : encode_(encode) {
  url_ = encode ? PercentEncode(url.data(), url.size(), kUriKeepSet) : url;
  const std::string& header = SettingHttpHeader();
  if (!header.empty()) extra_headers_.push_back(header);
  if (libcurHelper::IsApiOriginUrl(url_)) {
    std::string base = GetHttpBaseHeader();
    if (!base.empty()) extra_headers_.push_back(base);
  }
}

// Returns 0 for a 2xx answer, the HTTP status for another answer, or libcurl's code when the
// transfer failed. `status` receives the HTTP status in either case, and 0 when no answer came.
int CHttpRequest::Perform(int method, void* response, const std::string& body, int* status,
                          const std::string& header_line, int timeout_s,
                          const std::vector<std::string>* extra_headers,
                          CurlWriteFunction write_fn, const CancelledFunction& cancelled) {
  if (status) *status = 0;
  CurlGlobal::GetInstance();
  CURL* h = curl_easy_init();
  if (!h) {
    TLOG_ERR(L"curl_easy_init error:%S", lm::UrlForLog(url_).c_str());
    return CURLE_FAILED_INIT;
  }
  ApplyCommonOptions(h, url_);
  curl_slist* headers = nullptr;
  if (!header_line.empty()) headers = curl_slist_append(headers, header_line.c_str());
  if (extra_headers) {
    for (const std::string& l : *extra_headers) headers = curl_slist_append(headers, l.c_str());
  }
  for (const std::string& l : extra_headers_) headers = curl_slist_append(headers, l.c_str());

  // The codes are ORed together, so `rc` only tells success from failure: 48 and 43 would give 59,
  // which names neither.
  int rc = curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  if (method == 1) rc |= curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (headers) rc |= curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // An empty POST needs this too, or libcurl would try to read a body through its read callback.
  // Setting POSTFIELDS turns the request into a POST, so a non-empty body does so whatever
  // `method` says. libcurl keeps only the pointer; `body` outlives the transfer.
  if (method == 1 || !body.empty()) {
    rc |= curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    rc |= curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  rc |= curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
  rc |= curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_fn ? write_fn : &AppendToString);
  // With the default writer, `response` has to point to a std::string; another type needs its own
  // `write_fn`.
  rc |= curl_easy_setopt(h, CURLOPT_WRITEDATA, response);
  rc |= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  if (cancelled) {
    rc |= curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    rc |= curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProbeProgress);
    rc |= curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled);
  }
  if (rc != CURLE_OK) {
    TLOG_ERR(L"curl_easy_setopt error:%d", rc);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    SetDownloadLastError(kDlOptionFailed);
    return rc;
  }
  CURLcode res = PerformWatched(h, cancelled);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  if (status) *status = static_cast<int>(code);
  if (res != CURLE_OK) {
    TLOG_ERR(L"curl_easy_perform error:%d code:%d %S", static_cast<int>(res), static_cast<int>(code),
             lm::UrlForLog(url_).c_str());
    // Of the failed transfers only a cancelled one sets the last error; for the others the return
    // value is the sole report.
    if (res == CURLE_ABORTED_BY_CALLBACK && cancelled && cancelled()) SetDownloadLastError(kDlCancelled);
    return res;
  }
  return (code >= 200 && code <= 299) ? 0 : static_cast<int>(code);
}

// Asks for headers only. Returns 0 on failure or 404 and libcurl's -1 when the server gives no
// length, so callers test for a value below 1. It also records the headers GetFileName uses.
int64_t CHttpRequest::GetDownloadFileLength(const CancelledFunction& cancelled) {
  CurlGlobal::GetInstance();
  CURL* h = curl_easy_init();
  if (!h) {
    SetDownloadLastError(kDlNoEasyHandle);
    return 0;
  }
  probe_handle_ = h;
  ApplyCommonOptions(h, url_);
  int rc = curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  rc |= curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  rc |= curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
  rc |= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  rc |= curl_easy_setopt(h, CURLOPT_HEADER, 0L);
  rc |= curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnProbeHeader);
  rc |= curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  rc |= curl_easy_setopt(h, CURLOPT_TIMEOUT, kProbeTimeoutS);
  rc |= curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kProbeConnectTimeoutS);
  if (cancelled) {
    rc |= curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    rc |= curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProbeProgress);
    rc |= curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled);
  }
  int64_t result = 0;
  if (rc != CURLE_OK) {
    TLOG_INF(L"HTTP_ERROR_SETTINGS:%d", rc);
    SetDownloadLastError(kDlProbeOptionFailed);
  } else if (CURLcode res = PerformWatched(h, cancelled); res != CURLE_OK) {
    TLOG_INF(L"HTTP_ERROR_GET_LENGTH:%d", static_cast<int>(res));
    SetDownloadLastError(kDlProbeTransferFailed);
  } else {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    if (code == kStatus404) {
      result = 0;
    } else if (CURLcode info = curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
               info != CURLE_OK) {
      TLOG_INF(L"HTTP_ERROR_GET_INFO_FAILED:%d", static_cast<int>(info));
      SetDownloadLastError(kDlProbeLengthUnavailable);
    } else {
      result = length;
    }
  }
  curl_easy_cleanup(h);
  // Cleared with the cleanup, so the member never points to a freed handle.
  probe_handle_ = nullptr;
  return result;
}

// Prefers the Content-Disposition name, then the last part of the redirect target, then that of
// the URL. The first two are filled only by the length probe, so without one the URL decides. The
// URL is decoded only if the constructor encoded it.
std::wstring CHttpRequest::GetFileName() const {
  std::wstring name;
  if (!file_name_.empty()) {
    name = Utf8ToWString(file_name_);
  } else {
    name = FileNameFromUrl(location_);
    if (name.empty()) {
      name = encode_ ? FileNameFromUrl(UrlDecode(url_.data(), url_.size())) : FileNameFromUrl(url_);
    }
  }
  return platform::Trim(name);
}

bool CHttpRequest::BuildTargetPath() {
  std::wstring name = GetFileName();
  // The name comes from the server: it may only name a file in the folder.
  if (!IsPlainFileName(name)) {
    SetDownloadLastError(kDlNoFileName);
    return false;
  }
  std::wstring folder = target_folder_;
  if (folder.empty()) {
    const char* home = std::getenv("HOME");
    folder = Utf8ToWString(std::string(home ? home : "") + "/Downloads/");
  }
  // `folder` cannot be empty here, as the default above ends in "/Downloads/", so back() is valid.
  if (folder.back() != L'/') folder += L'/';
  target_path_ = folder + name;
  return true;
}

int CurlHttpRequest(const std::wstring& url, int method, void* response, const std::string& body,
                    int* status, const std::string& header_line, int timeout_s,
                    const std::vector<std::string>* extra_headers, CurlWriteFunction write_fn,
                    const CancelledFunction& cancelled) {
  CHttpRequest request(WStringToUtf8(url), 0);
  return request.Perform(method, response, body, status, header_line, timeout_s, extra_headers,
                         write_fn, cancelled);
}

int64_t GetDownloadFileLength(const std::wstring& url, const CancelledFunction& cancelled) {
  CHttpRequest request(WStringToUtf8(url), 0);
  return request.GetDownloadFileLength(cancelled);
}

namespace {

// The attempt loop behind CurlDownloadFile; returns the error code (0 = ok).
int CurlDownloadToFile(CHttpRequest* request, bool caller_resume, int64_t probed_total,
                       const std::vector<std::string>* extra_headers, CURL** out_handle,
                       int64_t max_recv_bytes_per_s, const CancelledFunction& cancelled) {
  // The part file sits beside the target, so the final rename stays within one folder.
  const std::string part = WStringToAnsi(request->target_path()) + ".part";
  // `resume` may turn false for a restart, while `caller_resume` keeps what was asked and decides
  // whether a failure leaves the part file behind.
  bool resume = caller_resume;
  bool restarted = false;
  int error = 0;
  CURL* h = nullptr;
  for (;;) {
    error = 0;
    int64_t offset = 0;
    if (resume) {
      offset = FileSize(part);
      if (offset == probed_total) return 0;  // complete: rename without a transfer
      // A part longer than the file cannot be its beginning: with 1200 bytes on disk and 1000
      // probed, it is deleted and the transfer starts at 0.
      if (offset > probed_total) {
        unlink(part.c_str());
        offset = 0;
      }
    } else {
      // The part file is opened for appending, so leftover bytes would otherwise end up in front
      // of the new ones.
      unlink(part.c_str());
    }
    h = curl_easy_init();
    if (!h) {
      TLOG_INF(L"curl_easy_init error:%S", lm::UrlForLog(request->url()).c_str());
      error = kDlNoEasyHandle;
      break;
    }
    ApplyCommonOptions(h, request->url());
    curl_slist* headers = nullptr;
    if (extra_headers) {
      for (const std::string& l : *extra_headers) headers = curl_slist_append(headers, l.c_str());
    }
    int rc = curl_easy_setopt(h, CURLOPT_URL, request->url().c_str());
    if (headers) rc |= curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    FILE* file = OpenPartFile(part);
    if (!file) {
      TLOG_INF(L"fopen_s error:%S", part.c_str());
      curl_easy_cleanup(h);
      curl_slist_free_all(headers);
      SetDownloadLastError(kDlPartOpenFailed);
      return -1;  // early failure: the caller reports nothing further
    }
    TransferContext ctx;
    ctx.request = request;
    ctx.handle = h;
    ctx.file = file;
    ctx.resume_offset = offset;
    ctx.cancel_hook = &cancelled;
    ctx.expected_total = resume ? probed_total : 0;
    ctx.last_tick_ms = platform::SteadyMs();
    ctx.watchdog = libcurHelper::TransferWatchdog(ctx.last_tick_ms);
    // A resumed answer's Content-Length covers only the remainder, for example 600 of 1000 bytes
    // when 400 are on disk. The probed total is kept in that case and the header is not read.
    if (!resume) {
      rc |= curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnLengthHeader);
      rc |= curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
    }
    rc |= curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
    rc |= curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteToFile);
    rc |= curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
    rc |= curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    rc |= curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnTransferProgress);
    rc |= curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    rc |= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Without this the body of an error page would be appended to the part file and count as a
    // success.
    rc |= curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    if (max_recv_bytes_per_s > 0) {
      rc |= curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(max_recv_bytes_per_s));
    }
    // At offset 0 no range is requested, so the server sends the file as an ordinary answer.
    if (offset > 0) rc |= curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    if (rc != CURLE_OK) {
      std::fclose(file);
      curl_slist_free_all(headers);
      error = kDlOptionFailed;
      break;
    }
    CURLcode res = PerformWatched(h, cancelled);
    // PerformWatched can stop on the hook between two progress callbacks, leaving the flag unset,
    // so the hook is asked again.
    if (res == CURLE_ABORTED_BY_CALLBACK && cancelled && cancelled()) ctx.cancelled = true;
    // Flush before deciding: a failed flush is a failed write.
    if (std::fclose(file) != 0 && res == CURLE_OK) res = CURLE_WRITE_ERROR;
    curl_slist_free_all(headers);
    if (res == CURLE_OK) break;
    TLOG_ERR(L"curl_easy_perform error:%d", static_cast<int>(res));
    error = res;
    if (ctx.cancelled) {
      error = kDlCancelled;
      break;
    }
    // A resumed transfer the server cannot continue starts over, once: either
    // no total ever came, or the server answered the range with the whole file.
    bool no_resume_support = (res == CURLE_ABORTED_BY_CALLBACK && ctx.watchdog_result == kDlNoTotal) ||
                             (res == CURLE_RANGE_ERROR && offset > 0);
    // The next pass runs with `resume` false: it deletes the part file and fetches everything from
    // byte 0 on a new handle.
    if (resume && no_resume_support && !restarted) {
      if (offset > 0) TLOG_INF(L"URL Not Support Resume from breakpoint");
      restarted = true;
      resume = false;
      curl_easy_cleanup(h);
      h = nullptr;
      continue;
    }
    if (resume && res == CURLE_ABORTED_BY_CALLBACK && ctx.watchdog_result == kDlStalled) {
      error = kDlStalled;
    }
    // Replaces libcurl's general code 22 with the HTTP status, such as 404. The handle has to be
    // still alive for this query.
    if (res == CURLE_HTTP_RETURNED_ERROR) {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      if (code != 0) {
        TLOG_ERR(L"CURLE_HTTP_RETURNED_ERROR error:%d CURLINFO_RESPONSE_CODE:%d", static_cast<int>(res),
                 static_cast<int>(code));
        error = static_cast<int>(code);
      }
    }
    break;
  }
  if (h) {
    // The caller now owns the handle, after a failed transfer as well, and has to clean it up. It
    // may only query it: the callback context and the header list it refers to are gone by then.
    if (out_handle) {
      *out_handle = h;
    } else {
      curl_easy_cleanup(h);
    }
  }
  if (error != 0) {
    // When the caller asked to resume, the part file stays, so a later call can go on from it.
    if (!caller_resume) unlink(part.c_str());
    SetDownloadLastError(error);
    TLOG_INF(L"dl errro%d", error);
    return error;
  }
  return 0;
}

}  // namespace

bool CurlDownloadFile(const std::wstring& url, const std::wstring& target_path, bool resume,
                      ProgressFunction progress, const std::vector<std::string>* extra_headers,
                      CURL** out_handle, int64_t max_recv_bytes_per_s,
                      const CancelledFunction& cancelled) {
  SetDownloadLastError(0);
  if (out_handle) *out_handle = nullptr;
  CurlGlobal::GetInstance();
  // A URL already fit for the wire is used unchanged, so an existing "%20" is not touched.
  std::wstring fixed_url = IsWellFormedUrl(url) ? url : EncodeUrl(url);
  CHttpRequest request(WStringToUtf8(fixed_url), 0);
  request.set_progress(std::move(progress));
  int64_t total = 0;
  if (resume) {
    // Has to come before BuildTargetPath, since the probe's headers can supply the file name.
    total = request.GetDownloadFileLength(cancelled);
    if (cancelled && cancelled()) {
      SetDownloadLastError(kDlCancelled);
      return false;
    }
    if (total < 1) {
      TLOG_INF(L"GetDownloadFileLength error:%s", UrlForLogW(fixed_url).c_str());
      // Replaces any more specific code the probe has set.
      SetDownloadLastError(kDlLengthProbeFailed);
      return false;
    }
  }
  if (target_path.empty()) {
    if (!request.BuildTargetPath()) return false;
  } else {
    request.set_target_path(target_path);
  }
  std::wstring folder;
  if (GetParentFolder(request.target_path(), &folder)) {
    std::string f = WStringToAnsi(folder);
    if (!platform::IsDirectory(f)) MakeFolders(f);
  }
  int rc = CurlDownloadToFile(&request, resume, total, extra_headers, out_handle, max_recv_bytes_per_s,
                              cancelled);
  if (rc != 0) return false;
  const std::string target = WStringToAnsi(request.target_path());
  // Must be built the same way as in CurlDownloadToFile, which wrote the file under this name.
  const std::string part = target + ".part";
  // rename() replaces an existing target in one step.
  if (std::rename(part.c_str(), target.c_str()) != 0) {
    SetDownloadLastError(kDlNoCode);
    TLOG_INF(L"dl errro%d", kDlNoCode);
    return false;
  }
  return true;
}

// Empty when the plug-in is not loaded; the CHttpRequest constructor then adds no header.
std::string GetHttpBaseHeader() {
  PluginLoader::CPlugin* plugin = CTalvekHelper::GetInstance()->plugin();
  if (!plugin) return {};
  std::string answer;
  plugin->ActionString("NEWPLUGIN_TALVEK_GETHTTPBASEHEADER", "", &answer);
  return answer;
}

// Works on bytes, not characters; each escaped byte becomes three. With a null `keep_set`, "a b"
// gives "a%20b": byte 0x20 splits into the digits 2 and 0.
std::string PercentEncode(const char* bytes, size_t length, const char* keep_set) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The test for 0 matters because strchr also finds a string's terminator, so a NUL byte would
    // otherwise count as kept.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (c != 0 && keep_set && std::strchr(keep_set, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::wstring EncodeUrl(const std::wstring& url) {
  std::string utf8 = WStringToUtf8(url);
  return Utf8ToWString(PercentEncode(utf8.data(), utf8.size(), kUriKeepSet));
}

std::string UrlDecode(const char* bytes, size_t length) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char c = bytes[i];
    // '+' is read as a blank, as in form data, so "a+b%41" becomes "a bA".
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < length && hex(bytes[i + 1]) >= 0 &&
               hex(bytes[i + 2]) >= 0) {
      out += static_cast<char>(hex(bytes[i + 1]) * 16 + hex(bytes[i + 2]));
      i += 2;
    } else {
      // A '%' without two hex digits stays as it is.
      out += c;
    }
  }
  return out;
}

bool IsWellFormedUrl(const std::wstring& url) {
  std::string utf8 = WStringToUtf8(url);
  // Raw non-ASCII bytes and blanks must be escaped before they go on the wire.
  for (unsigned char c : utf8) {
    // Blocks control characters, the blank, DEL and every byte of a non-ASCII character.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  CURLU* u = curl_url();
  if (!u) return false;
  // With no flags libcurl demands a scheme it supports, so "host/a.zip" is not well formed.
  bool ok = curl_url_set(u, CURLUPART_URL, utf8.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

std::wstring FileNameFromUrl(const std::string& text) {
  size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  size_t q = name.find('?');
  if (q != std::string::npos && q != 0) name.resize(q);
  return Utf8ToWString(name);
}

// Keeps the trailing '/': "/d/a.zip" gives "/d/". A path without a '/', or ending in one, returns
// false and leaves `folder` unchanged.
bool GetParentFolder(const std::wstring& path, std::wstring* folder) {
  size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos || slash + 1 == path.size()) return false;
  *folder = path.substr(0, slash + 1);
  return true;
}

// Refuses whatever could lead out of the target folder or cut the path short: separators of both
// kinds, "." and "..", and an embedded NUL, at which the C file functions would stop reading.
bool IsPlainFileName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(L"/\\", 0) == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}
