// The edge schedule's request URL, answer parsing and decoding.
#include "quendix/src/core/report/edge_schedule.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/digest.h"
#include "quendix/netlib/base/gzip_codec.h"

namespace zq {
namespace {

// The signature is the MD5 of app id, secret and timestamp joined without separators, an order
// that differs from that of the query keys.
TEST(EdgeSchedule, UrlCarriesTheFourKeysInOrderWithTheSignature) {
  std::string url = BuildEdgeScheduleUrl("https://e.example/s", 1234, "s3cret", "rv_1");
  EXPECT_EQ(url, "https://e.example/s?ts=1234&appid=10002&sign=" + Md5Hex(std::string("10002s3cret1234")) +
                     "&zqv=rv_1");
  // The expected URL is built with the same Md5Hex, so this checks separately that the digest is
  // 32 hex digits.
  EXPECT_EQ(Md5Hex(std::string("10002s3cret1234")).size(), 32u);
}

// URLs made from a settings document or the schedule's answer keep the
// query (and the node's path) they came with.
TEST(EdgeSchedule, BuiltUrlsKeepTheirQuery) {
  const std::string keys =
      "ts=1234&appid=10002&sign=" + Md5Hex(std::string("10002s3cret1234")) + "&zqv=rv_1";
  struct Case {
    const char* base;
    std::string want;
  };
  // The separator depends on how the base ends: "?" when it has no query, nothing after a trailing
  // "?" or "&", and "&" otherwise. A fragment moves behind the added keys, because what follows
  // "#" is not sent to a server.
  const Case schedule[] = {
      {"https://e.example/s", "https://e.example/s?" + keys},
      {"https://e.example/esu?token=X", "https://e.example/esu?token=X&" + keys},
      {"https://e.example/esu?", "https://e.example/esu?" + keys},
      {"https://e.example/esu?a=1&", "https://e.example/esu?a=1&" + keys},
      {"https://e.example/esu#f", "https://e.example/esu?" + keys + "#f"},
      {"https://e.example/esu?a=1#f", "https://e.example/esu?a=1&" + keys + "#f"},
  };
  for (const Case& c : schedule) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(BuildEdgeScheduleUrl(c.base, 1234, "s3cret", "rv_1"), c.want);
  }

