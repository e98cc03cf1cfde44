// An fcp tracker's answer as the chunk tasks use it, beyond parsing: the
// peers a task takes, the file geometry, the chunk table the proxy looks
// chunks up in, and the "ur" naming rule run on request paths.
//   input: flags byte, answer, then after a NUL the request paths, one a line
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/tracker/tracker_answer_intake.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace {

// The naming rule runs in time linear in the path and its name is bounded,
// so paths go up to the longest the rule takes, and one past it.
constexpr size_t kMaxPathBytes = zq::TrackerManager::kMaxChunkUrlBytes + 1;
constexpr size_t kMaxPaths = 8;

std::vector<std::string> PathsOf(const std::string& text) {
  std::vector<std::string> paths;
  for (size_t start = 0; start < text.size() && paths.size() < kMaxPaths;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    paths.push_back(text.substr(start, std::min(end - start, kMaxPathBytes)));
    start = end + 1;
  }
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    lm::SetLevel(lm::kNone);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = input.find('\0');
  const std::string body = input.substr(0, nul);
  const std::vector<std::string> paths =
      PathsOf(nul == std::string::npos ? "/live/seg_000123.ts?k=abc" : input.substr(nul + 1));

  zq::TrackerConfig& settings = zq::TrackerConfig::Instance();
  settings.DisbaleCjson = data[0] % 2 == 0;
  settings.UseCppcCount = (data[0] >> 1) % 4 == 0 ? 0 : (data[0] >> 1) % 4 * 8;

  zq::TrackerManager manager(nullptr);
  zq::TrackerFCP tracker(&manager, "[F]");
  tracker.ppc_ = 0;  // a chunk task: the chunk table is read too
  const std::pair<int32_t, int32_t> code = tracker.ParseResponse(body);
  const zq::FcpTrackerResult& answer = tracker.result_;

  if (code.first == 0) {
    // The geometry: pieces listed add up to the file without wrapping.
    uint64_t sum = 0;
    for (uint64_t t : answer.tl) {
      if (t == 0 || sum > UINT64_MAX - t) abort();
      sum += t;
    }
    if (!answer.tl.empty() && sum != answer.fSize) abort();
    if (!zq::TrackerFileSizeAgrees("[F]", 0, answer) || !zq::TrackerFileSizeAgrees("[F]", answer.fSize, answer)) {
      abort();
    }
    // Every peer kept asks for at least one piece, and no more than the cap.
    for (const zq::DripPeerInfo& peer : answer.peerList) {
      if (peer.hostname.empty() || peer.cppc == 0) abort();
      if (settings.UseCppcCount != 0 && peer.cppc > settings.UseCppcCount) abort();
    }
    std::set<std::string> names;
    std::list<zq::DripPeerInfo> unused;
    const zq::TrackerPeerIntake taken = zq::TakeTrackerPeers(
        "[F]", answer, [&](const zq::DripPeerInfo& p) { return names.insert(p.hostname).second; }, &unused,
        &tracker);
    if (taken.accepted != unused.size() || taken.accepted != names.size() || taken.accepted_v6 > taken.accepted) {
      abort();
    }
  }

  // The proxy's chunk lookup: the name the rule gives, no longer than a URL
// may be, then the table.
  zq::TrackerManager identity(nullptr);
  for (const std::string& path : paths) {
    const std::string name = manager.GetChunkName(path);
    if (name.size() > zq::TrackerManager::kMaxChunkNameBytes) abort();
    if (manager.GetChunkName(path) != name) abort();
    for (const std::string& key : {name, path}) {
      int64_t offset = -1;
      const int64_t bytes = manager.FindChunkInfo(key, answer.mUrl, &offset);
      if (bytes < 0 || (bytes > 0 && (offset < 0 || offset > INT64_MAX - bytes))) abort();
    }
  }
  return 0;
}
