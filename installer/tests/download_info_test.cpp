#include <gtest/gtest.h>
#include <jsoncpp/json/json.h>

#include <set>

#include "common/net/tests/net_test_helper.h"
#include "installer/downloadInfo.h"

namespace {

MachineFacts FixedFacts() {
  MachineFacts f;
  f.serial = "PF2ABCDE";
  f.product_name = "21KCS0A100";
  f.caldrix_bios = true;
  f.smbios_mtm = "21KCS0A100";
  f.os_name = "Debian GNU/Linux 12 (bookworm)";
  f.channel = "dl_store";
  f.client_version = "1.0.0.1";
  f.memory_known = true;
  f.memory_kib = 32ull << 20;
  return f;
}

RequestStamp FixedStamp() { return {1700000000123, "41424344454647484a4b4d4e50515253"}; }

// Known answer: the built-in production key over fixed facts, clock and nonce
// (PKCS#1 v1.5 is deterministic), computed independently with openssl.
TEST(DownloadInfoRequest, SignatureKnownAnswer) {
  std::string body;
  std::string platform;
  ASSERT_TRUE(BuildRequestBodyFrom(true, FixedFacts(), FixedStamp(), &body, &platform));
  EXPECT_EQ(platform, "64");
  EXPECT_EQ(body,
            "{\"appId\":\"5730918264401729\",\"channel\":\"dl_store\",\"clientVersion\":\"1.0.0.1\","
            "\"mt\":\"21KC\",\"mtm\":\"21KCS0A100\",\"nonce\":\"41424344454647484a4b4d4e50515253\","
            "\"os\":\"Debian GNU/Linux 12 (bookworm)\",\"platform\":\"64\",\"positionId\":\"2\","
            "\"sign\":\"Lf9V107AoHVGQ/enXMhZiKr1wS83s1XfaHUXo+BiqIuE+z5i9ZNoOq/V9AoNppSEgaQORUzywyKm4WBeMZxhoC1SL8/"
            "GXrALzKAR5NhYIE3SXbFPyNEvZOGr5tVDEYZdW1cN0shzkZ4AF+DzTluT+rlsqWHfGpDAA9+PqXJFF0/JXZQpNc27q6zmPqU3M9FHG7"
            "GMD13Ees5NEFWmAHdHGjJxqyXsZANA1pX/hsoJDGKuSSYpsa+ZSmplt11DPSEMzxv608CpTOFBLeIp4glsQ4Nepd7jKAd4OyP4zkrO"
            "rvtxoNOfD9BcX1/sAYubCh0M0kUeSngA6i0ofitT/tSXpg==\",\"sign_type\":\"RSA2\",\"sn\":\"PF2ABCDE\","
            "\"timestamp\":1700000000123}");
}

TEST(DownloadInfoRequest, EmptyValuesSignAsDashButSendEmpty) {
  std::map<std::string, std::string> params = {{"b", ""}, {"a", "1"}, {"sn", ""}};
  EXPECT_EQ(SigningText(params), "a=1&b=-&sn=-");
  MachineFacts f;
  f.channel = "-";
  std::string body;
  std::string platform;
  BuildRequestBodyFrom(false, f, FixedStamp(), &body, &platform);
  Json::Value v;
  std::istringstream in(body);
  in >> v;
  EXPECT_EQ(v["sn"].asString(), "");
  EXPECT_EQ(v["appId"].asString(), "6204817395528840");
  EXPECT_TRUE(v["timestamp"].isInt64());
  EXPECT_FALSE(v["sign"].asString().empty());  // the test key unwraps and signs too
}

TEST(DownloadInfoRequest, BrokenKeyGivesEmptySign) {
  EXPECT_EQ(RsaSign("x", "", "SHA256"), "");
  EXPECT_EQ(RsaSign("x", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "SHA256"), "");
  EXPECT_EQ(DecryptPrivateKey("not a blob"), "");
  EXPECT_EQ(MakeSign({{"a", "1"}}, ""), "");
}

TEST(DownloadInfoRequest, NonceShape) {
  const std::string alphabet = "ABCDEFGHJKMNPQRSTWXYZabcdefhijkmnprstwxyz2345678";
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string n = GenerateNonce(16);
    ASSERT_EQ(n.size(), 32u);
    for (size_t k = 0; k < n.size(); k += 2) {
      ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(n[k])) && !std::isupper(static_cast<unsigned char>(n[k])));
      char c = static_cast<char>(std::stoi(n.substr(k, 2), nullptr, 16));
      ASSERT_NE(alphabet.find(c), std::string::npos) << n;
    }
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(GenerateNonce(0).size(), 20u);
}

