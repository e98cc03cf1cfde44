// Tracker reply bodies from arbitrary bytes through the three parsers: the
// fcp tracker's default and alternative parsers and the seeds tracker's.
// What an accepted answer holds is checked, not only that parsing ends:
//   - a parser gives the same result for the same body, its chunk list
//     known or not;
//   - an accepted fcp answer has the geometry its checks promise (sizes not
//     0, parts that add up to the file) and peers with a name and pieces;
//   - every chunk the proxy can look up has a size and an offset within the
//     signed 64-bit counts it takes them in;
//   - every chunk name the answer's rule builds, on paths up to the URL
//     bound, is no longer than kMaxChunkNameBytes;
//   - an accepted seeds answer has a mode of 1 or 2 and named peers.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/tracker/tracker.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace {

using zq::TrackerManager;

// Every string of the body, as chunk names to look up: a chunk list's names
// are among them whichever parser read it.
void CollectStrings(const cJSON* item, std::vector<std::string>* out) {
  for (; item != nullptr && out->size() < 64; item = item->next) {
    if (cJSON_IsString(item)) out->push_back(item->valuestring);
    if (item->string != nullptr) out->push_back(item->string);
    CollectStrings(item->child, out);
  }
}

void CheckAcceptedFcp(const zq::FcpTrackerResult& r) {
  if (r.fSize == 0 || r.pSize == 0 || r.ppc == 0 || r.peerList.empty()) abort();
  uint64_t sum = 0;
  for (uint64_t t : r.tl) {
    if (t == 0 || sum > UINT64_MAX - t) abort();
    sum += t;
  }
  if (!r.tl.empty() && sum != r.fSize) abort();
  for (const zq::DripPeerInfo& p : r.peerList) {
    if (p.hostname.empty() || p.cppc == 0) abort();
  }
}

void CheckChunkLookups(TrackerManager& manager, const std::string& file_index,
                       const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    int64_t offset = -1;
    const int64_t size = manager.FindChunkInfo(name, file_index, &offset);
    if (size < 0) abort();
    if (size > 0 && (offset < 0 || offset > INT64_MAX - size)) abort();
  }
}

void CheckNames(const TrackerManager& manager, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const std::string name = manager.GetChunkName(path);
    if (name.size() > TrackerManager::kMaxChunkNameBytes) abort();
    if (manager.GetChunkName(path) != name) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    lm::SetLevel(lm::kNone);
    return true;
  }();
  (void)quiet;
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> strings;
  std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_ParseWithLength(body.data(), body.size()),
                                                &cJSON_Delete);
  if (root) CollectStrings(root.get(), &strings);
  // The body itself as a request path, up to the URL bound, with the strings
  // it holds: a rule's own text is a path that it matches.
  std::vector<std::string> paths = strings;
  paths.push_back("/a/b/seg_1.ts?x=1");
  paths.push_back("/" + body.substr(0, TrackerManager::kMaxChunkUrlBytes - 1));

  zq::TrackerConfig& settings = zq::TrackerConfig::Instance();
  for (bool nl : {true, false}) {
    settings.DisbaleCjson = nl;
    TrackerManager manager(nullptr);
    zq::TrackerFCP fcp(&manager, "[F]");  // ppc 0: the chunk list is read too
    const std::pair<int32_t, int32_t> code = fcp.ParseResponse(body);
    if (code.first == 0) CheckAcceptedFcp(fcp.result_);
    // The same answer again, its chunk list now known, has the same outcome.
    zq::TrackerFCP again(&manager, "[F]");
    if (again.ParseResponse(body) != code || again.result_.fSize != fcp.result_.fSize ||
        again.result_.peerList.size() != fcp.result_.peerList.size()) {
      abort();
    }
    CheckChunkLookups(manager, fcp.result_.mUrl, strings);
    CheckNames(manager, paths);
  }
  TrackerManager manager(nullptr);
  zq::Tracker seeds(&manager, "[S]");
  const std::pair<int32_t, int32_t> code = seeds.ParseResponse(body);
  if (code.first == 0) {
    const zq::TrackerResult& r = seeds.result_;
    if (r.mode != 1 && r.mode != 2) abort();
    for (const zq::PeerInfo& p : r.peers) {
      if (p.host_name.empty()) abort();
    }
  }
  zq::Tracker again(&manager, "[S]");
  if (again.ParseResponse(body) != code) abort();
  return 0;
}
