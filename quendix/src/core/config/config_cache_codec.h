// The local configuration cache file localfile.cfg: AES-128-CBC (PKCS#7) over
// one JSON object {"ver","scg","scid","time","conf"} written without
// whitespace, "conf" holding the applied document in base64. No header, no
// length field. Pure functions: no clock, logger or I/O.
#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_CACHE_CODEC_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_CACHE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq {

// Results of the cache reader and writer. Values are fixed: the configuration
// updater keeps and reports them.
enum class ConfigCode : int {
  kOk = 0,
  kDirCreateFailed = 1,   // the cache directory could not be created
  kReadFailed = 2,        // no file, unreadable, empty, or over kMaxCacheFileBytes
  kWriteFailed = 3,       // the file could not be written
  kBuildFailed = 4,       // the JSON text could not be built or encrypted, or is too large
  kDecryptFailed = 5,     // not whole AES blocks, or bad padding (wrong key, torn file)
  kParseFailed = 6,       // empty, not JSON, or a member missing or of another type
  kCancelled = 7,         // the read's timeout fired first
  kPathEmpty = 8,         // the cache directory string is empty
  kReadBusy = 9,          // this reader already has a read (start only)
  kWriteBusy = 10,        // this writer already has a write (start only)
  kStartFailed = 11,      // starting the worker threw (start only)
  kVersionMismatch = 12,  // written by another build line or version
};

// The five members of the file, in file order. `conf` is the plain document,
// not base64. `time` is wall-clock milliseconds since 1970 (UTC): the next
// process, possibly after a reboot, compares it with its own clock.
struct LocalConfigRecord {
  std::string version;
  std::string scg;
  std::string scid;
  uint64_t time = 0;
  std::string conf;
};

// All fields empty and time 0 unless code is kOk.
struct ConfigResult {
  ConfigCode code = ConfigCode::kOk;
  LocalConfigRecord record;
};

// The local-files key pair: 16 ASCII characters each, used as raw bytes. The
// servers and the other encrypted local files share the defaults, so they
// only change together with those.
constexpr char kDefaultLocalFilesKey[] = "q7Vd2LpX9mKc4RtZ";
constexpr char kDefaultLocalFilesIv[] = "H3nW8sYb1JfQ6uEa";

struct LocalCacheSettings {
  std::string aes_key = kDefaultLocalFilesKey;
  std::string aes_iv = kDefaultLocalFilesIv;
};

constexpr char kLocalConfigFileName[] = "localfile.cfg";

// Configuration documents are tens of KiB; a file past this is not ours, and
// the writer refuses a document that would make one.
constexpr size_t kMaxCacheFileBytes = 16u << 20;

// What a decoded file gave. `version` is "ver" as found, also when the
// version rule rejected it (for the log); `record` is filled only on kOk.
struct LocalConfigDecoded {
  ConfigCode code = ConfigCode::kParseFailed;
  std::string version;
  LocalConfigRecord record;
  std::string conf_text;  // "conf" as the file holds it (base64), when accepted
};

// The part before the first '_', or all of `version` when it has none.
std::string VersionPrefix(const std::string& version);

// Without old_version: equal to build_tag. With it: both hold a '_' and the
// parts before the first '_' are equal, so any version of one build line.
bool IsAcceptedVersion(const std::string& version, const std::string& build_tag,
                       bool old_version);

// Checks the decrypted JSON text (members by name in any letter case; extra
// members ignored) and fills `out` with "conf" still in base64. kOk or
// kParseFailed. A "time" that is no whole number in 0..2^64-1 is kParseFailed.
ConfigCode ParseLocalConfigText(const std::string& text, LocalConfigRecord* out);

// The JSON text of a record with "ver" = build_tag (record.version is not
// used) and "conf" base64-encoded; "" when it cannot be built.
std::string BuildLocalConfigText(const LocalConfigRecord& record, const std::string& build_tag);

// Whole file bytes to record: decrypt, parse, version rule, base64-decode.
LocalConfigDecoded DecodeLocalConfig(const uint8_t* data, size_t size,
                                     const LocalCacheSettings& keys,
                                     const std::string& build_tag, bool old_version);

// JSON text to whole file bytes: kOk, or kBuildFailed with `out` empty when
// the text is empty, encryption fails or the file would pass the limit.
ConfigCode SealLocalConfigText(std::string text, const LocalCacheSettings& keys,
                               std::string* out);

// Record to whole file bytes: kOk, or kBuildFailed with `out` empty.
ConfigCode EncodeLocalConfig(const LocalConfigRecord& record, const std::string& build_tag,
                             const LocalCacheSettings& keys, std::string* out);

// The cache directory: the host's directory when it gave one; else the
// online document's name, which may only name one directory inside
// library_dir (no separator, not "." or ".."); "" (no cache) otherwise.
std::string ResolveCacheDirectory(const std::string& host_dir, const std::string& online_name,
                                  const std::string& library_dir);

// Length and the first 8 hex digits of SHA-256, for logging a document or a
// secret without its content: "len=123 sha256=0a1b2c3d".
std::string DescribeSecret(const std::string& data);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_CACHE_CODEC_H_
