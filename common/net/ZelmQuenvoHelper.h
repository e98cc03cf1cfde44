// The maker's CDN-switch service as the installer sees it: where the
// configuration and report endpoints are, what the configuration answer
// means, and the report sent after each download on the Quendix road.
//
// Everything here blocks its calling thread on HTTPS requests (libcurl, peer
// always verified); each request has its own time-out.
#ifndef COMMON_NET_ZELMQUENVOHELPER_H_
#define COMMON_NET_ZELMQUENVOHELPER_H_

#include <cstdint>
#include <string>

#include "common/net/libcurHelper.h"

class CQuendixSDKHelper;

// Product keys of the CDN product table.
constexpr char kZelmProductKey[] = "ZELM_PRODUCT";
constexpr char kAventroProductKey[] = "AVENTRO_PRODUCT";
constexpr char kTrovaneProductKey[] = "AVENTRO_PRODUCT_TROVANE";
constexpr char kVaskelProductKey[] = "VASKEL_PRODUCT";

// The maker's two origins of the CDN-switch service.
constexpr char kCdnSwitchOrigin[] = "https://cdnswitch.velunai.example";
constexpr char kCdnReportOrigin[] = "https://cdnreport.velunai.example";

// Developer settings ([config] of config.ini) and their length limits.
constexpr char kSettingCdnSwitch[] = "cdn_wsitch";
constexpr char kSettingQuenvoUrl[] = "quenvo_url";
constexpr char kSettingQuenvoReport[] = "quenvo_report";
constexpr size_t kMaxCdnSwitchSettingChars = 63;
constexpr size_t kMaxQuenvoUrlSettingChars = 127;

// Values of "cdn_wsitch" and of the report's "cdnType".
constexpr char kCdnTypeQuendix[] = "kelvar";
constexpr char kCdnTypeOrigin[] = "caldrix";

// Results of the CDN-switch decision and of the report. Logged and compared;
// never renumber. Besides these, a server's own "code", an HTTP status and
// Quendix's negative open codes pass through unchanged.
enum CdnSwitchResult : int {
  kCdnSwitchOk = 0,
  kCdnSwitchNotRun = -100,       // the decision has not been made yet
  kCdnReportIncomplete = -2,     // report: no length or no time in the record
  kCdnDllMissing = 102,          // Quendix chosen, its library file is missing
  kCdnExportMissing = 103,       // Quendix chosen, an essential export is missing
  kCdnReportOff = 104,           // report: this run does not report
  kCdnLoadFailed = 126,          // the library was refused (digest) or failed to load
  kCdnSwitchForbidden = 900,     // the product family's global switch forbids Quendix
  kCdnAnswerNotJson = 1000,      // the configuration answer is not JSON
};

// The server's success code in both answers.
constexpr int kCdnServerOk = 10000;

// Every configuration and report request gives up after this.
constexpr int kCdnRequestTimeoutS = 30;
constexpr int kCdnRequestAttempts = 3;
// The configuration requests of one decision share this budget, so the
// decision (made before the window shows) never waits longer.
constexpr int kCdnSwitchFetchBudgetMs = 30000;
constexpr int kCdnSwitchRetryPauseMs = 10;

// The two sampling ratios of the configuration answer.
struct CdnSwitchConfig {
  int report_ratio = 0;
  int report_count = 0;
  int zq_cdn_ratio = 0;
  int zq_cdn_count = 0;
};

// What one download on the Quendix road reports.
struct CdnReportInfo {
  int cdn_type = 2;           // 1 through Quendix (rewritten URL), 2 from the origin
  int error_code = 0;         // 0, or the last attempt's error code
  int64_t content_length = 0; // bytes of the successful transfer; else 0
  int64_t total_time_ms = 0;  // duration of the successful transfer; else 0
  std::wstring file_url;      // the URL the caller asked for, before any rewrite
};
constexpr int kCdnTypeThroughQuendix = 1;
constexpr int kCdnTypeFromOrigin = 2;

// The table URL of `product_key` on its origin, or the config.ini override;
// empty for an unknown key (even with an override).
std::wstring GetCdnSwitchConfigUrl(const std::string& product_key);
std::wstring GetCdnReportUrl(const std::string& product_key);

// "<config url>?appChannel=<channel>&appVersion=<version>", both values
// percent-encoded.
std::wstring BuildCdnSwitchRequestUrl(const std::wstring& config_url, const std::string& channel,
                                      const std::string& version);

// The result of one configuration answer: kCdnAnswerNotJson, the server's
// code when it is not kCdnServerOk, else 0. The "data" integers that are
// present and fit an int replace the fields of `config`.
int ParseCdnSwitchAnswer(const std::string& body, CdnSwitchConfig* config);

// Up to three GETs, 10 ms apart after a failure, within the fetch budget.
// 0 when the answer was usable, the server's code, kCdnAnswerNotJson, or the
// last HTTP status (0 when no answer ever came). `requests` counts the GETs.
int FetchCdnSwitchConfig(const std::wstring& request_url, CdnSwitchConfig* config, int* requests = nullptr);

// The product family's global switch "dlbyquenvo" through the export
// "ZK_GetGlobalConfigNew" of `module` (null or no export: allowed). Uncached.
bool QuenvoAllowedByModule(void* module);
// The same for the loaded Talvek plug-in, asked once per process.
bool IsQuenvoDownloadAllowed();

// The report body: compact JSON, keys in byte order, ending with a line feed.
// "downSpeed" and "fileSize" only when both length and time are above 0.
std::string BuildCdnReportBody(const std::string& channel, const std::string& version,
                               const std::string& device_no, const std::string& pc_type,
                               const CdnReportInfo& record, bool download_result);
// 0 for "code" 10000, the code for another integer "code", else `status`.
int ParseCdnReportAnswer(const std::string& body, int status);

// Sends the report (up to three POSTs without pause); see ParseCdnReportAnswer,
// or the last HTTP status when every attempt failed.
// `cancelled` aborts the running POST and any further one.
int SendCdnReport(const CQuendixSDKHelper& sdk, const std::wstring& report_url,
                  const CdnReportInfo& record, bool download_result,
                  const CancelledFunction& cancelled = {});
// 0 when nothing was due or the server took it; the switch result when the
// decision failed; kCdnReportIncomplete; kCdnReportOff; else SendCdnReport's.
int ReportCdnResult(const CQuendixSDKHelper& sdk, const CdnReportInfo& record, bool download_result,
                    const std::string& product_key, const CancelledFunction& cancelled = {});

#endif  // COMMON_NET_ZELMQUENVOHELPER_H_
