/*
 * Runs a real player request against an in-process proxy and checks the bytes that come back. The
 * proxy lives on the test thread's event loop, while each request is made by a blocking client on
 * its own thread, so the loop has to be turned until that client is done. A test starts the proxy,
 * sets the origin and task id that routing and fetching share, fetches, and stops the proxy.
 * Repeatable pseudo-random content makes a shifted or missing byte show up in the comparison.
 */
#include "quendix/src/core/proxy/play/tests/player_fixture_helper.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "quendix/netlib/http/http_server.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/report/tests/report_test_helper.h"

namespace zq {
namespace player_test {

// The seed must not be 0, since xorshift never leaves that state and every byte would be 0. With
// equal seeds a shorter pattern is the start of a longer one.
std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

::testing::AssertionResult StartRangedAndWholeOrigins(zq_test::NginxServer::Options options,
                                                      zq_test::NginxServer* ranged, zq_test::NginxServer* whole) {
  if (!ranged->Start(options)) return ::testing::AssertionFailure() << "ranged: " << ranged->error_log();
  // options is a copy, and the ranged server has already started with it, so this reaches the
  // second server only. It replaces any extra_http_config the caller gave.
  options.extra_http_config = "max_ranges 0;";
  if (!whole->Start(options)) return ::testing::AssertionFailure() << "whole: " << whole->error_log();
  return ::testing::AssertionSuccess();
}

void ExpectPart(zq_test::RawReply& r, int status, uint64_t first, uint64_t last, const std::string& file) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers["content-length"], std::to_string(last - first + 1));
  if (status == 206) {
    EXPECT_EQ(r.headers["content-range"], "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(file.size()));
  } else {
    EXPECT_EQ(r.headers.count("content-range"), 0u);
  }
  // EXPECT_TRUE on the comparison keeps a mismatch from printing both bodies, which can be
  // megabytes.
  EXPECT_TRUE(r.body == file.substr(first, last - first + 1)) << "body of " << r.body.size() << " bytes differs";
}

// Defined here because the header only forward-declares Context and HttpServer, and unique_ptr
// needs the full types to delete them.
PlayerFixture::PlayerFixture() = default;
PlayerFixture::~PlayerFixture() = default;

void PlayerFixture::StartProxy(bool keep_sources, CreateTask create) {
  test::HoldReports();
  context_ = std::make_unique<Context>(loop_.base());
  if (!keep_sources) context_->peer_source_factory_->Clear();
  context_->proxy_manager_ = std::make_unique<ProxyManager>(context_.get());
  proxy_ = context_->proxy_manager_.get();
  server_ = std::make_unique<HttpServer>(context_->http_context_.get(), "[PLAYER]", true);
  server_->AddHandler("*", std::move(create));
  // Port 0 lets the system pick a free one, which FetchRaw then asks the server for.
  ASSERT_EQ(server_->Listen(0, "127.0.0.1"), 0);
}

void PlayerFixture::StopProxy() {
  // Tasks write to responders the server owns: they go first.
  if (context_) context_->proxy_manager_.reset();
  // The server was built on the context's http_context_, so it goes before the context.
  server_.reset();
  context_.reset();
}

MediaInfo PlayerFixture::Route(http::Request* request) const {
  request->target = origin_url_;
  request->path_key = task_id_;
  MediaInfo media;
  media.media_length = media_length_;
  return media;
}

zq_test::RawReply PlayerFixture::Fetch(const std::string& range_header, const FetchOptions& options) {
  return zq_test::ParseRawReply(FetchRaw(range_header, options));
}

std::string PlayerFixture::FetchRaw(const std::string& range_header, const FetchOptions& options) {
  std::string raw;
  std::atomic<bool> done{false};
  const int port = server_->port();
  std::thread client([&] {
    zq_test::RawClient c(port);
    std::string req = "GET /" + task_id_ + options.query + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\n";
    if (!range_header.empty()) req += "Range: " + range_header + "\r\n";
    c.Send(req + "\r\n");
    if (options.read_delay_ms == 0) {
      raw = c.ReadAll(options.idle_ms);
    } else {
      char buf[16384];
      for (;;) {
        pollfd p{c.fd(), POLLIN, 0};
        // Both a silent idle_ms and a poll error end the read; what has arrived so far is kept.
        if (poll(&p, 1, options.idle_ms) <= 0) break;
        ssize_t n = recv(c.fd(), buf, sizeof(buf), 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(options.read_delay_ms));
      }
    }
    done = true;
  });
  // A time-out is recorded without leaving the function, because the thread must still be joined:
  // destroying a joinable std::thread terminates the process. The join also makes raw ready to
  // read here.
  EXPECT_TRUE(loop_.RunUntil(
      [&] {
        if (options.each_turn) options.each_turn();
        return done.load();
      },
      options.timeout_ms));
  client.join();
  return raw;
}

}  // namespace player_test
}  // namespace zq