  struct Join {
    const char* node;
    const char* report;
    const char* want;
  };
  // The node gives scheme, host, port and a path prefix, and the report URL gives the path behind
  // it, so /edge and /rpt make /edge/rpt. The report's query comes before the node's, fragments of
  // both are dropped, and a report URL without a path yields "/".
  const Join joins[] = {
      {"http://192.0.2.1:80", "https://r.example/rpt", "http://192.0.2.1:80/rpt"},
      {"http://192.0.2.1:80/", "https://r.example/rpt", "http://192.0.2.1:80/rpt"},
      {"http://192.0.2.1:80/?token=N", "https://r.example/rpt", "http://192.0.2.1:80/rpt?token=N"},
      {"http://192.0.2.1:80?token=N", "https://r.example/rpt?k=R",
       "http://192.0.2.1:80/rpt?k=R&token=N"},
      {"http://192.0.2.1:80", "https://r.example/a/rpt?k=R#x", "http://192.0.2.1:80/a/rpt?k=R"},
      {"http://192.0.2.1:80/edge", "https://r.example/rpt", "http://192.0.2.1:80/edge/rpt"},
      {"https://192.0.2.2:8443#f", "https://r.example", "https://192.0.2.2:8443/"},
      {"https://192.0.2.2:8443", "https://r.example?k=R", "https://192.0.2.2:8443/?k=R"},
  };
  for (const Join& c : joins) {
    SCOPED_TRACE(std::string(c.node) + " + " + c.report);
    EXPECT_EQ(EdgeNodeReportUrl(c.node, c.report), c.want);
  }
}

TEST(EdgeSchedule, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    EdgeParse code;
    std::vector<std::string> nodes;
  };
  // In the first case each malformed element is skipped alone and the three good addresses keep
  // their order. The failing cases go through the checks in order: "code 3" reports the bad code
  // although its data lacks "invalid" too.
  const Case cases[] = {
      {"three nodes, odd elements skipped",
       R"({"code":0,"data":{"invalid":0,"nodes":[{"lines":[{"addr":"http://192.0.2.1:80"},)"
       R"({"addr":"https://192.0.2.2:8443"},{"addr":"not a url"},{"addr":5},7]},)"
       R"({"lines":{"addr":"http://192.0.2.9"}},"x",{"lines":[{"addr":"http://192.0.2.3"}]}]}})",
       EdgeParse::kOk,
       {"http://192.0.2.1:80", "https://192.0.2.2:8443", "http://192.0.2.3"}},
      {"not json", "<html>", EdgeParse::kNotJson, {}},
      {"code text", R"({"code":"0"})", EdgeParse::kCodeNotNumber, {}},
      {"code 3", R"({"code":3,"data":{}})", EdgeParse::kBadCode, {}},
      {"no data", R"({"code":0})", EdgeParse::kNoData, {}},
      {"invalid missing", R"({"code":0,"data":{}})", EdgeParse::kInvalidNotNumber, {}},
      {"invalid 1", R"({"code":0,"data":{"invalid":1,"nodes":[]}})", EdgeParse::kInvalid, {}},
      {"nodes not array", R"({"code":0,"data":{"invalid":0,"nodes":{}}})", EdgeParse::kNoNodes, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeParseResult r = ParseEdgeScheduleText(c.text);
    EXPECT_EQ(r.code, c.code);
    // Failing cases list no nodes, so this also checks that a refused answer yields none.
    EXPECT_EQ(r.nodes, c.nodes);
  }
}

// A schedule body is hex text of an AES-CBC ciphertext of gzip data, so decoding undoes hex,
// encryption and compression in that order.
TEST(EdgeSchedule, DecodeTable) {
  AesCbc aes("Vr3kT8pLw2Qz6NcY", "Hj0aB4cFv4Vi8SbJ");
  AesCbc other("0123456789abcdef", "Hj0aB4cFv4Vi8SbJ");
  // Writes the high half of each byte first, so 0xA7 becomes "a7". The unsigned loop variable
  // matters: a negative char would index before the digit table.
  auto hex = [](const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
    return out;
  };
  std::string gz;
  // 10 is the length of {"code":0}.
  ASSERT_EQ(GzipCompress(gz, "{\"code\":0}", 10).first, kGzipOk);
  const std::string good = hex(aes.Encrypt(std::string(gz)).second);
  struct Case {
    const char* name;
    std::string body;
    EdgeDecode code;
  };
  // Each bad body breaks one layer: dropping a digit leaves half a byte, "z" is no hex digit
  // although the length is right, and the uncompressed text decrypts well but cannot be inflated.
  const Case cases[] = {
      {"good", good, EdgeDecode::kOk},
      {"odd length", good.substr(1), EdgeDecode::kDecryptFailed},
      {"not hex", std::string(good.size(), 'z'), EdgeDecode::kDecryptFailed},
      {"not compressed", hex(aes.Encrypt(std::string("{\"code\":0}")).second), EdgeDecode::kInflateFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_EQ(DecodeEdgeScheduleBody(c.body, aes, &text), c.code);
    if (c.code == EdgeDecode::kOk) {
      EXPECT_EQ(text, "{\"code\":0}");
    }
  }
  std::string text;
  // Only success is ruled out, not a given code: a wrong key usually spoils the padding, but by
  // chance the padding can look valid and the failure then comes from inflating.
  EXPECT_NE(DecodeEdgeScheduleBody(good, other, &text), EdgeDecode::kOk) << "wrong key";
}

}  // namespace
}  // namespace zq
