/*
 * Turns the service's JSON answer into the file map for one machine. The envelope is checked
 * first: a parse failure, a wrong code or a data value that is not an array ends the call before
 * the list is touched. Each entry then passes the memory filter, the field checks and the name
 * check in turn, and one that fails is skipped without failing the rest. The name is lower-cased
 * before any of this, because the suffix test and the map key rely on it.
 */
#include "installer/download_info_answer.h"

#include <jsoncpp/json/json.h>
#include <locale.h>

#include <cwctype>
#include <memory>

#include "common/FileUtils.h"
#include "common/logger.h"
#include "common/net/libcurHelper.h"
#include "platform/text_util.h"

namespace {

constexpr int kSuccessCode = 10000;
constexpr int64_t kN1xMemoryGiB = 64;

std::wstring LowerUnicode(const std::wstring& s) {
  // Created once and kept for the life of the process, so the result doesn't depend on the process
  // locale unless creation fails.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::wstring out = s;
  for (wchar_t& c : out) c = loc ? towlower_l(c, loc) : std::towlower(c);
  return out;
}

// A JSON integer: a number without fraction that fits 32 bits.
bool JsonInt(const Json::Value& v, int* out) {
  if ((v.type() != Json::intValue && v.type() != Json::uintValue) || !v.isInt()) return false;
  *out = v.asInt();
  return true;
}

}  // namespace

bool ParseDownloadInfoResponse(const std::string& body, const std::string& platform,
                               const MachineFacts& facts, DownloadInfoList* list,
                               bool* not_supported) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
    TLOG_INF(L"Response format error");
    return false;
  }
  int code = 0;
  // The isObject test must come first, since jsoncpp does not allow lookup by key on an array or a
  // number.
  bool code_ok = root.isObject() && JsonInt(root["code"], &code);
  if (!code_ok || code != kSuccessCode) {
    TLOG_INF(L"Response code error : %d", code_ok ? code : 0);
    if (root.isObject() && root["message"].isString()) {
      TLOG_INF(L"Response error : %S", root["message"].asString().c_str());
    }
    return false;
  }
  const Json::Value& data = root["data"];
  if (!data.isArray()) {
    TLOG_INF(L"data not exist or not array");
    return false;
  }
  if (data.empty()) {
    *not_supported = true;
    TLOG_INF(L"data为空, 此设备不是AI PC");
    return false;
  }

  bool memory_enough = IsMemoryEnoughForModel(facts);
  TLOG_INF(L"本地是否支持安装大模型: %d", memory_enough ? 1 : 0);
  uint64_t memory_gb = 0;
  if (facts.memory_known) {
    // KiB to whole GiB, rounded down: 67108863 KiB gives 63, which falls below the 64 limit.
    // Unknown memory stays 0 and takes the low-memory branch.
    memory_gb = facts.memory_kib >> 20;
  } else {
    TLOG_INF(L"GetInstallMemoryGB error");
  }
  TLOG_INF(L"installmem: %llu(GB)", static_cast<unsigned long long>(memory_gb));
  const bool n1x = platform == kN1xPlatform;

  for (const Json::Value& e : data) {
    if (!e.isObject() || !e["name"].isString()) continue;
    std::wstring name = LowerUnicode(Utf8ToWString(e["name"].asString()));
    int exclude = 0;
    bool excluded = JsonInt(e["excludeFromLite"], &exclude) && exclude != 0;
    if (n1x) {
      if (excluded) {
        int limit = 0;
        bool has_limit = JsonInt(e["memLimitMin"], &limit);
        // Below 64 GiB, entries with a smaller limit stay, and a missing limit counts as 0; from
        // 64 up, only a limit of exactly 64 stays. So 32 GiB keeps limit 32 and drops 64, while
        // 128 GiB does the reverse.
        bool stays = memory_gb < static_cast<uint64_t>(kN1xMemoryGiB) ? limit < kN1xMemoryGiB
                                                                       : has_limit && limit == kN1xMemoryGiB;
        if (!stays) {
          TLOG_INF(L"当前机器不支持此模块: %s(%dGB)", name.c_str(), limit);
          continue;
        }
      }
    } else if (!memory_enough && excluded) {
      TLOG_INF(L"当前机器不支持此模块: %s", name.c_str());
      continue;
    }
    int main = 0;
    if (!e["url"].isString() || !e["hash"].isString() || !JsonInt(e["main"], &main)) continue;
    if (main != 0 && (name.size() < 4 || name.compare(name.size() - 4, 4, L".exe") != 0)) name += L".exe";
    // The name becomes a file in the download folder: one plain name only.
    if (!IsPlainFileName(name)) {
      TLOG_ERR(L"file name rejected: %s", name.c_str());
      continue;
    }
    DownloadFileInfo info;
    info.name = name;
    info.url = Utf8ToWString(e["url"].asString());
    // Digests are compared as lower-case hexadecimal.
    info.hash = platform::AsciiLower(e["hash"].asString());
    info.main = main != 0;
    // A later entry with the same final name replaces the earlier one; a main "setup" and a plain
    // "setup.exe" share one key.
    list->files[name] = std::move(info);
  }
  return !list->files.empty();
}
