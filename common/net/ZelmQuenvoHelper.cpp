/*
 * Talks to the CDN-switch and report services: builds their URLs and bodies, sends them with a
 * limited number of attempts and reduces each answer to one int. FetchCdnSwitchConfig supplies the
 * ratios that CQuendixSDKHelper draws against; after a download, ReportCdnResult reads that
 * object's outcome to decide whether a report goes out. Server codes, request statuses and local
 * constants share the same return value, so the order of the checks decides which one a caller
 * sees.
 */
#include "common/net/ZelmQuenvoHelper.h"

#include <json/json.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "common/FileUtils.h"
#include "common/TalvekHelper.h"
#include "common/net/CompactJson.h"
#include "common/net/QuendixSDKHelper.h"
#include "common/net/libcurHelper.h"
#include "platform/config_ini.h"
#include "platform/shared_module.h"
#include "platform/steady_clock.h"

namespace {

// The paths are joined to their origin by plain concatenation, with no slash added.
struct CdnProduct {
  const char* key;
  const char* config_path;
  const char* report_path;
};

// Every configuration path lies on the CDN-switch origin, every report path
// on the report origin.
constexpr CdnProduct kCdnProductTable[] = {
    {kZelmProductKey, "/velstore-exchange/rest/v1/cdnswitch/100010/upgrade",
     "/velstore-exchange-report/rest/v1/report/cdnswitch/100010/upgrade"},
    {kAventroProductKey, "/velstore-exchange/rest/v1/cdnswitch/100021/download-v2",
     "/velstore-exchange/rest/v1/report/cdnswitch/100021/download-v2"},
    {kTrovaneProductKey, "/velstore-exchange/rest/v1/cdnswitch/100021/download-v3",
     "/velstore-exchange/rest/v1/report/cdnswitch/100021/download-v3"},
    {kVaskelProductKey, "/velstore-exchange/rest/v1/cdnswitch/100022/upgrade",
     "/velstore-exchange-report/rest/v1/report/cdnswitch/100022/upgrade"},
};

constexpr char kReportContentType[] = "Content-Type:application/json; charset=utf-8";
constexpr char kGlobalConfigExport[] = "ZK_GetGlobalConfigNew";
constexpr char kGlobalConfigKey[] = "dlbyquenvo";

using GlobalConfigFn = const char* (*)(const char* key);

const CdnProduct* FindProduct(const std::string& key) {
  for (const CdnProduct& p : kCdnProductTable) {
    if (key == p.key) return &p;
  }
  return nullptr;
}

// A local setting replaces the whole URL, origin included, for any product in the table. An
// unknown product returns an empty URL before the setting is read.
std::wstring SettingOr(const char* key, const std::string& fallback) {
  std::string value = platform::ConfigIniReadString("config", key, "");
  if (value.size() > kMaxQuenvoUrlSettingChars) value.resize(kMaxQuenvoUrlSettingChars);
  return Utf8ToWString(value.empty() ? fallback : value);
}

// On failure *out keeps its value, so a default survives. A missing key reads as a null value in
// jsoncpp, which the type test refuses like any other wrong type.
bool ReadInt(const Json::Value& obj, const char* key, int* out) {
  const Json::Value& v = obj[key];
  // isInt: an integer that fits a 32-bit int (no fractions, no strings).
  if (!v.isInt()) return false;
  *out = v.asInt();
  return true;
}

bool ParseJson(const std::string& body, Json::Value* root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(body.data(), body.data() + body.size(), root, &errors);
}

}  // namespace

std::wstring GetCdnSwitchConfigUrl(const std::string& product_key) {
  const CdnProduct* p = FindProduct(product_key);
  if (p == nullptr) return {};
  return SettingOr(kSettingQuenvoUrl, std::string(kCdnSwitchOrigin) + p->config_path);
}