TEST(DownloadInfoRequest, CommandLineEnvironment) {
  struct Case {
    const char* line;
    std::string want;
  } cases[] = {
      {"trovane --vl-env", ""},
      {"trovane --vl-env=test", "test"},
      {"trovane --vl-env= release  --other=1", "release"},
      {"trovane --vl-env=beta --x", "beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CmdOptionValueIn(c.line, "vl-env"), c.want);
  }
}

TEST(DownloadInfoRequest, MachineTypeAndPlatform) {
  struct MtCase {
    const char* name;
    bool nordavi;
    std::string want;
  } mt_cases[] = {{"21KCS0A100", false, "21KC"}, {"AB", false, "AB"}, {"ABC", false, "ABC"},
                  {"NV123", true, "NV123"},      {"NV123", false, "NV12"}};
  for (const MtCase& c : mt_cases) {
    SCOPED_TRACE(c.name);
    MachineFacts f;
    f.product_name = c.name;
    f.nordavi_family = c.nordavi;
    EXPECT_EQ(GetMt(f), c.want);
  }
  MachineFacts other;
  other.product_name = "Product";
  other.smbios_mtm = "MTM1";
  EXPECT_EQ(GetMtm(other), "Product");
  other.caldrix_bios = true;
  EXPECT_EQ(GetMtm(other), "MTM1");

  struct PlatCase {
    const char* name;
    ProcessorFacts cpu;
    bool native64;
    std::string want;
  } plat_cases[] = {
      {"no cpu structure", {}, true, "64"},
      {"32-bit", {}, false, "32"},
      {"arm family 2", {true, 0xFE, 0x101, "Qualcomm", "Snapdragon"}, true, "ARM64"},
      {"arm n1x", {true, 0xFE, 0x118, "NVIDIA Corporation", "NVIDIA N1X Pro"}, true, "ARM64_NVDIA_N1X"},
      {"n1x needs blanks", {true, 0xFE, 0x118, "nvidia", "N1X"}, true, "ARM64"},
      {"family not FE", {true, 0xB3, 0x101, "NVIDIA", "x N1X y"}, true, "64"},
      {"family 2 not arm", {true, 0xFE, 0x200, "NVIDIA", "x N1X y"}, true, "64"},
  };
  for (const PlatCase& c : plat_cases) {
    SCOPED_TRACE(c.name);
    MachineFacts f;
    f.processor = c.cpu;
    f.native_64bit = c.native64;
    EXPECT_EQ(GetPlatformName(f), c.want);
  }
}

std::string Element(const std::string& name, const std::string& extra) {
  return "{\"name\":\"" + name + "\",\"url\":\"https://cdn.example/" + name +
         "\",\"hash\":\"ABCDEF01\",\"main\":0" + extra + "}";
}

// The memory and processor rules over one answer, machine by machine.
TEST(DownloadInfoFilter, MemoryAndPlatformTable) {
  const std::string body =
      "{\"code\":10000,\"data\":[" + Element("base.bin", "") + "," +
      Element("lite.bin", ",\"excludeFromLite\":1") + "," +
      Element("big64.bin", ",\"excludeFromLite\":1,\"memLimitMin\":64") + "," +
      Element("mid32.bin", ",\"excludeFromLite\":1,\"memLimitMin\":32") + "," +
      Element("zero.bin", ",\"excludeFromLite\":0") + "," +
      Element("strflag.bin", ",\"excludeFromLite\":\"1\"") + "]}";
  struct Case {
    const char* name;
    std::string platform;
    bool memory_known;
    uint64_t gib;
    std::set<std::wstring> want;
  } cases[] = {
      {"x64 8 GiB", "64", true, 8, {L"base.bin", L"zero.bin", L"strflag.bin"}},
      {"x64 16 GiB", "64", true, 16, {L"base.bin", L"lite.bin", L"big64.bin", L"mid32.bin", L"zero.bin", L"strflag.bin"}},
      {"x64 memory unknown", "64", false, 0, {L"base.bin", L"zero.bin", L"strflag.bin"}},
      {"arm64 8 GiB", "ARM64", true, 8, {L"base.bin", L"zero.bin", L"strflag.bin"}},
      {"n1x 32 GiB", "ARM64_NVDIA_N1X", true, 32, {L"base.bin", L"lite.bin", L"mid32.bin", L"zero.bin", L"strflag.bin"}},
      {"n1x 64 GiB", "ARM64_NVDIA_N1X", true, 64, {L"base.bin", L"big64.bin", L"zero.bin", L"strflag.bin"}},
      {"n1x 128 GiB", "ARM64_NVDIA_N1X", true, 128, {L"base.bin", L"big64.bin", L"zero.bin", L"strflag.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineFacts f;
    f.memory_known = c.memory_known;
    f.memory_kib = c.gib << 20;
    DownloadInfoList list;
    bool not_supported = true;
    not_supported = false;
    EXPECT_TRUE(ParseDownloadInfoResponse(body, c.platform, f, &list, &not_supported));
    std::set<std::wstring> got;
    for (const auto& [name, info] : list.files) got.insert(name);
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(not_supported);
  }
}

TEST(DownloadInfoFilter, AnswerShapes) {
  MachineFacts f;
  f.memory_known = true;
  f.memory_kib = 32ull << 20;
  struct Case {
    const char* name;
    std::string body;
    bool want_ok;
    bool want_not_supported;
    std::string want_log;
  } cases[] = {
      {"empty data", "{\"code\":10000,\"data\":[]}", false, true, "data为空"},
      {"error code", "{\"code\":10001,\"message\":\"nope\",\"data\":[]}", false, false, "Response error : nope"},
      {"code as string", "{\"code\":\"10000\",\"data\":[]}", false, false, "Response code error : 0"},
      {"code with fraction", "{\"code\":10000.5,\"data\":[]}", false, false, "Response code error : 0"},
      {"no data", "{\"code\":10000}", false, false, "data not exist or not array"},
      {"not json", "<html>", false, false, "Response format error"},
      {"comments allowed", "/* c */ {\"code\":10000,\"data\":[" + Element("a.bin", "") + "]}", true, false, ""},
      {"all dropped", "{\"code\":10000,\"data\":[{\"name\":\"x\"},{\"name\":1,\"url\":\"u\"}]}", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadInfoList list;
    bool not_supported = false;
    EXPECT_EQ(ParseDownloadInfoResponse(c.body, "64", f, &list, &not_supported), c.want_ok);
    EXPECT_EQ(not_supported, c.want_not_supported);
    if (!c.want_log.empty()) { EXPECT_NE(net_test::LogText().find(c.want_log), std::string::npos); }
  }
}

TEST(DownloadInfoFilter, NamesHashesAndMainFile) {
  MachineFacts f;
  const std::string body =
      "{\"code\":10000,\"data\":["
      "{\"name\":\"Setup\",\"url\":\"https://c/s\",\"hash\":\"AbCdEf\",\"main\":1},"
      "{\"name\":\"TOOL.EXE\",\"url\":\"https://c/t\",\"hash\":\"00\",\"main\":1},"
      "{\"name\":\"x\",\"url\":\"https://c/x\",\"hash\":\"00\",\"main\":1},"
      "{\"name\":\"Data.BIN\",\"url\":\"https://c/d1\",\"hash\":\"11\",\"main\":0},"
      "{\"name\":\"data.bin\",\"url\":\"https://c/d2\",\"hash\":\"22\",\"main\":0},"
      "{\"name\":\"nomain.bin\",\"url\":\"https://c/n\",\"hash\":\"00\"},"
      "{\"name\":\"badhash.bin\",\"url\":\"https://c/b\",\"hash\":7,\"main\":0},"
      "{\"name\":\"../evil.exe\",\"url\":\"https://c/e\",\"hash\":\"00\",\"main\":0},"
      "{\"name\":\"a/b.bin\",\"url\":\"https://c/e\",\"hash\":\"00\",\"main\":0},"
      "{\"name\":\"..\",\"url\":\"https://c/e\",\"hash\":\"00\",\"main\":0},"
      "{\"name\":\"/etc/x\",\"url\":\"https://c/e\",\"hash\":\"00\",\"main\":0},"
      "{\"name\":\"\\u00c9T\\u00c9.bin\",\"url\":\"https://c/u\",\"hash\":\"00\",\"main\":0}"
      "]}";
  DownloadInfoList list;
  bool not_supported = false;
  ASSERT_TRUE(ParseDownloadInfoResponse(body, "64", f, &list, &not_supported));
  std::vector<std::wstring> names;
  for (const auto& [name, info] : list.files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"data.bin", L"setup.exe", L"tool.exe", L"x.exe", L"\u00e9t\u00e9.bin"}));
  EXPECT_EQ(list.files[L"setup.exe"].hash, "abcdef");
  EXPECT_TRUE(list.files[L"setup.exe"].main);
  EXPECT_EQ(list.files[L"data.bin"].url, L"https://c/d2");  // the later duplicate wins
  EXPECT_FALSE(list.files[L"data.bin"].main);
}

TEST(DownloadInfoKeys, ConfiguredKeyFileReplacesBuiltIn) {
  ASSERT_TRUE(net_test::World::Get().ok());
  net_test::TempDir dir;
  net_test::WriteFile(dir.File("blob"), "AAAA");
  net_test::World::Get().WriteConfigIni("[config]\nuse_http_proxy=1\n[Aventro]\nrelease_sign_key_file=" +
                                        dir.File("blob") + "\n");
  EXPECT_EQ(LoadKeyBlob(true), "AAAA");
  EXPECT_NE(LoadKeyBlob(false), "AAAA");
  net_test::World::Get().WriteConfigIni("[config]\nuse_http_proxy=1\n[Aventro]\nrelease_sign_key_file=" +
                                        dir.File("missing") + "\n");
  EXPECT_EQ(LoadKeyBlob(true), "");
  net_test::World::Get().WriteConfigIni("[config]\nuse_http_proxy=1\n");
  EXPECT_NE(DecryptPrivateKey(LoadKeyBlob(true)).find("BEGIN PRIVATE KEY"), std::string::npos);
}

}  // namespace
