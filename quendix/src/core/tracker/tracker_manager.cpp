/*
 * Keeps the state that outlasts single tracker queries and transforms tracker bodies.
 * UpdateChunkRegex compiles the naming rule and splits its format once; GetChunkName then applies
 * both to a URL. AddChunkInfo stores one table per file index, and FindChunkInfo resolves a chunk
 * name inside it, with a list in order of use and an index into that list kept in step. Sampling,
 * limits and switches are read from the live settings at each call, while the cipher is built once
 * from key and iv and then reused.
 */
#include "quendix/src/core/tracker/tracker_manager.h"

#include <re2/re2.h>

#include <algorithm>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/gzip_codec.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/section_apply.h"
#include "quendix/src/core/config/tracker_config.h"

namespace zq {
namespace {

TrackerConfig& Settings() { return TrackerConfig::Instance(); }

// One of every skip+1; a skip of -1 (all bits) would make the modulus 0,
// and then every call counts.
bool Sampled(uint32_t n, int32_t skip) {
  // A skip of 0 gives m = 1, so every call counts; a skip of 2 gives m = 3, so n = 0, 3, 6 count.
  // The sum is unsigned, so even the largest skip cannot overflow a signed value.
  const uint32_t m = static_cast<uint32_t>(skip) + 1u;
  return m == 0 || n % m == 0;
}

// Appends piece when out stays within max_bytes; false, out unchanged,
// otherwise. out never holds more than max_bytes, so nothing is copied past
// the bound however often a format asks for the URL.
bool AppendWithin(re2::StringPiece piece, size_t max_bytes, std::string* out) {
  // The subtraction relies on out being within the bound already; otherwise it would wrap and let
  // any piece through. With 4090 of 4096 bytes used, 6 more fit and 7 do not.
  if (piece.size() > max_bytes - out->size()) return false;
  // A group that took no part in the match has a null data pointer, which must not reach append.
  if (piece.data() != nullptr) out->append(piece.data(), piece.size());
  return true;
}

// The format's $ forms: $& the match, $1 to $99 a group (nothing for a group
// the pattern lacks), $` the text since the previous match, $' the rest of
// the URL, $$ one dollar; any other $ stands for itself. Read once, so a
// match costs one step per form and literal run, not a scan of the format.
std::vector<TrackerManager::FormatPart> ReadFormat(const std::string& fmt, size_t groups) {
  using FormatPart = TrackerManager::FormatPart;
  std::vector<FormatPart> parts;
  // Neighbouring literals join the last text part, so "a$$b" becomes the single part "a$b" and
  // costs one step per match instead of three.
  auto text = [&parts](const std::string& s, size_t pos, size_t n) {
    if (n == 0) return;
    if (parts.empty() || parts.back().kind != FormatPart::kText) parts.push_back(FormatPart());
    parts.back().text.append(s, pos, n);
  };
  auto form = [&parts](FormatPart::Kind kind, size_t group) {
    FormatPart part;
    part.kind = kind;
    part.group = group;
    parts.push_back(std::move(part));
  };
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t dollar = fmt.find('$', i);
    if (dollar == std::string::npos) break;
    text(fmt, i, dollar - i);
    i = dollar + 1;
    // A dollar at the very end has no character after it, so the size test must come before fmt[i]
    // is compared.
    if (i == fmt.size() || fmt[i] == '$') {
      text("$", 0, 1);
      if (i < fmt.size()) ++i;
    } else if (fmt[i] == '&') {
      form(FormatPart::kGroup, 0);
      ++i;
    } else if (fmt[i] == '`') {
      form(FormatPart::kPrefix, 0);
      ++i;
    } else if (fmt[i] == '\'') {
      form(FormatPart::kSuffix, 0);
      ++i;
    } else if (fmt[i] >= '0' && fmt[i] <= '9') {
      // Two digits are taken whenever two are there. With groups = 3, "$10" reads as group 10 and
      // adds nothing; it does not fall back to group 1 followed by "0".
      size_t n = static_cast<size_t>(fmt[i++] - '0');
      if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') n = n * 10 + static_cast<size_t>(fmt[i++] - '0');
      if (n < groups) form(FormatPart::kGroup, n);
    } else {
      // The character after the dollar is not consumed, so the next round takes it as ordinary
      // text: "$x" stays "$x".
      text("$", 0, 1);
    }
  }
  if (i < fmt.size()) text(fmt, i, fmt.size() - i);
  return parts;
}

// Appends the format for one match; false as soon as out would pass
// max_bytes (a group that did not take part adds nothing).
bool AppendExpanded(const std::vector<TrackerManager::FormatPart>& parts,
                    const std::vector<re2::StringPiece>& groups, re2::StringPiece prefix,
                    re2::StringPiece suffix, size_t max_bytes, std::string* out) {
  // On failure the pieces appended so far stay in out, so the caller has to discard it, as
  // GetChunkName does by returning an empty name.
  for (const TrackerManager::FormatPart& part : parts) {
    re2::StringPiece piece;
    switch (part.kind) {
      case TrackerManager::FormatPart::kText: piece = part.text; break;
      case TrackerManager::FormatPart::kGroup: piece = groups[part.group]; break;
      case TrackerManager::FormatPart::kPrefix: piece = prefix; break;
      case TrackerManager::FormatPart::kSuffix: piece = suffix; break;
    }
    if (!AppendWithin(piece, max_bytes, out)) return false;
  }
  return true;
}

// An applied step logs nothing. A step that is switched off is only a debug line, since that is a
// setting and not an error.
void LogCompressStep(const PackedBody& packed, const std::string& tag) {
  if (packed.compress == PackedBody::Step::kOff) {
    ZLOG(lm::kDebug, "%s compress is disabled.", tag.c_str());
  } else if (packed.compress == PackedBody::Step::kFailed) {
    ZLOG(lm::kError, "%s compress failed: %d %s", tag.c_str(), packed.compress_code,
         packed.compress_text.c_str());
  }
}

void LogEncryptStep(const PackedBody& packed, const std::string& tag) {
  if (packed.encrypt == PackedBody::Step::kOff) {
    ZLOG(lm::kDebug, "%s encrypt is disabled.", tag.c_str());
  } else if (packed.encrypt == PackedBody::Step::kFailed) {
    ZLOG(lm::kError, "%s encrypt failed.", tag.c_str());
  }
}

}  // namespace

