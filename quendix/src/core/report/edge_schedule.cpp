/*
 * Builds the signed request for a list of edge nodes, turns the answer into node addresses and
 * rewrites report URLs to pass through such a node. An answer takes two steps:
 * DecodeEdgeScheduleBody goes from hex through AES-CBC and decompression to text, and
 * ParseEdgeScheduleText reads that text as JSON. The functions share no state, and the two steps
 * report failure through their own result codes.
 */
#include "quendix/src/core/report/edge_schedule.h"

#include <cjson/cJSON.h>

#include <memory>
#include <utility>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/digest.h"
#include "quendix/netlib/base/gzip_codec.h"
#include "quendix/netlib/http/url.h"
#include "quendix/netlib/http/url_helpers.h"

namespace zq {
namespace {

// Gives -1 for anything but a hex digit, which the decoder takes as a damaged body.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits url (its fragment dropped) at its query: what comes before the "?"
// and what comes after it.
void SplitQuery(const std::string& url, std::string* before, std::string* query) {
  // The fragment goes first, so a "?" inside it is not taken for the start of a query.
  const std::string whole = url.substr(0, url.find('#'));
  const size_t mark = whole.find('?');
  *before = whole.substr(0, mark);
  *query = mark == std::string::npos ? std::string() : whole.substr(mark + 1);
}

}  // namespace

std::string BuildEdgeScheduleUrl(const std::string& base, uint64_t ts_s, const std::string& secret,
                                 const std::string& version) {
  const std::string ts = std::to_string(ts_s);
  // The signature covers the id, the secret and the same ts string that is sent, but not the
  // version.
  const std::string sign = Md5Hex(std::string(kEdgeScheduleAppId) + secret + ts);
  const size_t hash = base.find('#');
  std::string url = base.substr(0, hash);
  const size_t mark = url.find('?');
  if (mark == std::string::npos) {
    url += '?';
  } else if (mark + 1 != url.size() && url.back() != '&') {
    url += '&';
  }
  url += "ts=" + ts + "&appid=" + kEdgeScheduleAppId + "&sign=" + sign + "&zqv=" + version;
  if (hash != std::string::npos) url += base.substr(hash);
  return url;
}

std::string EdgeNodeReportUrl(const std::string& node, const std::string& report_url) {
  std::string node_base;
  std::string node_query;
  SplitQuery(node, &node_base, &node_query);
  std::string report_base;
  std::string report_query;
  SplitQuery(report_url, &report_base, &report_query);
  const size_t scheme = report_base.find("://");
  // The search starts past "://", or its slashes would be taken for the start of the path.
  const size_t path_at =
      report_base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string path = path_at == std::string::npos ? "/" : report_base.substr(path_at);
  while (!node_base.empty() && node_base.back() == '/') node_base.pop_back();
  std::string query = report_query;
  if (!node_query.empty()) query += (query.empty() ? "" : "&") + node_query;
  return node_base + path + (query.empty() ? "" : "?" + query);
}

EdgeParseResult ParseEdgeScheduleText(const std::string& text) {
  EdgeParseResult result;
  std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
  if (!root) {
    result.code = EdgeParse::kNotJson;
    return result;
  }
  const cJSON* code = cJSON_GetObjectItem(root.get(), "code");
  if (!cJSON_IsNumber(code)) {
    result.code = EdgeParse::kCodeNotNumber;
    return result;
  }
  // valueint drops the fraction, so 0.5 would pass for 0 there; valuedouble catches it.
  if (code->valueint != 0 || code->valuedouble != 0) {
    result.code = EdgeParse::kBadCode;
    result.value = code->valueint;
    return result;
  }
  const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
  if (!cJSON_IsObject(data)) {
    result.code = EdgeParse::kNoData;
    return result;
  }
  const cJSON* invalid = cJSON_GetObjectItem(data, "invalid");
  if (!cJSON_IsNumber(invalid)) {
    result.code = EdgeParse::kInvalidNotNumber;
    return result;
  }
  if (invalid->valueint != 0 || invalid->valuedouble != 0) {
    result.code = EdgeParse::kInvalid;
    result.value = invalid->valueint;
    return result;
  }
  const cJSON* nodes = cJSON_GetObjectItem(data, "nodes");
  if (!cJSON_IsArray(nodes)) {
    result.code = EdgeParse::kNoNodes;
    return result;
  }
  const cJSON* node = nullptr;
  // A malformed element costs only itself, so kOk can come with an empty node list.
  cJSON_ArrayForEach(node, nodes) {
    if (!cJSON_IsObject(node)) continue;
    const cJSON* lines = cJSON_GetObjectItem(node, "lines");
    if (!cJSON_IsArray(lines)) continue;
    const cJSON* line = nullptr;
    cJSON_ArrayForEach(line, lines) {
      if (!cJSON_IsObject(line)) continue;
      const cJSON* addr = cJSON_GetObjectItem(line, "addr");
      if (!cJSON_IsString(addr) || !IsValidUrl(std::string(addr->valuestring))) continue;
      // Copies the string, since the JSON tree that holds it is freed on return.
      result.nodes.emplace_back(addr->valuestring);
    }
  }
  return result;
}

EdgeDecode DecodeEdgeScheduleBody(const std::string& hex, const AesCbc& aes, std::string* text) {
  if (hex.empty() || hex.size() % 2 != 0) return EdgeDecode::kDecryptFailed;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return EdgeDecode::kDecryptFailed;
    // Two digits make one byte, high half first: "4a" gives 4 << 4 | 10 = 74.
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  std::pair<bool, std::string> plain = aes.Decrypt(std::move(bytes));
  if (!plain.first) return EdgeDecode::kDecryptFailed;
  std::string out;
  // Inflates into a local under a size limit, so *text changes only when every step succeeded.
  std::pair<int, std::string> inflated =
      GzipDecompress(out, plain.second.data(), plain.second.size(), kMaxEdgeScheduleTextBytes);
  if (inflated.first != kGzipOk) return EdgeDecode::kInflateFailed;
  *text = std::move(out);
  return EdgeDecode::kOk;
}

bool SameEdgeNode(const std::string& node, const std::string& url) {
  Url a;
  Url b;
  // A URL that does not parse matches nothing, not even itself.
  if (!a.Parse(node) || !b.Parse(url)) return false;
  return a.schema == b.schema && a.host == b.host && a.port == b.port;
}

}  // namespace zq