std::wstring GetCdnReportUrl(const std::string& product_key) {
  const CdnProduct* p = FindProduct(product_key);
  if (p == nullptr) return {};
  return SettingOr(kSettingQuenvoReport, std::string(kCdnReportOrigin) + p->report_path);
}

std::wstring BuildCdnSwitchRequestUrl(const std::wstring& config_url, const std::string& channel,
                                      const std::string& version) {
  // Encoded so that a channel holding '&' or '#' cannot add or cut parameters.
  const std::string c = PercentEncode(channel.data(), channel.size(), nullptr);
  const std::string v = PercentEncode(version.data(), version.size(), nullptr);
  return config_url + L"?appChannel=" + Utf8ToWString(c) + L"&appVersion=" + Utf8ToWString(v);
}

int ParseCdnSwitchAnswer(const std::string& body, CdnSwitchConfig* config) {
  Json::Value root;
  if (!ParseJson(body, &root)) return kCdnAnswerNotJson;
  // isObject has to come first, because jsoncpp does not allow a lookup by key in an array or a
  // scalar. JSON without an integer code is accepted and leaves config as it came in.
  if (!root.isObject() || !root["code"].isInt()) return kCdnSwitchOk;
  const int code = root["code"].asInt();
  // Returned before data is looked at, so an error answer cannot change the ratios.
  if (code != kCdnServerOk) return code;
  const Json::Value& data = root["data"];
  // Each member is read on its own, so one that is missing or mistyped does not stop the others. A
  // sample still needs both halves of its pair, since DrawSample refuses a ratio or count of 0.
  if (data.isObject()) {
    ReadInt(data, "reportRatio", &config->report_ratio);
    ReadInt(data, "reportCount", &config->report_count);
    ReadInt(data, "zqCdnRatio", &config->zq_cdn_ratio);
    ReadInt(data, "zqCdnCount", &config->zq_cdn_count);
  }
  return kCdnSwitchOk;
}

int FetchCdnSwitchConfig(const std::wstring& request_url, CdnSwitchConfig* config, int* requests) {
  if (requests) *requests = 0;
  // One budget covers all attempts and the pauses between them, so a slow first request leaves
  // less time for the next.
  const int64_t deadline_ms = platform::SteadyMs() + kCdnSwitchFetchBudgetMs;
  int status = 0;
  for (int attempt = 0; attempt < kCdnRequestAttempts; ++attempt) {
    const int64_t left_ms = deadline_ms - platform::SteadyMs();
    if (left_ms < 1000) break;  // libcurl's time-out counts whole seconds
    // Rounded down so that a request does not outlast the budget: with 3500 ms left it gets at
    // most 3 seconds. The test above keeps the rounded value from becoming 0.
    const int timeout_s = static_cast<int>(std::min<int64_t>(kCdnRequestTimeoutS, left_ms / 1000));
    std::string body;
    status = 0;
    if (requests) ++*requests;
    int rc = CurlHttpRequest(request_url, 0, &body, "", &status, "", timeout_s);
    // A return of 0 ends the loop whatever the body says; an answer that is not JSON or carries an
    // error code is not asked for again.
    if (rc == 0) return ParseCdnSwitchAnswer(body, config);
    // No pause after the last attempt, as nothing follows it.
    if (attempt + 1 < kCdnRequestAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kCdnSwitchRetryPauseMs));
    }
  }
  return status;
}

// Allows unless told otherwise: no module, no export, a null answer and an empty one all return
// true. Only a non-empty answer other than "1", such as "0", forbids.
bool QuenvoAllowedByModule(void* module) {
  if (module == nullptr) return true;
  auto fn = reinterpret_cast<GlobalConfigFn>(platform::ModuleSymbol(module, kGlobalConfigExport));
  if (fn == nullptr) return true;
  const char* answer = fn(kGlobalConfigKey);
  const std::string value = answer ? answer : "";
  return value.empty() || value == "1";
}

