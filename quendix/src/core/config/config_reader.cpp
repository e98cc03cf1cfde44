#include "quendix/src/core/config/config_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/regular_file.h"
#include "quendix/src/core/config/platform.h"

namespace zq {

namespace {

// Network thread only; numbers the worker threads.
uint64_t g_read_counter = 0;

// Only a regular file is read: a link is not followed, a FIFO never holds
// the worker, and anything but a file is moved aside so writes work again.
bool ReadCacheFile(const std::string& path, std::string& out, size_t max_bytes) {
  FileId id;
  return ReadRegularFile(path, &out, &id, max_bytes, ConfigReader::kTag);
}

struct ReadWork {
  uint64_t counter;
  std::string file_name;
  std::string dir;
  bool old_version;
  LocalCacheSettings settings;
  ConfigReader::FileReader read_file;
  std::string version_text;  // the library's version, for the mismatch log
};

ConfigResult RunRead(const ReadWork& work) {
  const std::string path = work.dir + "/" + work.file_name;
  ZLOG(lm::kInfo, "%s read local config path: %s", ConfigReader::kTag, path.c_str());

  ConfigResult result;
  std::string bytes;
  if (!work.read_file(path, bytes, kMaxCacheFileBytes) || bytes.empty()) {
    result.code = ConfigCode::kReadFailed;
    return result;
  }
  LocalConfigDecoded decoded =
      DecodeLocalConfig(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                        work.settings, Platform::kBuildTag, work.old_version);
  if (decoded.code == ConfigCode::kReadFailed || decoded.code == ConfigCode::kDecryptFailed) {
    result.code = decoded.code;
    return result;
  }
  // The version was found only when every member was there with its type.
  if (decoded.code == ConfigCode::kOk || decoded.code == ConfigCode::kVersionMismatch) {
    ZLOG(lm::kDebug, "%s Get config version: %s", ConfigReader::kTag, decoded.version.c_str());
    if (work.old_version) {
      ZLOG(lm::kDebug, "%s Get old version prefix: %s, new version prefix: %s",
           ConfigReader::kTag, VersionPrefix(decoded.version).c_str(),
           VersionPrefix(Platform::kBuildTag).c_str());
    }
  }
  if (decoded.code == ConfigCode::kVersionMismatch) {
    ZLOG(lm::kError, "%s Get config version:'%s' not equal sdk version:'%s'", ConfigReader::kTag,
         decoded.version.c_str(), work.version_text.c_str());
  }
  if (decoded.code != ConfigCode::kOk) {
    ZLOG(lm::kError, "%s Parse local config error: %d", ConfigReader::kTag,
         static_cast<int>(decoded.code));
    result.code = decoded.code;
    return result;
  }
  const LocalConfigRecord& record = decoded.record;
  ZLOG(lm::kDebug, "%s Get config scg: %s", ConfigReader::kTag, record.scg.c_str());
  ZLOG(lm::kDebug, "%s Get config scid: %s", ConfigReader::kTag, record.scid.c_str());
  ZLOG(lm::kDebug, "%s Get config timestamp: %llu", ConfigReader::kTag,
       static_cast<unsigned long long>(record.time));
  // The document carries key material and tokens, its base64 as much: only
  // their lengths and hashes.
  ZLOG(lm::kDebug, "%s Get config context: %s", ConfigReader::kTag,
       DescribeSecret(decoded.conf_text).c_str());
  ZLOG(lm::kDebug, "%s Config decode: %s", ConfigReader::kTag,
       DescribeSecret(record.conf).c_str());
  result.record = std::move(decoded.record);
  return result;
}

}  // namespace

ConfigReader::ConfigReader(struct event_base* base, LocalCacheSettings settings,
                           FileReader read_file)
    : settings_(std::move(settings)),
      read_file_(read_file ? std::move(read_file) : FileReader(&ReadCacheFile)),
      job_(base) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

ConfigReader::~ConfigReader() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

ConfigCode ConfigReader::Read(const std::string& dir, uint32_t timeout_ms, bool old_version,
                              Callback callback) {
  if (job_.busy()) {
    ZLOG(lm::kWarn, "%s already has read task running", kTag);
    return ConfigCode::kReadBusy;  // `callback` goes with this frame
  }
  try {
    dir_ = dir;
    ReadWork work{++g_read_counter,
                  file_name_,
                  dir_,
                  old_version,
                  settings_,
                  read_file_,
                  Platform::Instance().GetVersion()};
    // Never waited for here: the reader goes on without the disk; the
    // library joins the thread when it closes.
    std::string name = "ZQThread-CR-" + std::to_string(work.counter);
    job_.Start(
        name, [work = std::move(work)] { return RunRead(work); },
        ConfigResult{ConfigCode::kReadFailed, {}},  // as if the file could not be read
        std::move(callback), [this] { OnReadDone(); });
    job_.StartDeadline(timeout_ms, [this] { OnTimeout(); });
    return ConfigCode::kOk;
  } catch (const std::exception& e) {
    ZLOG(lm::kError, "%s async read local config exception: %s", kTag, e.what());
    return ConfigCode::kStartFailed;
  }
}

void ConfigReader::OnTimeout() {
  ZLOG(lm::kError, "%s read local file cancel,  cost time: %llu", kTag,
       static_cast<unsigned long long>(job_.elapsed_ms()));
  job_.Cancel(ConfigResult{ConfigCode::kCancelled, {}});  // May delete this.
}

void ConfigReader::OnReadDone() {
  ZLOG(lm::kDebug, "%s read local file speed time: %llu", kTag,
       static_cast<unsigned long long>(job_.elapsed_ms()));
  if (job_.cancelled()) {
    ZLOG(lm::kDebug, "%s read has been cancelled.", kTag);
    return;
  }
  ConfigResult result = job_.TakeResult();
  if (result.code != ConfigCode::kOk) {
    ZLOG(lm::kError, "%s read local config failed: %d, try to delete local config", kTag,
         static_cast<int>(result.code));
    // A damaged, foreign or outdated file is tried once only. Only a file
    // goes: anything else was moved aside by the read.
    const std::string path = dir_ + "/" + file_name_;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  job_.Finish(std::move(result));  // May delete this.
}

}  // namespace zq
