// The download dispatcher: each package file goes down the direct road (one
// libcurl transfer) or, when the run's CDN-switch decision succeeded, down
// the Quendix road (URL rewritten through Quendix while its CDN is on, up to
// three attempts 10 ms apart, then a CDN report of a successful download).
#ifndef INSTALLER_DOWNLOAD_H_
#define INSTALLER_DOWNLOAD_H_

#include <cstdint>
#include <string>

#include "common/net/ZelmQuenvoHelper.h"
#include "common/net/libcurHelper.h"

class CQuendixSDKHelper;

constexpr int kQuenvoRoadAttempts = 3;
constexpr int kQuenvoRoadRetryPauseMs = 10;

// One package file into `target_path` on the road the process-wide decision
// chose. The error code of a failure is in the thread's last-error value.
// `cancelled` stops a running transfer and any further attempt.
bool DownloadFile(const std::wstring& url, const std::wstring& target_path, bool resume,
                  ProgressFunction progress, const CancelledFunction& cancelled = {});
// The same against a given decision: `quendix_road` is CdnSwitchReady().
bool DownloadFile(const CQuendixSDKHelper& sdk, bool quendix_road, const std::wstring& url,
                  const std::wstring& target_path, bool resume, ProgressFunction progress,
                  const CancelledFunction& cancelled = {});
// Which URL a file is fetched from: Quendix's rewrite when it gave one that
// differs from the origin URL (CDN type 1), else the origin (CDN type 2).
struct FetchChoice {
  std::wstring url;
  int cdn_type = kCdnTypeFromOrigin;
};
FetchChoice ChooseFetchUrl(const std::wstring& origin_url, const std::wstring& rewritten_url);

// The Quendix road: up to `attempts` transfers (resuming the .part file) of
// the rewritten or the origin URL; `record` (may be null) receives the
// outcome, added to its earlier values with `accumulate`. `cap_bytes_per_s`
// limits the origin transfers only (0: none). The last attempt's failure is
// the result: its code is in the record and the last-error value.
bool DownloadViaQuenvo(const CQuendixSDKHelper& sdk, int attempts, const std::wstring& url,
                       const std::wstring& target_path, bool resume, CdnReportInfo* record, bool accumulate,
                       ProgressFunction progress, int64_t cap_bytes_per_s, const CancelledFunction& cancelled = {});

#endif  // INSTALLER_DOWNLOAD_H_
