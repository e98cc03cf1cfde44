#ifndef QUENDIX_SRC_CORE_PROXY_TESTS_PLAYER_FETCH_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_TESTS_PLAYER_FETCH_HELPER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zq {
class Context;
class ProxyManager;
class TrackerConfig;
}  // namespace zq

namespace zq_conn_test {
class TestLoop;
}

namespace zq_proxy_test {

// The proxy under test: a Context on `loop` with no peer source (every byte
// comes from the origins) and its proxy listening on loopback; reports are
// held. With tracker URLs, the trackers point there while it lives.
class OriginProxy {
 public:
  OriginProxy(zq_conn_test::TestLoop* loop, const std::string& seeds_tracker = "",
              const std::string& fcp_tracker = "");
  ~OriginProxy();
  OriginProxy(const OriginProxy&) = delete;
  OriginProxy& operator=(const OriginProxy&) = delete;
  bool listening() const { return listening_; }
  zq::Context* context() const { return context_.get(); }
  zq::ProxyManager* proxy() const { return proxy_; }

 private:
  std::unique_ptr<zq::TrackerConfig> saved_tracker_;  // null: the trackers were left alone
  std::unique_ptr<zq::Context> context_;
  zq::ProxyManager* proxy_ = nullptr;  // owned by context_
  bool listening_ = false;
};

// An OriginProxy whose trackers are the fake tracker `tracker`'s.
template <typename Tracker>
std::unique_ptr<OriginProxy> ProxyWithTracker(zq_conn_test::TestLoop* loop, const Tracker& tracker) {
  return std::make_unique<OriginProxy>(loop, tracker.Url("/api/sdk/get_seeds"), tracker.Url());
}

// What curl, as the player, got for one fetch.
struct Played {
  int status = 0;      // 0: no answer
  int curl_exit = 0;   // 18: closed short of Content-Length; 52: closed without a head
  double seconds = 0;  // the fetch's whole time
  std::string body;
  std::string head;  // the answer's head as curl dumped it
  // The last value of header `name` (any case) in head; "" without one.
  std::string Header(const std::string& name) const;
};

struct PlayOptions {
  int max_s = 60;                   // curl cuts its fetch off after this
  std::vector<std::string> ranges;  // curl's -r value per URL ("" or missing: none)
  // Request headers per URL, one a line ("" or missing: none).
  std::vector<std::string> headers;
  // All players in one curl: far cheaper to start than a curl each, for
  // tables of many players on few cores; they reach the proxy within a
  // millisecond of each other rather than as their processes start.
  bool one_curl = false;
  // The players' cookie jar (a file): cookies in it go with each request and
  // the cookies answers set are kept there, as a browser keeps them. "" for
  // none.
  std::string cookie_jar{};
};

// A player per URL, all at once, while this thread runs `loop` (the
// proxy's); their bodies and heads go to files below `dir`, removed once
// read.
std::vector<Played> PlayTogether(zq_conn_test::TestLoop* loop, const std::string& dir,
                                 const std::vector<std::string>& urls, const PlayOptions& options);

// Bytes of a fixed pseudo-random pattern. compressible: half of them one
// letter, so that a gzip stream of them is shorter.
std::string Pattern(uint64_t size, uint32_t seed = 2463534242u, bool compressible = false);

// The bytes a curl -r value asks of `file` ("" for all of it).
std::string AskedBytes(const std::string& file, const std::string& range);

// An HLS playlist of one segment, <base>/s0.ts.
std::string HlsPlaylist(const std::string& base);
// A DASH manifest of one representation (video1) whose init and media
// segments are templates below `base`.
std::string DashManifest(const std::string& base);

// The proxy URL of the first segment (HLS) or media segment (DASH) a
// rewritten playlist or manifest names; "" when it names none.
std::string SegmentUrl(bool hls, const std::string& listing);
// The proxy URL of a rewritten manifest's initialization segment.
std::string InitUrl(const std::string& listing);

// ffmpeg's hash of every frame of every stream at `url`, without the
// header lines (they name the input); seek: ffmpeg's -ss before the input,
// "" for none. With status_lines, ffmpeg traces its HTTP exchanges and the
// status line of every answer it read is appended there.
std::string FrameMd5(const std::string& url, const std::string& seek = "", std::string* status_lines = nullptr);

}  // namespace zq_proxy_test

#endif  // QUENDIX_SRC_CORE_PROXY_TESTS_PLAYER_FETCH_HELPER_H_
