#ifndef QUENDIX_SRC_CORE_REPORT_EDGE_SCHEDULE_H_
#define QUENDIX_SRC_CORE_REPORT_EDGE_SCHEDULE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq {

class AesCbc;

// The application id the edge schedule service knows the library by; sent in
// the clear and part of the signed text.
constexpr char kEdgeScheduleAppId[] = "10002";
// The answer is a short list of addresses; anything past these is refused.
constexpr size_t kMaxEdgeScheduleBodyBytes = 256 * 1024;
constexpr size_t kMaxEdgeScheduleTextBytes = 1024 * 1024;

// base + "?ts=" + ts + "&appid=" + appid + "&sign=" + MD5 hex of (appid +
// secret + ts) + "&zqv=" + version, appended without escaping. A base that
// has a query keeps it and gets "&ts=" (nothing more after a trailing "?" or
// "&"); the parameters go before a fragment.
std::string BuildEdgeScheduleUrl(const std::string& base, uint64_t ts_s, const std::string& secret,
                                 const std::string& version);

// The URL a report goes to through an edge node: the node's scheme,
// authority and path, then the report URL's path, then the report URL's
// query and the node's own joined with "&" (fragments dropped).
std::string EdgeNodeReportUrl(const std::string& node, const std::string& report_url);

// Why an answer gave no nodes; the texts are the error lines.
enum class EdgeParse {
  kOk,
  kNotJson,       // "parse json failed"
  kCodeNotNumber, // "schedule code is not number."
  kBadCode,       // "error schedule code: %d"
  kNoData,        // "schedule data is invalid"
  kInvalidNotNumber,
  kInvalid,       // "code invalid is: %d "
  kNoNodes,       // "nodes invalid"
};

struct EdgeParseResult {
  EdgeParse code = EdgeParse::kOk;
  int value = 0;                   // "code" or "invalid" when those failed
  std::vector<std::string> nodes;  // addresses that parse as URLs, in order
};

// Reads the service's JSON answer; elements that are not what they should be
// are skipped.
EdgeParseResult ParseEdgeScheduleText(const std::string& text);

enum class EdgeDecode { kOk, kDecryptFailed, kInflateFailed };
// Hex text of the AES-CBC ciphertext of gzip or zlib data. Odd length or a
// character that is not a hex digit counts as a decrypt failure.
EdgeDecode DecodeEdgeScheduleBody(const std::string& hex, const AesCbc& aes, std::string* text);

// Whether url goes to node: scheme, host and port compared whole.
bool SameEdgeNode(const std::string& node, const std::string& url);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_EDGE_SCHEDULE_H_
