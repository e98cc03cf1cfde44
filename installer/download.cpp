#include "installer/download.h"

#include <curl/curl.h>

#include <chrono>
#include <thread>

#include "common/logger.h"
#include "common/net/QuendixSDKHelper.h"

FetchChoice ChooseFetchUrl(const std::wstring& origin_url, const std::wstring& rewritten_url) {
  FetchChoice c;
  c.url = origin_url;
  if (!rewritten_url.empty() && rewritten_url != origin_url) {
    c.url = rewritten_url;
    c.cdn_type = kCdnTypeThroughQuendix;
  }
  return c;
}

namespace {

// Up to `attempts` transfers of `fetch_url`, 10 ms apart after a failure;
// the successful transfer's time and length. The last-error value holds the
// last failure's code.
bool FetchWithRetries(int attempts, const std::wstring& fetch_url, const std::wstring& target_path, bool resume,
                      const ProgressFunction& progress, int64_t cap_bytes_per_s, const CancelledFunction& cancelled,
                      int64_t* time_ms, int64_t* length) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0 && cancelled && cancelled()) break;
    CURL* handle = nullptr;
    // Each attempt gets its own copy of the progress function.
    bool ok = CurlDownloadFile(fetch_url, target_path, resume, progress, nullptr, &handle, cap_bytes_per_s,
                               cancelled);
    if (ok) {
      // A .part file found complete ran no transfer and has no handle: 0, 0.
      if (handle != nullptr) {
        curl_off_t us = 0;
        if (curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &us) == CURLE_OK) *time_ms = us / 1000;
        curl_off_t bytes = 0;
        if (curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &bytes) == CURLE_OK) *length = bytes;
        curl_easy_cleanup(handle);
      }
      return true;
    }
    const int error = GetDownloadLastError();
    if (handle) curl_easy_cleanup(handle);
    if (error == kDlCancelled) break;
    if (attempt + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(kQuenvoRoadRetryPauseMs));
    SetDownloadLastError(error);
  }
  return false;
}

}  // namespace

bool DownloadViaQuenvo(const CQuendixSDKHelper& sdk, int attempts, const std::wstring& url,
                       const std::wstring& target_path, bool resume, CdnReportInfo* record, bool accumulate,
                       ProgressFunction progress, int64_t cap_bytes_per_s, const CancelledFunction& cancelled) {
  std::wstring rewritten;
  if (sdk.quendix_cdn_on()) {
    TLOG_INF(L"(zq_rewrite_url)launch");
    rewritten = sdk.RewriteUrl(url);
  }
  FetchChoice choice = ChooseFetchUrl(url, rewritten);
  if (choice.cdn_type == kCdnTypeFromOrigin) {
    // Quendix left the URL alone (or is not in use): the origin, directly.
    TLOG_DBG(L"not use Quendix");
  } else {
    TLOG_DBG(L"use Quendix");
    int rc = sdk.SetKeyValue("", kZqKeyDownloadBufferLimit, static_cast<int64_t>(cap_bytes_per_s / 1.5));
    if (rc != 0) TLOG_DBG(L"set limit error: %d", rc);
  }
  int64_t time_ms = 0;
  int64_t length = 0;
  bool ok = FetchWithRetries(attempts, choice.url, target_path, resume, progress,
                             choice.cdn_type == kCdnTypeFromOrigin ? cap_bytes_per_s : 0, cancelled, &time_ms,
                             &length);
  // A transfer that finished within the clock's millisecond still took time;
  // a zero would read as "no download" and drop its report.
  if (ok && length > 0 && time_ms <= 0) time_ms = 1;
  if (record != nullptr) {
    record->cdn_type = choice.cdn_type;
    record->file_url = url;
    record->total_time_ms = accumulate ? record->total_time_ms + time_ms : time_ms;
    record->content_length = accumulate ? record->content_length + length : length;
    record->error_code = ok ? 0 : GetDownloadLastError();
  }
  return ok;
}

bool DownloadFile(const CQuendixSDKHelper& sdk, bool quendix_road, const std::wstring& url,
                  const std::wstring& target_path, bool resume, ProgressFunction progress,
                  const CancelledFunction& cancelled) {
  if (url.empty() || target_path.empty()) return false;
  if (!quendix_road) {
    TLOG_INF(L"not use quenvo localPath: %s", target_path.c_str());
    return CurlDownloadFile(url, target_path, resume, std::move(progress), nullptr, nullptr, 0, cancelled);
  }
  TLOG_INF(L"use quenvo localPath: %s", target_path.c_str());
  CdnReportInfo record;
  bool ok = DownloadViaQuenvo(sdk, kQuenvoRoadAttempts, url, target_path, resume, &record, false,
                              std::move(progress), 0, cancelled);
  const int error = GetDownloadLastError();
  // A closing wizard does not wait for a report.
  if (!(cancelled && cancelled())) (void)ReportCdnResult(sdk, record, ok, kZelmProductKey, cancelled);
  SetDownloadLastError(error);
  return ok;
}

bool DownloadFile(const std::wstring& url, const std::wstring& target_path, bool resume,
                  ProgressFunction progress, const CancelledFunction& cancelled) {
  return DownloadFile(*CQuendixSDKHelper::GetInstance(), CdnSwitchReady(), url, target_path, resume,
                      std::move(progress), cancelled);
}
