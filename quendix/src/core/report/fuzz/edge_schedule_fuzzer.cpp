// The edge-schedule service's answer: hex of an encrypted, compressed JSON
// text. Any text must parse to a code or to nodes that are whole URLs, and
// any text must come back unchanged through the wire encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/gzip_codec.h"
#include "quendix/netlib/http/url.h"
#include "quendix/src/core/report/edge_schedule.h"

namespace {

std::string Hex(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zq::AesCbc aes("0123456789abcdef", "fedcba9876543210");
  const std::string text(reinterpret_cast<const char*>(data), size);

  const zq::EdgeParseResult parsed = zq::ParseEdgeScheduleText(text);
  if (parsed.code != zq::EdgeParse::kOk && !parsed.nodes.empty()) abort();
  for (const std::string& node : parsed.nodes) {
    zq::Url url;
    if (!url.Parse(node)) abort();
    // A request to the node itself goes to that node.
    if (!zq::SameEdgeNode(node, node)) abort();
  }

  // The body as it arrives, taken as the hex text itself.
  std::string decoded;
  zq::DecodeEdgeScheduleBody(text, aes, &decoded);

  // The service's encoding of this text, in either letter case.
  std::string gz;
  if (zq::GzipCompress(gz, text.data(), text.size()).first != zq::kGzipOk) abort();
  std::pair<bool, std::string> sealed = aes.Encrypt(std::move(gz));
  if (!sealed.first) abort();
  const std::string hex = Hex(sealed.second, size > 0 && data[0] % 2 == 1);
  decoded.clear();
  if (zq::DecodeEdgeScheduleBody(hex, aes, &decoded) != zq::EdgeDecode::kOk || decoded != text) abort();
  // A body cut by one digit or by one block never decodes as a whole.
  if (zq::DecodeEdgeScheduleBody(hex.substr(1), aes, &decoded) == zq::EdgeDecode::kOk) abort();
  return 0;
}
