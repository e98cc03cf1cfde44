#ifndef QUENDIX_SRC_CORE_PROXY_GURU_TESTS_GURU_FIXTURE_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_TESTS_GURU_FIXTURE_HELPER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quendix/src/core/proxy/play/tests/player_fixture_helper.h"

struct event_base;

namespace zq_test {
class NginxServer;
class ScratchDir;
}  // namespace zq_test

namespace zq {
namespace guru_test {

using player_test::Pattern;
// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Runs fn on the loop of base and waits for it (10 s at the most).
void RunOn(event_base* base, std::function<void()> fn);

struct Reply {
  int status = 0;
  std::string body;
};

// One GET of url's path to the proxy on 127.0.0.1:port, Connection: close,
// with a Range header when `range` is set ("bytes=a-b"); status 0 when no
// whole head came within timeout_ms.
Reply Get(int port, const std::string& url, int timeout_ms, const std::string& range = "");

// A loopback port nothing listens on (the discard port) for segment URLs
// that must fail.
constexpr int kClosedPort = 9;

// Writes the HLS and DASH site nginx serves below dir/www: p.m3u8 naming
// s0.ts .. (one a hls file); pr.m3u8 naming the same bytes as ranges of
// all.ts (the hls files in a row); pm.m3u8 naming 1000 bytes of a file on
// kClosedPort; and d.mpd with video1/init.mp4 (dash[0]) and
// video1/seg-1.m4s .. (the rest). False on failure.
bool WriteStreamSite(const zq_test::ScratchDir& dir, const std::vector<std::string>& hls,
                     const std::vector<std::string>& dash);
// That site, with `nginx` serving dir/www; the failure names the step.
::testing::AssertionResult ServeStreamSite(const zq_test::ScratchDir& dir, const std::vector<std::string>& hls,
                                           const std::vector<std::string>& dash, zq_test::NginxServer* nginx);

}  // namespace guru_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_TESTS_GURU_FIXTURE_HELPER_H_
