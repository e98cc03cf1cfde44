#ifndef QUENDIX_SRC_CORE_TRACKER_TRACKER_MANAGER_H_
#define QUENDIX_SRC_CORE_TRACKER_TRACKER_MANAGER_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quendix/src/core/base/body_packer.h"

namespace re2 {
class RE2;
}

namespace zq {

class AesCbc;
class Context;

// What outlives one tracker query: the tracker counter, the peer statuses
// the next fcp request carries, edge-source statuses, the chunk naming rule
// with the chunk-info cache the local proxy looks chunks up in, and the body
// transforms of tracker requests and replies. Owned by the Context; network
// thread only.
class TrackerManager {
 public:
  static constexpr char kTag[] = "[TrkMGR]";
  // The thread name of the pool that packs request bodies (15 bytes at most).
  static constexpr char kPackPoolName[] = "ZQThread-TrkZip";
  // The naming rule comes from a tracker and runs on the network thread for
  // every chunk request, so it runs on a linear-time engine (no
  // back-references or look-around); pattern and URL stay bounded so one
  // call's work stays small.
  static constexpr size_t kMaxChunkPatternBytes = 512;
  static constexpr size_t kMaxChunkUrlBytes = 4096;
  // Each match costs at most one pass over the rest of the URL, so the
  // number of matches is bounded too; a rule past it names nothing.
  static constexpr size_t kMaxChunkMatches = 64;
  // $&, $` and $' copy the URL into the name once per use and per match, so
  // the format is bounded and so is the name: one longer than a URL may be
  // names nothing, and building it stops as soon as it passes that.
  static constexpr size_t kMaxChunkFormatBytes = 512;
  static constexpr size_t kMaxChunkNameBytes = kMaxChunkUrlBytes;
  // A form that adds nothing (an empty group, $` between adjacent matches)
  // still costs a step, so the format's pieces expanded in one call are
  // bounded as well; a rule past it names nothing.
  static constexpr size_t kMaxChunkFormatSteps = 1024;
  // Chunk sizes and offsets reach the proxy as signed 64-bit byte counts,
  // so a table holds no chunk that ends past INT64_MAX.
  static constexpr uint64_t kMaxChunkEnd = INT64_MAX;

  struct ReportStatus {
    std::string host;
    uint64_t traffic = 0;
    int32_t status = 0;
    uint64_t speed = 0;
  };
  struct PeerStatus {
    std::string host_name;
    std::string ip;
    std::string type;  // "ss" or "ms"
    int64_t traffic = 0;
    int64_t speed = 0;
    int32_t status = 0;
    std::string url;
    int32_t block_id = 0;
  };
  struct ChunkSpan {
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  using ChunkTable = std::unordered_map<std::string, ChunkSpan>;
  // One piece of the naming format, read once when the rule arrives: literal
  // text, a group ($& is group 0), the text since the previous match ($`)
  // or the rest of the URL ($').
  struct FormatPart {
    enum Kind { kText, kGroup, kPrefix, kSuffix } kind = kText;
    std::string text;
    size_t group = 0;
  };

  explicit TrackerManager(Context* context);
  ~TrackerManager();
  TrackerManager(const TrackerManager&) = delete;
  TrackerManager& operator=(const TrackerManager&) = delete;

  // One chunk task's sampling decision: one of every ReportStatusTaskSkip+1.
  bool ShouldReportTaskStatus();
  void AddReportStatus(const std::string& host, uint64_t traffic, int32_t status, uint64_t speed);
  // Every stored report status, oldest first; the store is empty afterwards.
  std::vector<ReportStatus> TakeReportStatuses();
  void AddPeerStatus(const PeerStatus& status);

  // The URL with every match of the naming rule replaced by its format
  // ($&, $1 to $99, $`, $', $$ expand as in ECMAScript); the URL unchanged
  // when nothing matches; empty when there is no rule, the rule is broken,
  // the URL is too long, the rule matches it too often, or the name would be
  // longer than kMaxChunkNameBytes or take more than kMaxChunkFormatSteps.
  std::string GetChunkName(const std::string& url) const;
  // The chunk's size with its offset in the package written to *offset; 0
  // (offset untouched) when unknown or when the chunk ends past
  // kMaxChunkEnd.
  int64_t FindChunkInfo(const std::string& chunk_name, const std::string& file_index,
                        int64_t* offset);
  bool HasChunkInfo(const std::string& file_index);
  void AddChunkInfo(const std::string& file_index, const ChunkTable& table);
  // Sets the naming rule and compiles it once; a pattern the linear-time
  // engine refuses, or a pattern or format past its bound, is logged here
  // and fails every GetChunkName call.
  void UpdateChunkRegex(const std::string& match, const std::string& fmt);

  static bool Compress(std::string& body, const std::string& tag);
  // Bounded: a result past max_bytes fails.
  static bool Decompress(std::string& body, const std::string& tag, size_t max_bytes);
  bool Encrypt(std::string& body, const std::string& tag);
  bool Decrypt(std::string& body, const std::string& tag);

  // A request body's compression and encryption as the settings now say.
  PackSteps RequestPackSteps();
  // Packs request bodies on a pool of their own, so a slow report upload's
  // packing never holds a tracker request back.
  LazyBodyPacker& body_packer() { return packer_; }
  // Logs what each step did, with the texts Compress and Encrypt log.
  static void LogPacked(const PackedBody& packed, const std::string& tag);

  // Read for tests and statistics.
  size_t chunk_info_count() const { return chunk_infos_.size(); }
  const std::map<int32_t, std::list<PeerStatus>>& peer_statuses() const { return peer_statuses_; }
  size_t report_status_count() const { return report_statuses_.size(); }

  Context* context_;         // not owned; owns this
  uint32_t tracker_count_ = 0;  // each new tracker takes ++tracker_count_

 private:
  using ChunkList = std::list<std::pair<std::string, ChunkTable>>;

  const AesCbc& GetCipher();
  // The cipher a request body is encrypted with; null when encryption is off.
  std::shared_ptr<const AesCbc> RequestCipher();
  void Touch(ChunkList::iterator it);
  void EvictTo(size_t capacity);

  // Made at first use; shared with the workers that encrypt with it.
  std::shared_ptr<const AesCbc> cipher_;
  LazyBodyPacker packer_;
  std::map<int32_t, std::list<PeerStatus>> peer_statuses_;
  uint32_t task_report_counter_ = 0;
  uint32_t peer_report_counter_ = 0;
  std::list<ReportStatus> report_statuses_;
  ChunkList chunk_infos_;  // most recently used first
  std::unordered_map<std::string, ChunkList::iterator> chunk_index_;
  uint32_t chunk_info_capacity_ = 0;
  std::string chunk_regex_match_;
  std::string chunk_regex_fmt_;
  std::unique_ptr<re2::RE2> chunk_regex_;  // null when empty or refused
  std::vector<FormatPart> chunk_format_;   // chunk_regex_fmt_ once read
  std::string chunk_regex_error_;
};

// Registers the "tkr" settings step.
void RegisterTrackerSection();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_TRACKER_MANAGER_H_