// The capacity is clamped before the cast because a negative setting would otherwise turn into a
// huge unsigned limit. Without a context the packer gets a null event base.
TrackerManager::TrackerManager(Context* context)
    : context_(context),
      packer_(context != nullptr ? context->event_base_ : nullptr, kPackPoolName),
      chunk_info_capacity_(static_cast<uint32_t>(std::max(0, Settings().RecordChunkInfoMax))) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

TrackerManager::~TrackerManager() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

// The counter starts at 0, so the first call is sampled: with a skip of 2, calls 1, 4 and 7 return
// true.
bool TrackerManager::ShouldReportTaskStatus() {
  const uint32_t n = task_report_counter_++;
  return Sampled(n, Settings().ReportStatusTaskSkip);
}

void TrackerManager::AddReportStatus(const std::string& host, uint64_t traffic, int32_t status,
                                     uint64_t speed) {
  const int32_t max = Settings().ReportStatusMaxCount;
  // Returning before the counter moves means that calls made while collection is off do not shift
  // the sampling.
  if (max <= 0) return;
  const uint32_t n = peer_report_counter_++;
  if (!Sampled(n, Settings().ReportStatusPeerSkip)) return;
  // The new entry goes in first and the oldest are dropped after it, so a lowered maximum takes
  // effect at the next sampled entry.
  report_statuses_.push_back({host, traffic, status, speed});
  while (report_statuses_.size() > static_cast<size_t>(max)) report_statuses_.pop_front();
}