bool IsQuenvoDownloadAllowed() {
  // Asked once per process. A module that becomes available after the first call no longer changes
  // the answer.
  static const bool allowed = QuenvoAllowedByModule(CTalvekHelper::GetInstance()->module());
  return allowed;
}

std::string BuildCdnReportBody(const std::string& channel, const std::string& version,
                               const std::string& device_no, const std::string& pc_type,
                               const CdnReportInfo& record, bool download_result) {
  Json::Value root(Json::objectValue);
  root["appChannel"] = channel;
  root["appVersion"] = version;
  root["cdnType"] = record.cdn_type == kCdnTypeThroughQuendix ? kCdnTypeQuendix : kCdnTypeOrigin;
  root["deviceNo"] = device_no;
  // The speed is in bytes per second: 5000000 bytes in 2000 ms give 2500000. The test prevents a
  // division by zero and leaves both members out when either number is missing.
  if (record.total_time_ms > 0 && record.content_length > 0) {
    const double seconds = static_cast<double>(record.total_time_ms) / 1000.0;
    root["downSpeed"] = static_cast<Json::Int64>(static_cast<double>(record.content_length) / seconds);
    root["fileSize"] = static_cast<Json::Int64>(record.content_length);
  }
  root["downStatus"] = download_result;
  root["errorCode"] = record.error_code;
  root["fileurl"] = WStringToUtf8(record.file_url);
  root["pctype"] = pc_type;
  // The compact writer's form, with one closing line feed.
  return CompactJson(root) + "\n";
}

int ParseCdnReportAnswer(const std::string& body, int status) {
  Json::Value root;
  // Without an integer code in the body, the request's own status is the best answer there is.
  if (!ParseJson(body, &root) || !root.isObject() || !root["code"].isInt()) return status;
  const int code = root["code"].asInt();
  return code == kCdnServerOk ? 0 : code;
}

int SendCdnReport(const CQuendixSDKHelper& sdk, const std::wstring& report_url, const CdnReportInfo& record,
                  bool download_result, const CancelledFunction& cancelled) {
  // Built once, so each attempt sends the same record. Unlike the configuration fetch, the
  // attempts follow each other without a pause.
  const std::string body = BuildCdnReportBody(sdk.channel(), sdk.version(), WStringToUtf8(QueryDeviceSNHash()),
                                              WStringToUtf8(QueryMachineType()), record, download_result);
  int status = 0;
  for (int attempt = 0; attempt < kCdnRequestAttempts; ++attempt) {
    if (cancelled && cancelled()) break;
    // Fresh for each attempt, so that text left by a failed one cannot mix with the next answer.
    std::string answer;
    status = 0;
    if (CurlHttpRequest(report_url, 1, &answer, body, &status, kReportContentType, kCdnRequestTimeoutS, nullptr,
                        nullptr, cancelled) == 0) {
      return ParseCdnReportAnswer(answer, status);
    }
  }
  return status;
}

int ReportCdnResult(const CQuendixSDKHelper& sdk, const CdnReportInfo& record, bool download_result,
                    const std::string& product_key, const CancelledFunction& cancelled) {
  // Has to precede the test of switch_result: a forbidden run never got past kCdnSwitchNotRun,
  // which would otherwise be returned as a failure.
  if (!sdk.quenvo_allowed()) return kCdnSwitchOk;
  const std::wstring url = GetCdnReportUrl(product_key);
  // Failures to load or bind the library end here too, so such a run sends no reports.
  if (sdk.switch_result() != kCdnSwitchOk) return sdk.switch_result();
  // A failed download has neither: only successful downloads are reported.
  if (record.content_length <= 0 || record.total_time_ms <= 0) return kCdnReportIncomplete;
  // The flag was drawn or forced once in the decision, so a run reports either all its complete
  // downloads or none.
  if (!sdk.report_on()) return kCdnReportOff;
  return SendCdnReport(sdk, url, record, download_result, cancelled);
}
