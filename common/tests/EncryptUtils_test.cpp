/*
 * Compares the hashing code with the system's digest tools run on the same bytes, so the expected
 * values come from an independent source. ToolDigest turns a tool's output into the upper-case
 * form the code returns, and RandomBytes supplies repeatable file contents. An empty string stands
 * for failure throughout, so the tests keep it apart from the digest of empty input. The tools
 * must be on the PATH.
 */
#include "common/EncryptUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "common/tests/common_test_helper.h"
#include "platform/utf.h"

namespace {

using common_test::TempDir;
using common_test::WriteFile;

// The first word `tool` prints for `file`, upper-cased as our digests are.
std::string ToolDigest(const std::string& tool, const std::string& file) {
  // The quotes keep a path with spaces in one piece, so the path itself must not contain a single
  // quote.
  std::string cmd = tool + " '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[256] = {};
  std::string out = fgets(buf, sizeof(buf), p) ? buf : "";
  pclose(p);
  // The tools print the digest, then spaces and the file name. With no output there is no space to
  // find, and the result stays empty.
  out = out.substr(0, out.find(' '));
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

// The same seed gives the same bytes on each run, so a failing size can be reproduced from the
// traced seed.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(EncryptUtils, FileHashMatchesSha256sum) {
  TempDir dir;
  const unsigned seed = 20261213;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  // Sizes around the chunk size and a larger file; chunk sizes that split
  // reads unevenly.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{300000}}) {
    std::string file = dir.File("f" + std::to_string(size));
    WriteFile(file, RandomBytes(size, seed + static_cast<unsigned>(size)));
    std::string want = ToolDigest("sha256sum", file);
    // A missing tool yields "", which is also what a failed hash returns; without this check the
    // two failures would compare as equal.
    ASSERT_EQ(want.size(), 64u);
    // With chunk 7, the 1025-byte file takes 146 full reads and a last one of 3 bytes. With 65536,
    // the smaller files fit in one read.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1024}, size_t{65536}}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " chunk " << chunk);
      EXPECT_EQ(EncryptUtils::GetFileHash(platform::WideFromUtf8(file), chunk), want);
    }
  }
}

TEST(EncryptUtils, ContentHashAgainstTools) {
  TempDir dir;
  std::string text = "aventro|sn=pf1abcde|ts=1718000000";
  WriteFile(dir.File("t"), text);
  struct Case {
    const wchar_t* algorithm;
    const char* tool;
  } cases[] = {{L"SHA256", "sha256sum"}, {L"SHA1", "sha1sum"}, {L"MD5", "md5sum"},
               {L"SHA384", "sha384sum"}, {L"SHA512", "sha512sum"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(EncryptUtils::GetContentHash(text, c.algorithm), ToolDigest(c.tool, dir.File("t")));
  }
  // The digest of nothing.
  EXPECT_EQ(EncryptUtils::GetContentHash("", L"SHA256"),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  // An unknown algorithm, a null name and a callback that returns 0 all give an empty string,
  // unlike the successful hash of empty text above.
  EXPECT_EQ(EncryptUtils::GetContentHash(text, L"SHA3-256"), "");
  EXPECT_EQ(EncryptUtils::GetContentHash(text, nullptr), "");
  EXPECT_EQ(EncryptUtils::CalcHash(L"SHA256", [](EncryptUtils::HashHandle&) { return 0; }), "");
}

TEST(EncryptUtils, CheckFileHash) {
  TempDir dir;
  std::string file = dir.File("pkg.exe");
  WriteFile(file, RandomBytes(5000, 7));
  std::string lower = ToolDigest("sha256sum", file);
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string upper = ToolDigest("sha256sum", file);
  std::string wrong = lower;
  // Picks a digit that differs from the present one, so the digest is wrong whatever the file's
  // hash is.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  WriteFile(dir.File("empty"), "");
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string expected;
    bool want;
  } cases[] = {
      {"lower-case digest", file, lower, true},
      {"upper-case digest", file, upper, true},
      {"one digit wrong", file, wrong, false},
      {"digest cut short", file, lower.substr(0, 63), false},
      {"empty expected", file, "", false},
      {"empty path", "", lower, false},
      {"missing file", dir.File("missing"), lower, false},
      {"directory", dir.File("folder"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", false},
      {"empty file", dir.File("empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckFileHash(platform::WideFromUtf8(c.path), c.expected), c.want);
  }
  EXPECT_EQ(EncryptUtils::GetFileHash(platform::WideFromUtf8(dir.File("folder")), 1024), "");
  // A chunk size of zero can make no progress through the file, so it counts as a failure.
  EXPECT_EQ(EncryptUtils::GetFileHash(platform::WideFromUtf8(file), 0), "");

  // Another writer holding the file open does not stop the check.
  int fd = open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(CheckFileHash(platform::WideFromUtf8(file), lower));
  close(fd);
}

// Two empty strings are equal here, so the refusal of an empty expected digest tested above has to
// come from CheckFileHash itself.
TEST(EncryptUtils, HexDigestEquals) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {{"abcdef01", "ABCDEF01", true}, {"abcdef01", "abcdef01", true}, {"abcdef01", "abcdef02", false},
               {"abcdef01", "abcdef0", false}, {"", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(EncryptUtils::HexDigestEquals(c.a, c.b), c.want);
  }
}

}  // namespace
