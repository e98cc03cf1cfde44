// The local URLs an HLS session answers its playlist with. Every segment's
// URL, requested by the player (fragment dropped), must reach the proxy as
// a request of this session in mode 3 whose path key finds that segment and
// whose target restores to the segment's origin URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "quendix/netlib/http/http_head_parser.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/m3u8_parser.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/proxy/guru/guru_hls_task.h"
#include "quendix/src/core/proxy/request_dispatcher.h"

namespace {

constexpr uint16_t kPort = 20017;
constexpr char kProxyPrefix[] = "http://127.0.0.1:20017/";
const char* const kPlaylistUrls[] = {
    "http://h:81/a/b.m3u8", "https://h/live/x/index.m3u8?token=t&zqsid=9", "http://[::1]:8080/p/q.m3u8",
    "http://u:p@h/a/b.m3u8", "https://H.example:443/m.m3u8#frag",
};

void CheckSegment(const zq::M3u8Segment& s, zq::hls::M3U8Type type, uint32_t sid, const std::set<std::string>& made) {
  // A URI the rewrite refused is kept as written, even one that looks like
  // a proxy URL.
  if (made.count(s.local_uri) == 0) return;
  if (s.local_uri.compare(0, sizeof(kProxyPrefix) - 1, kProxyPrefix) != 0) abort();
  const std::string target = s.local_uri.substr(sizeof(kProxyPrefix) - 2, s.local_uri.find('#') -
                                                                          (sizeof(kProxyPrefix) - 2));
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:20017\r\n\r\n";
  http::Request request;
  if (!zq::ParseHttpRequest(&request, head.data(), head.size())) return;  // no player can ask it
  if (request.path_key != s.key) abort();
  auto mode = request.query.find("zqmod");
  if (mode == request.query.end() || mode->second != "3") abort();
  if (request.query.count("zqidx") == 0) abort();
  auto id = request.query.find("zqsid");
  if (type == zq::hls::kMediaPlaylist && sid != 0) {
    if (id == request.query.end() ||
        static_cast<uint32_t>(zq::RequestDispatcher::ParseInt32(id->second)) != sid) {
      abort();
    }
  }
  std::string origin = target;
  zq::UrlUtils::RestoreOriginUrl(&origin);
  // The scheme comes back in lower case, as URLs compare.
  std::string want = s.uri.substr(0, s.uri.find('#'));
  for (size_t i = 0; i < want.size() && want[i] != ':'; ++i) {
    if (want[i] >= 'A' && want[i] <= 'Z') want[i] = static_cast<char>(want[i] | 0x20);
  }
  if (origin != want) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    lm::SetLevel(lm::kNone);
    return true;
  }();
  (void)quiet;
  if (size < 5) return 0;
  const std::string url = kPlaylistUrls[data[0] % (sizeof(kPlaylistUrls) / sizeof(kPlaylistUrls[0]))];
  const uint32_t sid = static_cast<uint32_t>(data[1]) << 24 | static_cast<uint32_t>(data[2]) << 16 |
                       static_cast<uint32_t>(data[3]) << 8 | data[4];
  const std::string text = "#EXTM3U\n" + std::string(reinterpret_cast<const char*>(data) + 5, size - 5);
  uint32_t index = 0;
  std::set<std::string> made;
  zq::M3u8Parser parser;
  const int rc = parser.Parse(url, text, [&](zq::hls::M3U8Type type, const std::string& uri) {
    std::string local = zq::GuruHlsTask::LocalUri(type, uri, kPort, sid, ++index);
    if (!local.empty()) made.insert(local);
    return local;
  });
  if (rc != 0) return 0;
  for (const zq::M3u8Segment& s : parser.segments_) CheckSegment(s, parser.type_, sid, made);
  return 0;
}
