/*
 * Checks the gzip codec against independent implementations: gunzip reads what GzipCompress makes,
 * and GzipDecompress reads what gzip and Python's zlib make, so a mistake shared by both halves
 * cannot cancel itself out. Both functions return a code and a message and put their bytes in the
 * string passed first. Many tests fill that string beforehand, so they also see whether old
 * content is replaced or cleared. Damaged, cut and oversized members then pin down which code each
 * failure gives.
 */
#include "quendix/netlib/base/gzip_codec.h"

#include <gtest/gtest.h>

#include "quendix/netlib/base/tests/codec_tools_helper.h"

namespace zq {
namespace {

using zq_test::RandomBytes;
using zq_test::RunTool;
using zq_test::TempDir;

// Appends a 26-byte record until there is enough, then cuts the overshoot: for n = 50000, 1924
// records make 50024 bytes and the last 24 go. The result may therefore end inside a record, and n
// = 0 gives an empty string.
std::string Repetitive(size_t n) {
  std::string s;
  while (s.size() < n) s += "{\"key\":\"value\",\"n\":12345},";
  s.resize(n);
  return s;
}

struct Content {
  const char* name;
  std::string bytes;
};

// The two large entries, 1048576 and 307200 bytes, are far longer than deflate's 32 KiB window;
// one compresses well and the other hardly at all.
std::vector<Content> Contents() {
  return {
      {"empty", ""},
      {"one_byte", "x"},
      {"text", "hello, gzip world\n"},
      {"repetitive_1m", Repetitive(1 << 20)},
      {"random_300k", RandomBytes(300 << 10, 7)},
  };
}

// Tool-made gzip of `plain`.
std::string ToolGzip(const TempDir& dir, const std::string& plain) {
  dir.Write("plain", plain);
  // -n keeps the file name and time out of the header, which leaves it at its fixed 10 bytes. The
  // cut at 5 bytes in the failure cases relies on that to land inside the header.
  const auto r = RunTool("gzip -c -n " + dir.Path("plain"));
  // EXPECT, because an ASSERT returns without a value and so cannot be used in a function that
  // returns a string.
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

TEST(Gzip, CompressedOutputIsReadByGunzip) {
  TempDir dir;
  for (const auto& c : Contents()) {
    SCOPED_TRACE(c.name);
    std::string out = "left over";
    const auto res = GzipCompress(out, c.bytes.data(), c.bytes.size());
    ASSERT_EQ(res.first, kGzipOk);
    EXPECT_EQ(res.second, "OK");
    // 10 bytes of header, 2 for the smallest empty block and 8 of trailer make 20. As an ASSERT it
    // also guards the indexing below.
    ASSERT_GE(out.size(), 20u);  // header, at least an empty block, trailer
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x1f);
    // Where char is signed, 0x8b reads as -117, so the comparison needs the cast.
    EXPECT_EQ(static_cast<uint8_t>(out[1]), 0x8b);
    dir.Write("ours.gz", out);
    const auto r = RunTool("gunzip -c " + dir.Path("ours.gz"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.bytes);
  }
}

TEST(Gzip, DecompressesGzipMadeByTheTool) {
  TempDir dir;
  for (const auto& c : Contents()) {
    SCOPED_TRACE(c.name);
    const std::string gz = ToolGzip(dir, c.bytes);
    std::string out = "left over";
    const auto res = GzipDecompress(out, gz.data(), gz.size());
    ASSERT_EQ(res.first, kGzipOk) << res.second;
    EXPECT_EQ(res.second, "OK");
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(Gzip, DecompressesZlibWrappedInput) {
  TempDir dir;
  const std::string plain = Repetitive(50000);
  dir.Write("plain", plain);
  const auto r = RunTool("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress("
                         "open(sys.argv[1],\"rb\").read()))' " +
                         dir.Path("plain"));
  ASSERT_EQ(r.exit_code, 0);
  std::string out;
  ASSERT_EQ(GzipDecompress(out, r.out.data(), r.out.size()).first, kGzipOk);
  EXPECT_EQ(out, plain);
}

TEST(Gzip, OnlyTheFirstOfConcatenatedMembersIsReturned) {
  TempDir dir;
  // The operands of + may run in either order, and both write the same file. That does no harm,
  // since each call has read its result back before it returns.
  const std::string gz = ToolGzip(dir, "first member") + ToolGzip(dir, "second member");
  std::string out;
  ASSERT_EQ(GzipDecompress(out, gz.data(), gz.size()).first, kGzipOk);
  EXPECT_EQ(out, "first member");
}

// Every failure leaves `out` empty and says why.
TEST(Gzip, FailuresAreReportedAndLeaveNoOutput) {
  TempDir dir;
  const std::string plain = Repetitive(200000);
  const std::string gz = ToolGzip(dir, plain);
  std::string bad_crc = gz;
  // The trailer is the CRC-32 in bytes size-8 to size-5, then the length in the last four, both
  // little-endian.
  bad_crc[bad_crc.size() - 5] ^= 0x01;  // last byte of the CRC-32
  std::string bad_len = gz;
  // Flips the lowest bit of the top length byte: 200000 becomes 200000 + 16777216, while the
  // content and its CRC still agree.
  bad_len[bad_len.size() - 1] ^= 0x01;  // ISIZE
  std::string bad_method = gz;
  // Byte 2 names the compression method, and deflate is 8.
  bad_method[2] = 7;
  struct Case {
    const char* name;
    std::string input;
    // Wrong bytes and missing bytes get different codes. A member that lacks only its trailer
    // counts as truncated although all its content could be decoded, and that content must not be
    // handed out.
    int want_code;
    bool want_message;
  } cases[] = {
      {"empty", "", kGzipEmptyInput, true},
      {"random", RandomBytes(4096, 3), kGzipDataError, true},
      {"bad_crc", bad_crc, kGzipDataError, true},
      {"bad_length", bad_len, kGzipDataError, true},
      {"bad_method", bad_method, kGzipDataError, true},
      {"cut_in_header", gz.substr(0, 5), kGzipTruncated, true},
      {"cut_in_the_middle", gz.substr(0, gz.size() / 2), kGzipTruncated, true},
      {"cut_before_trailer", gz.substr(0, gz.size() - 8), kGzipTruncated, true},
      {"cut_last_byte", gz.substr(0, gz.size() - 1), kGzipTruncated, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    const auto res = GzipDecompress(out, c.input.data(), c.input.size());
    EXPECT_EQ(res.first, c.want_code) << res.second;
    EXPECT_EQ(res.second.empty(), !c.want_message) << res.second;
    EXPECT_TRUE(out.empty());
  }
}

// The cap bounds the output before it is allocated: a small bomb with a
// large content fails, content exactly at the cap passes.
TEST(Gzip, OutputCapIsEnforced) {
  TempDir dir;
  const std::string plain = Repetitive(1 << 20);
  const std::string gz = ToolGzip(dir, plain);
  std::string empty_gz;
  ASSERT_EQ(GzipCompress(empty_gz, "", 0).first, kGzipOk);
  struct Case {
    const char* name;
    const std::string* input;
    size_t cap;
    int want_code;
  } cases[] = {
      {"exactly_at_cap", &gz, plain.size(), kGzipOk},
      {"one_below", &gz, plain.size() - 1, kGzipTooLarge},
      {"far_below", &gz, 4096, kGzipTooLarge},
      {"empty_content_zero_cap", &empty_gz, 0, kGzipOk},
      {"zero_cap", &gz, 0, kGzipTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    const auto res = GzipDecompress(out, c.input->data(), c.input->size(), c.cap);
    EXPECT_EQ(res.first, c.want_code) << res.second;
    if (c.want_code == kGzipOk) {
      EXPECT_EQ(res.second, "OK");
      // The address tells which input the row used; the only other one, empty_gz, holds no
      // content.
      EXPECT_EQ(out.size(), c.input == &gz ? plain.size() : 0u);
    } else {
      EXPECT_EQ(res.second, kGzipTooLargeMessage);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(Gzip, BombStopsAtTheCap) {
  // 64 MiB of zeros compress to about 64 KiB.
  TempDir dir;
  // A pipeline's exit status is that of its last command, so the check below is about gzip, not
  // head.
  const auto r = RunTool("head -c 67108864 /dev/zero | gzip -c -1");
  ASSERT_EQ(r.exit_code, 0);
  std::string out;
  // The cap is 8388608 bytes, an eighth of the content.
  const auto res = GzipDecompress(out, r.out.data(), r.out.size(), 8u << 20);
  EXPECT_EQ(res.first, kGzipTooLarge);
  EXPECT_TRUE(out.empty());
}

TEST(Gzip, EmptyInputCompressesToACompleteMember) {
  std::string out;
  ASSERT_EQ(GzipCompress(out, nullptr, 0).first, kGzipOk);
  EXPECT_GE(out.size(), 20u);
  std::string back = "stale";
  ASSERT_EQ(GzipDecompress(back, out.data(), out.size()).first, kGzipOk);
  EXPECT_TRUE(back.empty());
}

// Members are made one after another on one thread: each depends only on its
// own input, never on what the previous one left in the compressor.
TEST(Gzip, EachMemberDependsOnlyOnItsInput) {
  const std::string text(300000, 'a');
  std::string noise(200000, '\0');
  // Fixed pseudo-noise, the same on every run: the cast keeps the low 8 bits of the shifted
  // product. For i = 1, 2654435761 >> 13 is 324027, which leaves 187.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string first_text, first_noise;
  ASSERT_EQ(GzipCompress(first_text, text.data(), text.size()).first, kGzipOk);
  ASSERT_EQ(GzipCompress(first_noise, noise.data(), noise.size()).first, kGzipOk);
  // The order varies what came before: text follows noise in the first round and an empty member
  // in later ones, noise follows text, and the empty member follows noise. Comparing whole outputs
  // also means that nothing changeable, such as the time, may be in the header.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string again;
    ASSERT_EQ(GzipCompress(again, text.data(), text.size()).first, kGzipOk);
    EXPECT_EQ(again, first_text);
    std::string back;
    ASSERT_EQ(GzipDecompress(back, again.data(), again.size()).first, kGzipOk);
    EXPECT_EQ(back, text);
    ASSERT_EQ(GzipCompress(again, noise.data(), noise.size()).first, kGzipOk);
    EXPECT_EQ(again, first_noise);
    ASSERT_EQ(GzipCompress(again, nullptr, 0).first, kGzipOk);
    ASSERT_EQ(GzipDecompress(back, again.data(), again.size()).first, kGzipOk);
    EXPECT_TRUE(back.empty());
  }
}

}  // namespace
}  // namespace zq
