// The CDN-switch service's answers, and the request URL built around a
// channel and version the installer carries. The two answer readers agree
// on the server's code; a refused answer changes no ratio; the query keeps
// exactly its two parameters whatever the channel holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/net/ZelmQuenvoHelper.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Strict: a '%' not followed by two hex digits fails the check.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || Hex(text[i + 1]) < 0 || Hex(text[i + 2]) < 0) abort();
    out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
    i += 2;
  }
  return out;
}

bool SameConfig(const CdnSwitchConfig& a, const CdnSwitchConfig& b) {
  return a.report_ratio == b.report_ratio && a.report_count == b.report_count &&
         a.zq_cdn_ratio == b.zq_cdn_ratio && a.zq_cdn_count == b.zq_cdn_count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  CdnSwitchConfig before;
  before.report_ratio = -7;
  before.report_count = -8;
  before.zq_cdn_ratio = -9;
  before.zq_cdn_count = -10;
  CdnSwitchConfig config = before;
  const int rc = ParseCdnSwitchAnswer(body, &config);
  if (rc != kCdnSwitchOk && !SameConfig(config, before)) abort();
  // The report reader gives the HTTP status back when the answer has no
  // integer code; two statuses tell that apart from a code equal to one.
  const int report = ParseCdnReportAnswer(body, 777);
  const bool no_code = report == 777 && ParseCdnReportAnswer(body, 778) == 778;
  if (no_code) {
    if (rc != kCdnAnswerNotJson && rc != kCdnSwitchOk) abort();
  } else if (rc != report) {
    abort();
  }

  // Channel and version: the input split at its first NUL.
  const size_t cut = body.find('\0');
  const std::string channel = body.substr(0, cut);
  const std::string version = cut == std::string::npos ? std::string() : body.substr(cut + 1);
  const std::string url = WStringToUtf8(
      BuildCdnSwitchRequestUrl(L"https://cdnswitch.velunai.example/v1/cdnswitch", channel, version));
  const size_t q = url.find('?');
  if (q == std::string::npos || url.find('#') != std::string::npos) abort();
  std::vector<std::string> pieces;
  for (size_t start = q + 1;;) {
    const size_t amp = url.find('&', start);
    pieces.push_back(url.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  if (pieces.size() != 2 || pieces[0].compare(0, 11, "appChannel=") != 0 ||
      pieces[1].compare(0, 11, "appVersion=") != 0) {
    abort();
  }
  if (PercentDecode(pieces[0].substr(11)) != channel || PercentDecode(pieces[1].substr(11)) != version) abort();
  return 0;
}