std::vector<TrackerManager::ReportStatus> TrackerManager::TakeReportStatuses() {
  std::vector<ReportStatus> out(std::make_move_iterator(report_statuses_.begin()),
                                std::make_move_iterator(report_statuses_.end()));
  // Moving the elements out leaves the emptied entries in the list, so it still has to be cleared.
  report_statuses_.clear();
  return out;
}

// Entries are grouped by block_id and unique by host_name within a block. A known host gets new
// traffic, speed and status but keeps its first ip, type and url, and its place in the eviction
// order.
void TrackerManager::AddPeerStatus(const PeerStatus& s) {
  ZLOG(lm::kInfo,
       "%s add peer status to tracker manager, host_name:%s, ip:%s, type:%s, traffic:%lld, "
       "speed:%lld, status:%d, block_id:%d,  url:%s",
       kTag, s.host_name.c_str(), s.ip.c_str(), s.type.c_str(), static_cast<long long>(s.traffic),
       static_cast<long long>(s.speed), s.status, s.block_id, lm::UrlForLog(s.url).c_str());
  std::list<PeerStatus>& list = peer_statuses_[s.block_id];
  for (PeerStatus& e : list) {
    if (e.host_name != s.host_name) continue;
    e.traffic = s.traffic;
    e.speed = s.speed;
    e.status = s.status;
    return;
  }
  list.push_back(s);
  // A call adds at most one entry, so one removal keeps a list at an unchanged limit. With a limit
  // of 0 the entry just added is the one removed.
  if (list.size() > static_cast<size_t>(std::max(0, Settings().PeerStatusMaxCount))) {
    list.pop_front();
  }
}

