/*
 * Compares the digest functions with the coreutils and openssl tools run on the same bytes, and
 * with published HMAC-SHA1 test values. Inputs go to a temporary file, the tool's hex output is
 * cut out, and both the hex and the raw forms of the library result are checked against it.
 */
#include "quendix/netlib/base/digest.h"

#include <gtest/gtest.h>

#include "quendix/netlib/base/encoding.h"
#include "quendix/netlib/base/tests/codec_tools_helper.h"

namespace zq {
namespace {

using zq_test::RandomBytes;
using zq_test::RunTool;
using zq_test::TempDir;

// First field of a coreutils *sum line.
std::string ToolSum(const std::string& tool, const std::string& path) {
  const auto r = RunTool(tool + " " + path);
  EXPECT_EQ(r.exit_code, 0);
  return r.out.substr(0, r.out.find(' '));
}

// The 64-byte input fills one MD5, SHA-1 or SHA-256 block exactly, so the padding needs a block of
// its own.
TEST(Digest, MatchesCoreutils) {
  TempDir dir;
  const struct {
    const char* name;
    std::string data;
  } inputs[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"block_edge", std::string(64, 'a')},
      {"random", RandomBytes(100003, 5)},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    const std::string path = dir.Write("data", in.data);
    EXPECT_EQ(Md5Hex(in.data), ToolSum("md5sum", path));
    EXPECT_EQ(Sha1Hex(in.data), ToolSum("sha1sum", path));
    EXPECT_EQ(Sha256Hex(in.data), ToolSum("sha256sum", path));
    EXPECT_EQ(Sha512Hex(in.data), ToolSum("sha512sum", path));
    EXPECT_EQ(HexEncode(Sha1Digest(in.data)), Sha1Hex(in.data));
    EXPECT_EQ(Sha1Digest(in.data.data(), in.data.size()).size(), 20u);
  }
  // This fixed value holds without running a tool.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, HmacSha1MatchesOpenSslAndRfc2202) {
  TempDir dir;
  const struct {
    const char* name;
    std::string key;
    std::string data;
    const char* want_hex;  // null: ask the openssl tool
  } cases[] = {
      {"rfc2202_1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"rfc2202_2", "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"long_key", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"text_key", "secret", "message body", nullptr},
      {"empty_message", "k", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    if (c.want_hex) {
      want = c.want_hex;
    } else {
      // The key is placed in the shell command between single quotes, so rows without a stored
      // value use plain text keys. With -r the digest comes first on the line, and its 20 bytes
      // take 40 hex characters.
      const auto r = RunTool("openssl dgst -sha1 -hmac '" + c.key + "' -r " + dir.Write("m", c.data));
      ASSERT_EQ(r.exit_code, 0);
      want = r.out.substr(0, 40);
    }
    // The message comes first and the key second; both are strings, so swapping them would still
    // compile.
    EXPECT_EQ(HmacSha1Hex(c.data, c.key), want);
    EXPECT_EQ(HexEncode(HmacSha1(c.data, c.key)), want);
  }
}

}  // namespace
}  // namespace zq
