/*
 * Supplies the pieces of a streaming test: a site on disk, a server for it, a plain HTTP client
 * and a way onto an event loop. ServeStreamSite has WriteStreamSite lay out playlists and
 * segments, then starts nginx on them, so the files are in place before the first request. Get
 * reads them back over a raw socket, directly or through a proxy, depending on the port. RunOn
 * lets the test thread touch state that belongs to the loop's thread.
 */
#include "quendix/src/core/proxy/guru/tests/guru_fixture_helper.h"

#include <event2/event.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace zq {
namespace guru_test {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Call this from a thread other than the loop's: the wait blocks its caller, so the loop could not
// reach fn.
void RunOn(event_base* base, std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } call;
  call.fn = std::move(fn);
  // With a null timeout the event is due at once, so fn runs on the loop's next turn.
  event_base_once(
      base, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* arg) {
        Call* c = static_cast<Call*>(arg);
        c->fn();
        // fn has finished before done is set, so a waiter that sees done also sees what fn wrote.
        // Notifying under the lock keeps the waiter from returning in the middle of the call.
        std::lock_guard<std::mutex> lock(c->mutex);
        c->done = true;
        c->cv.notify_all();
      },
      &call, nullptr);
  std::unique_lock<std::mutex> lock(call.mutex);
  call.cv.wait_for(lock, std::chrono::seconds(10), [&] { return call.done; });
}

Reply Get(int port, const std::string& url, int timeout_ms, const std::string& range) {
  const size_t path = url.find('/', url.find("://") + 3);
  zq_test::RawClient c(port);
  c.Send("GET " + url.substr(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         (range.empty() ? "" : "\r\nRange: " + range) + "\r\nConnection: close\r\n\r\n");
  const std::string raw = c.ReadAll(timeout_ms);
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  // Twelve characters reach the end of the status code: "HTTP/1.1 " takes 9, the code 3.
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  // The body is kept as received, with no chunked decoding.
  r.body = raw.substr(end + 4);
  return r;
}

bool WriteStreamSite(const zq_test::ScratchDir& dir, const std::vector<std::string>& hls,
                     const std::vector<std::string>& dash) {
  // mkdir fails on an existing directory, so each scratch directory takes the site once.
  if (mkdir(dir.File("www").c_str(), 0700) != 0) return false;
  if (mkdir(dir.File("www/video1").c_str(), 0700) != 0) return false;
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (size_t i = 0; i < hls.size(); ++i) {
    if (!dir.Write("www/s" + std::to_string(i) + ".ts", hls[i])) return false;
    playlist += "#EXTINF:1.0,\ns" + std::to_string(i) + ".ts\n";
  }
  playlist += "#EXT-X-ENDLIST\n";
  if (!dir.Write("www/p.m3u8", playlist)) return false;
  // The same segments as byte ranges of one file, and a byte-range playlist
  // whose file lies on a closed port.
  std::string all;
  std::string ranged = "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (const std::string& segment : hls) {
    // The offset is the length of all before this segment is appended: sizes 300000 and 200000
    // give 300000@0, then 200000@300000.
    ranged += "#EXTINF:1.0,\n#EXT-X-BYTERANGE:" + std::to_string(segment.size()) + "@" + std::to_string(all.size()) +
              "\nall.ts\n";
    all += segment;
  }
  ranged += "#EXT-X-ENDLIST\n";
  if (!dir.Write("www/all.ts", all) || !dir.Write("www/pr.m3u8", ranged)) return false;
  if (!dir.Write("www/pm.m3u8",
                 "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n#EXT-X-BYTERANGE:1000@0\n"
                 "http://127.0.0.1:" + std::to_string(kClosedPort) + "/gone.ts\n#EXT-X-ENDLIST\n")) {
    return false;
  }
  for (size_t i = 0; i < dash.size(); ++i) {
    // Index 0 is the init file, so dash[1] becomes seg-1.m4s, matching startNumber in the
    // manifest.
    if (!dir.Write(i == 0 ? "www/video1/init.mp4" : "www/video1/seg-" + std::to_string(i) + ".m4s", dash[i]))
      return false;
  }
  return dir.Write("www/d.mpd",
                   "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet "
                   "mimeType=\"video/mp4\"><SegmentTemplate initialization=\"$RepresentationID$/init.mp4\" "
                   "media=\"$RepresentationID$/seg-$Number$.m4s\" startNumber=\"1\" duration=\"1000\"/>"
                   "<Representation id=\"video1\"/></AdaptationSet></Period></MPD>");
}

::testing::AssertionResult ServeStreamSite(const zq_test::ScratchDir& dir, const std::vector<std::string>& hls,
                                           const std::vector<std::string>& dash, zq_test::NginxServer* nginx) {
  if (!WriteStreamSite(dir, hls, dash)) return ::testing::AssertionFailure() << "the site was not written";
  zq_test::NginxServer::Options options;
  options.root_dir = dir.File("www");
  if (!nginx->Start(options)) return ::testing::AssertionFailure() << nginx->error_log();
  return ::testing::AssertionSuccess();
}

}  // namespace guru_test
}  // namespace zq