std::string TrackerManager::GetChunkName(const std::string& url) const {
  // Having no rule is a normal state and returns without a log line; a rule that was set but
  // refused is reported below on each call.
  if (url.empty() || chunk_regex_match_.empty() || chunk_regex_fmt_.empty()) return std::string();
  if (!chunk_regex_) {
    ZLOG(lm::kError, "%s regex error: %s", kTag, chunk_regex_error_.c_str());
    return std::string();
  }
  if (url.size() > kMaxChunkUrlBytes) {
    ZLOG(lm::kError, "%s regex error: %s", kTag, "url too long");
    return std::string();
  }
  // Every non-overlapping match, left to right; after an empty match the
  // search goes on one byte further, so it ends.
  const re2::RE2& re = *chunk_regex_;
  const re2::StringPiece text(url);
  // Group 0 is the whole match, hence one slot more than the pattern's capturing groups.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  std::string out;
  size_t copied = 0;  // end of the previous match
  size_t from = 0;
  size_t matches = 0;
  size_t steps = 0;  // format pieces expanded
  // The bound is inclusive so that an empty match at the very end of the URL is still found.
  while (from <= url.size() &&
         re.Match(text, from, url.size(), re2::RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
    if (++matches > kMaxChunkMatches) {
      ZLOG(lm::kError, "%s regex error: %s", kTag, "too many matches");
      return std::string();
    }
    // Each match is charged the whole format before it is expanded. With 17 parts, 60 matches cost
    // 1020 steps and pass, while the 61st reaches 1037 and fails.
    steps += chunk_format_.size();
    if (steps > kMaxChunkFormatSteps) {
      ZLOG(lm::kError, "%s regex error: %s", kTag, "too many format steps");
      return std::string();
    }
    // The groups are views into url, so the difference of the pointers is the match's byte offset.
    const size_t start = static_cast<size_t>(groups[0].data() - url.data());
    const size_t end = start + groups[0].size();
    // The text between matches is copied first, then the expanded format. For "a1b2" with pattern
    // "[0-9]" and format "<$&>", the first round adds "a" and "<1>", the second "b" and "<2>".
    if (!AppendWithin(text.substr(copied, start - copied), kMaxChunkNameBytes, &out) ||
        !AppendExpanded(chunk_format_, groups, text.substr(copied, start - copied),
                        text.substr(end), kMaxChunkNameBytes, &out)) {
      ZLOG(lm::kError, "%s regex error: %s", kTag, "name too long");
      return std::string();
    }
    copied = end;
    // After an empty match only from moves past the next byte; copied stays, so that byte goes out
    // with the next gap. Pattern "x*" with format "-" turns "ab" into "-a-b-".
    from = start == end ? end + 1 : end;
  }
  // Adds what follows the last match. Without a match copied is still 0, which makes the name the
  // whole URL.
  if (!AppendWithin(text.substr(copied), kMaxChunkNameBytes, &out)) {
    ZLOG(lm::kError, "%s regex error: %s", kTag, "name too long");
    return std::string();
  }
  return out;
}

void TrackerManager::UpdateChunkRegex(const std::string& match, const std::string& fmt) {
  ZLOG(lm::kInfo, "%s update chunk regex_match: %s, regex_fmt: %s", kTag, match.c_str(),
       fmt.c_str());
  // The texts are stored even if the rule is refused below, because GetChunkName tells "no rule"
  // from "refused rule" by them.
  chunk_regex_match_ = match;
  chunk_regex_fmt_ = fmt;
  // The old rule is dropped before the new one is checked, so a refused update cannot leave the
  // previous rule naming chunks.
  chunk_regex_.reset();
  chunk_format_.clear();
  chunk_regex_error_.clear();
  if (match.empty()) return;
  if (match.size() > kMaxChunkPatternBytes || fmt.size() > kMaxChunkFormatBytes) {
    chunk_regex_error_ = match.size() > kMaxChunkPatternBytes ? "pattern too long" : "format too long";
    ZLOG(lm::kError, "%s chunk regex refused: %s", kTag, chunk_regex_error_.c_str());
    return;
  }
  // Bytes, as the URL arrives.
  re2::RE2::Options options;
  // With Latin-1 each byte is one character, which also keeps GetChunkName's one-byte step after
  // an empty match from landing inside a character.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(match, options);
  if (!re->ok()) {
    chunk_regex_error_ = re->error();
    ZLOG(lm::kError, "%s chunk regex refused: %s", kTag, chunk_regex_error_.c_str());
    return;
  }
  // The format can be read only after the pattern has compiled, since the group count decides
  // which $n forms are kept. It also has to precede the move that empties re.
  chunk_format_ = ReadFormat(fmt, static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
  chunk_regex_ = std::move(re);
}

void TrackerManager::Touch(ChunkList::iterator it) {
  // Splicing relinks the node without copying the table, and iterators stay valid, so chunk_index_
  // needs no update.
  chunk_infos_.splice(chunk_infos_.begin(), chunk_infos_, it);
}

void TrackerManager::EvictTo(size_t capacity) {
  while (chunk_infos_.size() > capacity) {
    // The index entry goes first because its key is read from the list node that pop_back
    // destroys.
    chunk_index_.erase(chunk_infos_.back().first);
    chunk_infos_.pop_back();
  }
}

bool TrackerManager::HasChunkInfo(const std::string& file_index) {
  auto it = chunk_index_.find(file_index);
  if (it == chunk_index_.end()) return false;
  // Asking counts as use: it moves the file to the front and so delays its eviction.
  Touch(it->second);
  return true;
}

int64_t TrackerManager::FindChunkInfo(const std::string& chunk_name, const std::string& file_index,
                                      int64_t* offset) {
  if (file_index.empty() || chunk_name.empty()) return 0;
  auto it = chunk_index_.find(file_index);
  if (it == chunk_index_.end()) return 0;
  // The file is marked as used even when the chunk turns out to be missing from its table.
  Touch(it->second);
  const ChunkTable& table = it->second->second;
  auto c = table.find(chunk_name);
  if (c == table.end()) return 0;
  // A table from elsewhere may hold what the parsers refuse: such a chunk
  // is unknown rather than a negative size or offset.
  const ChunkSpan& span = c->second;
  // Testing size first keeps the subtraction from wrapping. A size of 10 is accepted at offset
  // INT64_MAX - 10 and refused one byte later, so both casts below stay non-negative.
  if (span.size > kMaxChunkEnd || span.offset > kMaxChunkEnd - span.size) return 0;
  if (offset != nullptr) *offset = static_cast<int64_t>(span.offset);
  return static_cast<int64_t>(span.size);
}

void TrackerManager::AddChunkInfo(const std::string& file_index, const ChunkTable& table) {
  const uint32_t want = static_cast<uint32_t>(std::max(0, Settings().RecordChunkInfoMax));
  // A changed limit is noticed only here, not on lookups; a lower one evicts the least recently
  // used files right away.
  if (want != chunk_info_capacity_) {
    chunk_info_capacity_ = want;
    EvictTo(chunk_info_capacity_);
  }
  auto it = chunk_index_.find(file_index);
  if (it != chunk_index_.end()) {
    // A new table replaces the file's old one as a whole; the chunks of the two are not merged.
    chunk_infos_.erase(it->second);
    chunk_index_.erase(it);
  }
  chunk_infos_.emplace_front(file_index, table);
  chunk_index_[file_index] = chunk_infos_.begin();
  // With a capacity of 0 the entry just added is evicted again, which turns the cache off.
  EvictTo(chunk_info_capacity_);
}

bool TrackerManager::Compress(std::string& body, const std::string& tag) {
  PackSteps steps;
  steps.compress = Settings().EnableCompress;
  // The body is moved into the packer and has to be taken back on every outcome. The result is
  // true only if compression was applied, so false covers both switched off and failed.
  PackedBody packed = BodyPacker::Pack(std::move(body), steps);
  LogCompressStep(packed, tag);
  body = std::move(packed.body);
  return packed.compress == PackedBody::Step::kApplied;
}

bool TrackerManager::Decompress(std::string& body, const std::string& tag, size_t max_bytes) {
  if (body.empty()) return true;
  std::string out;
  // The output goes to a separate string, so the caller's body is unchanged when decompression
  // fails.
  auto [code, text] = GzipDecompress(out, body.data(), body.size(), max_bytes);
  if (code != kGzipOk) {
    ZLOG(lm::kError, "%s decompress failed: %d %s", tag.c_str(), code, text.c_str());
    return false;
  }
  body.swap(out);
  return true;
}

const AesCbc& TrackerManager::GetCipher() {
  // Key and iv are read at first use only; later changes to these settings do not reach an
  // existing cipher.
  if (!cipher_) {
    cipher_ = std::make_shared<const AesCbc>(Settings().local_files_key, Settings().local_files_iv);
  }
  return *cipher_;
}

bool TrackerManager::Encrypt(std::string& body, const std::string& tag) {
  PackSteps steps;
  steps.cipher = RequestCipher();
  PackedBody packed = BodyPacker::Pack(std::move(body), steps);
  LogEncryptStep(packed, tag);
  body = std::move(packed.body);
  return packed.encrypt == PackedBody::Step::kApplied;
}

std::shared_ptr<const AesCbc> TrackerManager::RequestCipher() {
  if (!Settings().EnableEncrypt) return nullptr;
  GetCipher();
  // Returning a shared pointer lets a packing worker keep the cipher alive for as long as it needs
  // it.
  return cipher_;
}

PackSteps TrackerManager::RequestPackSteps() {
  PackSteps steps;
  steps.compress = Settings().EnableCompress;
  steps.cipher = RequestCipher();
  return steps;
}

void TrackerManager::LogPacked(const PackedBody& packed, const std::string& tag) {
  LogCompressStep(packed, tag);
  LogEncryptStep(packed, tag);
}

bool TrackerManager::Decrypt(std::string& body, const std::string& tag) {
  // Uses GetCipher and not RequestCipher, so replies are decrypted even while EnableEncrypt is
  // off. The cipher gets a copy, which leaves body intact on failure.
  auto [ok, out] = GetCipher().Decrypt(std::string(body));
  if (!ok) {
    ZLOG(lm::kError, "%s decrypt failed ", tag.c_str());
    return false;
  }
  body.swap(out);
  return true;
}

void RegisterTrackerSection() { RegisterConfigSection("tkr", &ApplySingleton<TrackerConfig>); }

}  // namespace zq
