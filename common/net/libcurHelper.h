// The installer's HTTP client: blocking libcurl transfers on the calling
// worker thread. A generic request returns the body in memory; a file download
// writes "<target>.part" with resume and stall watchdogs and renames it when
// complete; a HEAD probe reads a length.
//
// TLS peers are always verified against the system trust store with host
// name checks; no setting turns that off.
#ifndef COMMON_NET_LIBCURHELPER_H_
#define COMMON_NET_LIBCURHELPER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef void CURL;

// Codes a failed download or length probe leaves in the thread's last-error
// value. Reported values; never renumber.
enum DownloadError : int {
  kDlOk = 0,
  kDlNoCode = 99,                  // failure without a more precise code
  kDlLengthProbeFailed = 100,      // resume asked, probe gave less than 1
  kDlPartOpenFailed = 101,         // .part file cannot be opened
  kDlNoEasyHandle = 102,           // curl_easy_init failed
  kDlProbeOptionFailed = 104,      // option failure in the probe
  kDlProbeTransferFailed = 105,    // probe transfer failed
  kDlProbeLengthUnavailable = 106, // probe length not available
  kDlOptionFailed = 107,           // option failure in a download or request
  kDlNoFileName = 109,             // no usable file name for the target
  kDlCancelled = 110,              // the caller's cancel hook stopped the transfer
  kDlCrash = 8888,                 // exception while a failure was reported
  kDlNoTotal = 9998,               // watchdog: no bytes and no total
  kDlStalled = 9999,               // watchdog: bytes stopped flowing
};

// The calling thread's last-error value (what the download dispatcher reads
// after a failed CurlDownloadFile).
int GetDownloadLastError();
void SetDownloadLastError(int code);

// (bytes done including a resumed prefix, expected total, average bytes/s)
using ProgressFunction = std::function<void(int64_t, int64_t, double)>;
// Polled while a transfer runs; true stops it at the next progress tick of
// libcurl (at least once a second, far more often while bytes flow).
using CancelledFunction = std::function<bool()>;
// libcurl's write callback signature.
using CurlWriteFunction = size_t (*)(char*, size_t, size_t, void*);

// Process-wide libcurl state, created on first use and kept until exit.
class CurlGlobal {
 public:
  static CurlGlobal* GetInstance();
  bool compressed() const { return compressed_; }

 private:
  CurlGlobal();
  bool compressed_ = true;
};

class CHttpRequest {
 public:
  CHttpRequest(const std::string& url, int encode);

  // Method 1 POST, 0 GET. Returns the libcurl code of a failed transfer, else
  // 0 for 2xx and the status otherwise; `status` is always written.
  // When `cancelled` turns true the transfer is aborted: the libcurl code
  // CURLE_ABORTED_BY_CALLBACK, last-error kDlCancelled.
  int Perform(int method, void* response, const std::string& body, int* status,
              const std::string& header_line, int timeout_s,
              const std::vector<std::string>* extra_headers, CurlWriteFunction write_fn,
              const CancelledFunction& cancelled = {});
  // HEAD probe: the declared length, or 0 or less on failure (last-error set).
  int64_t GetDownloadFileLength(const CancelledFunction& cancelled = {});
  std::wstring GetFileName() const;
  bool BuildTargetPath();

  const std::string& url() const { return url_; }
  int encode() const { return encode_; }
  const std::vector<std::string>& extra_headers() const { return extra_headers_; }
  const std::wstring& target_path() const { return target_path_; }
  void set_target_path(const std::wstring& p) { target_path_ = p; }
  void set_target_folder(const std::wstring& f) { target_folder_ = f; }
  void set_progress(ProgressFunction fn) { progress_ = std::move(fn); }
  const ProgressFunction& progress() const { return progress_; }
  // Filled by the probe's header callback.
  std::string& location() { return location_; }
  std::string& file_name() { return file_name_; }

 private:
  std::string url_;
  int encode_ = 0;
  ProgressFunction progress_;
  CURL* probe_handle_ = nullptr;  // valid only while a probe runs
  std::wstring target_folder_;
  std::wstring target_path_;
  std::string location_;
  std::string file_name_;
  std::vector<std::string> extra_headers_;
};

// Blocking generic request; see CHttpRequest::Perform. Without `write_fn` the
// body is appended to the std::string `response`.
int CurlHttpRequest(const std::wstring& url, int method, void* response, const std::string& body,
                    int* status, const std::string& header_line, int timeout_s,
                    const std::vector<std::string>* extra_headers = nullptr,
                    CurlWriteFunction write_fn = nullptr, const CancelledFunction& cancelled = {});

// Downloads into `target_path`. On false the thread's last-error value holds
// a DownloadError, an HTTP status or a libcurl code. With `out_handle` the
// caller receives the last attempt's easy handle and cleans it up. When
// `cancelled` turns true the running transfer (or probe) is aborted and the
// call fails with kDlCancelled.
bool CurlDownloadFile(const std::wstring& url, const std::wstring& target_path, bool resume,
                      ProgressFunction progress,
                      const std::vector<std::string>* extra_headers = nullptr,
                      CURL** out_handle = nullptr, int64_t max_recv_bytes_per_s = 0,
                      const CancelledFunction& cancelled = {});

int64_t GetDownloadFileLength(const std::wstring& url, const CancelledFunction& cancelled = {});

// The Talvek plug-in's base header line; empty without the plug-in.
std::string GetHttpBaseHeader();

// URL text helpers.
constexpr char kUriKeepSet[] = "~!@#$&*()=:/,;?+'";
std::string PercentEncode(const char* bytes, size_t length, const char* keep_set);
std::wstring EncodeUrl(const std::wstring& url);
std::string UrlDecode(const char* bytes, size_t length);
bool IsWellFormedUrl(const std::wstring& url);
std::wstring FileNameFromUrl(const std::string& text);
bool GetParentFolder(const std::wstring& path, std::wstring* folder);
// True for a single plain file name: not empty, no separators, not "." or "..".
bool IsPlainFileName(const std::wstring& name);

namespace libcurHelper {

// The maker's API origins that receive the Talvek base header.
extern const char* const kApiOrigins[5];
// True when `url` is on one of kApiOrigins (the origin must end where the
// URL's authority ends, so "https://origin.evil" is not a match).
bool IsApiOriginUrl(const std::string& url);

// Stall watchdog of one transfer attempt, fed the steady time. The callback
// shell passes libcurl's counters; the decision is kept apart for tests.
class TransferWatchdog {
 public:
  // Bytes that stop changing for longer than this abort the transfer.
  static constexpr int64_t kNoProgressMs = 10000;
  explicit TransferWatchdog(int64_t now_ms) : last_change_ms_(now_ms) {}
  // 0 to go on, else kDlNoTotal (total unknown) or kDlStalled.
  int OnProgress(int64_t now_ms, int64_t total, int64_t done);

 private:
  int64_t last_done_ = 0;
  int64_t last_change_ms_;
};

}  // namespace libcurHelper

#endif  // COMMON_NET_LIBCURHELPER_H_
