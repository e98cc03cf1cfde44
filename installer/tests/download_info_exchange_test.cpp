// The whole exchange against a loopback service on the production origin's
// name and port (the test's own namespaces map the name to 127.0.0.1).
#include <gtest/gtest.h>

#include "common/net/tests/net_test_helper.h"
#include "installer/downloadInfo.h"
#include "installer/sign_key.h"

namespace {

using net_test::World;

class DownloadInfoExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(World::Get().ok());
    std::string pem = DecryptPrivateKey(LoadKeyBlob(true));
    ASSERT_FALSE(pem.empty());
    net_test::WriteFile(dir_.File("key.pem"), pem);
    ASSERT_EQ(net_test::Run("openssl pkey -in " + dir_.File("key.pem") + " -pubout -out " +
                            dir_.File("pub.pem")),
              0);
    service_ = std::make_unique<net_test::PyServer>(
        std::string(VELUNAI_SOURCE_DIR) + "/installer/tests/download_info_service.py",
        std::vector<std::string>{World::Get().cert_file(), World::Get().key_file(), dir_.File("pub.pem"),
                                 dir_.File("answer.json"), dir_.File("requests.log"), "443"});
    ASSERT_TRUE(service_->Start());
  }
  static MachineFacts Facts(uint64_t gib) {
    MachineFacts f;
    f.serial = "PF2ABCDE";
    f.product_name = "21KCS0A100";
    f.channel = "dl_store";
    f.memory_known = true;
    f.memory_kib = gib << 20;
    return f;
  }

  net_test::TempDir dir_;
  std::unique_ptr<net_test::PyServer> service_;
};

TEST_F(DownloadInfoExchange, SignedRequestGetsFilteredList) {
  net_test::WriteFile(dir_.File("answer.json"),
                      "{\"code\":10000,\"message\":\"ok\",\"data\":["
                      "{\"name\":\"Setup\",\"url\":\"https://cdn.example/s.exe\",\"hash\":\"AA\",\"main\":1},"
                      "{\"name\":\"model.bin\",\"url\":\"https://cdn.example/m\",\"hash\":\"bb\",\"main\":0,"
                      "\"excludeFromLite\":1}]}");
  DownloadInfoList list;
  list.status = 7;
  bool not_supported = true;
  ASSERT_TRUE(GetDownloadInfosFor(Facts(8), &list, &not_supported));
  EXPECT_EQ(list.status, 0);
  EXPECT_FALSE(not_supported);
  ASSERT_EQ(list.files.size(), 1u);
  EXPECT_EQ(list.files.begin()->first, L"setup.exe");
  EXPECT_EQ(list.files.begin()->second.url, L"https://cdn.example/s.exe");
  std::string requests = net_test::ReadFile(dir_.File("requests.log"));
  EXPECT_NE(requests.find("\"verdict\": \"ok\""), std::string::npos) << requests;
  std::string log = net_test::LogText();
  EXPECT_NE(log.find("url: https://dl.velunai.example/sorvic-op/api/pc/dl/v1/url"), std::string::npos);
  EXPECT_NE(log.find("GetDownloadInfos result = 0, statusCode = 200"), std::string::npos);
}

TEST_F(DownloadInfoExchange, EmptyDataMeansNotSupported) {
  net_test::WriteFile(dir_.File("answer.json"), "{\"code\":10000,\"data\":[]}");
  DownloadInfoList list;
  bool not_supported = false;
  EXPECT_FALSE(GetDownloadInfosFor(Facts(32), &list, &not_supported));
  EXPECT_TRUE(not_supported);
}

// A request signed with another key is refused by the service.
TEST_F(DownloadInfoExchange, WrongKeyIsRefused) {
  net_test::WriteFile(dir_.File("answer.json"), "{\"code\":10000,\"data\":[]}");
  net_test::WriteFile(dir_.File("test.blob"), LoadKeyBlob(false));
  World::Get().WriteConfigIni("[config]\nuse_http_proxy=1\n[Aventro]\nrelease_sign_key_file=" +
                              dir_.File("test.blob") + "\n");
  DownloadInfoList list;
  bool not_supported = false;
  EXPECT_FALSE(GetDownloadInfosFor(Facts(32), &list, &not_supported));
  World::Get().WriteConfigIni("[config]\nuse_http_proxy=1\n");
  EXPECT_FALSE(not_supported);
  EXPECT_NE(net_test::ReadFile(dir_.File("requests.log")).find("bad signature"), std::string::npos);
  EXPECT_NE(net_test::LogText().find("Response error : bad signature"), std::string::npos);
}

}  // namespace
