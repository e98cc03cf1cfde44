/*
 * Asks the server for the files to download and fills a DownloadInfoList. The environment, release
 * or test, is chosen first and picks the app id, the private key and the server together. The
 * machine facts, a timestamp and a fresh nonce then become a signed JSON body, which is sent, and
 * the answer is parsed with the platform name that went into the request. GetDownloadInfosFor
 * takes given facts; GetDownloadInfos collects the live ones.
 */
#include "installer/downloadInfo.h"

#include <jsoncpp/json/json.h>
#include <openssl/crypto.h>

#include <chrono>
#include <map>

#include "common/FileUtils.h"
#include "common/logger.h"
#include "common/net/CompactJson.h"
#include "installer/aventro_setting.h"
#include "installer/command_line.h"
#include "installer/download_info_answer.h"
#include "installer/request_signing.h"
#include "installer/sign_key.h"
#include "quendix/netlib/log/url_for_log.h"

namespace {

constexpr char kReleaseAppId[] = "5730918264401729";
constexpr char kTestAppId[] = "6204817395528840";
constexpr char kReleaseOrigin[] = "https://dl.velunai.example";
constexpr char kTestOrigin[] = "https://dl-test.velunai.example";
constexpr char kInfoPath[] = "/sorvic-op/api/pc/dl/v1/url";
constexpr char kContentTypeLine[] = "Content-Type:application/json; charset=utf-8";
constexpr int kRequestTimeoutS = 30;
constexpr int kNoncePicks = 16;

// Wall-clock time, since the value is sent to another machine, where a steady clock's count would
// mean nothing.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool IsReleaseEnv() {
  if (HasCmdOption("vl-env")) {
    // The option wins over the settings file: "--vl-env" alone or with an empty value means
    // release, "--vl-env=test" or another text means test.
    std::string v = GetCmdOptionValue("vl-env");
    return v.empty() || v == "release";
  }
  // Read once: a changed setting has no effect on the rest of this run.
  static const bool release = GetConfigIniValue("env", "release") == "release";
  return release;
}

std::string DownloadInfoOrigin(bool production) { return production ? kReleaseOrigin : kTestOrigin; }


bool BuildRequestBody(bool production, std::string* body, std::string* platform) {
  RequestStamp stamp;
  stamp.timestamp_ms = NowMs();
  stamp.nonce = GenerateNonce(kNoncePicks);
  return BuildRequestBodyFrom(production, CollectMachineFacts(), stamp, body, platform);
}

bool BuildRequestBodyFrom(bool production, const MachineFacts& facts, const RequestStamp& stamp,
                          std::string* body, std::string* platform) {
  // The map keeps the names sorted, so the signer gets them in the same order for each request.
  std::map<std::string, std::string> params;
  params["appId"] = production ? kReleaseAppId : kTestAppId;
  params["nonce"] = stamp.nonce;
  params["sign_type"] = "RSA2";
  params["timestamp"] = std::to_string(stamp.timestamp_ms);
  params["sn"] = facts.serial;
  TLOG_INF(L"sn: %S", facts.serial.c_str());
  params["mtm"] = GetMtm(facts);
  TLOG_INF(L"mtm: %S", params["mtm"].c_str());
  params["channel"] = facts.channel;
  TLOG_INF(L"channel: %S", facts.channel.c_str());
  params["platform"] = GetPlatformName(facts);
  TLOG_INF(L"arch: %S", params["platform"].c_str());
  *platform = params["platform"];
  params["mt"] = GetMt(facts);
  TLOG_INF(L"mt: %S", params["mt"].c_str());
  params["os"] = facts.os_name;
  params["clientVersion"] = facts.client_version;
  params["positionId"] = "2";

  std::string pem = DecryptPrivateKey(LoadKeyBlob(production));
  std::string sign = MakeSign(params, pem);
  // The key lives only for this call.
  OPENSSL_cleanse(&pem[0], pem.size());

  Json::Value root(Json::objectValue);
  // The timestamp is signed as text but sent as a number, so it is left out here and added below.
  for (const auto& [name, value] : params) {
    if (name != "timestamp") root[name] = value;
  }
  root["timestamp"] = Json::Int64(stamp.timestamp_ms);
  // Added after signing, because a signature cannot cover itself.
  root["sign"] = sign;
  *body = CompactJson(root);
  TLOG_DBG(L"send msg: %S", body->c_str());
  return true;
}

bool GetDownloadInfosFor(const MachineFacts& facts, DownloadInfoList* list, bool* not_supported,
                         const CancelledFunction& cancelled) {
  // Reset first, so a failed request leaves no files from an earlier one in the list.
  list->status = 0;
  list->files.clear();
  *not_supported = false;
  bool production = IsReleaseEnv();
  TLOG_INF(production ? L"线上环境" : L"测试环境");
  RequestStamp stamp;
  stamp.timestamp_ms = NowMs();
  stamp.nonce = GenerateNonce(kNoncePicks);
  std::string body;
  std::string platform;
  BuildRequestBodyFrom(production, facts, stamp, &body, &platform);
  std::string url = DownloadInfoOrigin(production) + kInfoPath;
  TLOG_INF(L"url: %S", lm::UrlForLog(url).c_str());
  std::string response;
  int status = 0;
  int result = CurlHttpRequest(Utf8ToWString(url), 1, &response, body, &status, kContentTypeLine,
                               kRequestTimeoutS, nullptr, nullptr, cancelled);
  TLOG_INF(L"GetDownloadInfos result = %d, statusCode = %d", result, status);
  TLOG_INF(L"GetDownloadInfos response: %S", response.c_str());
  // Returning here leaves not_supported false, so the caller can tell a failed request from an
  // answer that set the flag.
  if (result != 0 || status != 200) return false;
  return ParseDownloadInfoResponse(response, platform, facts, list, not_supported);
}

bool GetDownloadInfos(DownloadInfoList* list, bool* not_supported, const CancelledFunction& cancelled) {
  return GetDownloadInfosFor(CollectMachineFacts(), list, not_supported, cancelled);
}
