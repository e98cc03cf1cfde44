/*
 * Builds one flat JSON object through chained calls, over one of two back ends. In text mode the
 * calls go to a JsonTextWriter; otherwise they add to a cJSON tree that the writer owns until its
 * destructor. Adding and Added carry the failure rule: a checked writer remembers the first failed
 * addition and ignores later ones, an unchecked writer carries on. Finish turns either back end
 * into a ReportRecord.
 */
#include "quendix/src/core/stats/stats_json_writer.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/config/platform.h"

namespace zq {

StatsJsonWriter::StatsJsonWriter(Mode mode) : mode_(mode) {
  if (mode_ == Mode::kText) {
    text_.emplace();
    return;
  }
  object_ = cJSON_CreateObject();
  failed_ = object_ == nullptr;
}

// Frees the whole tree with its children; cJSON_Delete accepts the null pointer of text mode.
StatsJsonWriter::~StatsJsonWriter() { cJSON_Delete(object_); }

StatsJsonWriter& StatsJsonWriter::Url(const std::string& url) {
  // Goes to Put directly because the value is already masked; String would scan it for URLs again.
  return Put("u", lm::UrlForLog(url));
}

bool StatsJsonWriter::Adding() { return object_ != nullptr && (mode_ == Mode::kUnchecked || !failed_); }

void StatsJsonWriter::Added(bool added) {
  if (!added && mode_ == Mode::kChecked) failed_ = true;
}

StatsJsonWriter& StatsJsonWriter::String(const char* key, const std::string& value) {
  // Any URL has a slash, also one written "http:\/\/…" or "//host/…".
  if (value.find('/') == std::string::npos) return Put(key, value);
  return Put(key, lm::UrlsInTextForLog(value));
}

StatsJsonWriter& StatsJsonWriter::Put(const char* key, const std::string& value) {
  if (text_) {
    text_->String(key, value);
    return *this;
  }
  // c_str() ends the value at its first NUL. cJSON copies both key and value, so temporaries may
  // be passed.
  if (Adding()) Added(cJSON_AddStringToObject(object_, key, value.c_str()) != nullptr);
  return *this;
}

StatsJsonWriter& StatsJsonWriter::Number(const char* key, double value) {
  if (text_) {
    text_->Number(key, value);
    return *this;
  }
  if (Adding()) Added(cJSON_AddNumberToObject(object_, key, value) != nullptr);
  return *this;
}

StatsJsonWriter& StatsJsonWriter::Version() {
  return String("v", Platform::Instance().GetVersionCString());
}

StatsJsonWriter& StatsJsonWriter::Splat() { return String("splat", "win"); }

StatsJsonWriter& StatsJsonWriter::DeviceId() { return String("pi", Platform::Instance().device_id_); }

StatsJsonWriter& StatsJsonWriter::NetworkType() {
  return Number("nt", Platform::Instance().GetNetworkType());
}

StatsJsonWriter& StatsJsonWriter::Nat6() { return Number("nat6", Platform::Instance().GetNat6Type()); }

StatsJsonWriter& StatsJsonWriter::Nat() { return Number("nat", Platform::Instance().GetNatType()); }

StatsJsonWriter& StatsJsonWriter::Upts() {
  return Number("upts", static_cast<double>(WallClockMs()));
}

StatsJsonWriter& StatsJsonWriter::ServerGroup() {
  const std::string& group = Platform::Instance().server_group_;
  if (!group.empty()) String("scg", group);
  return *this;
}

StatsJsonWriter& StatsJsonWriter::Info(const std::string& info) {
  if (!info.empty()) String("info", info);
  return *this;
}

// The default arguments are evaluated at the call site, so file and line name the caller. The tree
// itself stays alive until the destructor.
ReportRecord StatsJsonWriter::Finish(int kind, const char* file, int line) {
  ReportRecord record;
  record.kind = kind;
  if (text_) {
    record.payload = text_->Finish();
    // With the text writer gone and no tree behind it, later additions do nothing and a second
    // Finish returns an empty payload.
    text_.reset();
    return record;
  }
  char* text = nullptr;
  if (object_ != nullptr && (mode_ == Mode::kUnchecked || !failed_)) {
    text = cJSON_PrintUnformatted(object_);
  }
  if (text == nullptr) {
    failed_ = true;
    if (mode_ == Mode::kChecked && lm::GetLevel() >= lm::kError) {
      // Keeps only the file name, so "a/b/c.cpp" is logged as "c.cpp"; a path without a slash is
      // used whole.
      const char* base = strrchr(file, '/');
      lm::Logger::Log(lm::DefaultLogger(), lm::kError, "", base != nullptr ? base + 1 : file, line,
                      "%s", kStatsPrintFailed);
    }
    return record;
  }
  record.payload = text;
  // The printed text comes from cJSON's allocator and must go back through cJSON_free, after the
  // payload has copied it.
  cJSON_free(text);
  return record;
}

uint64_t StatsJsonWriter::WallClockMs() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before 1970 yields 0 instead of a huge unsigned number.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace zq
