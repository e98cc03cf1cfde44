#ifndef QUENDIX_SRC_CORE_TRACKER_CLIENT_INFO_H_
#define QUENDIX_SRC_CORE_TRACKER_CLIENT_INFO_H_

#include <cstdint>
#include <string>

struct cJSON;

namespace zq {

class JsonTextWriter;

// The client description both trackers send; everything is read from the
// Platform at the moment of writing.
struct ClientInfo {};

// Fills `object` (or a new object when null; null when that fails) with
// "v", "ct", "sid", "nat", "nat6", "nwt", "st", "pm", "devs", "sv", "pa".
cJSON* BuildClientInfoJson(ClientInfo& info, cJSON* object);
// The same keys written into the object the writer has open.
void WriteClientInfo(JsonTextWriter& w);

// The owner's player, copied in before each request.
struct TrackerPlayerInfo {
  std::string ua;
  uint32_t tt = 0;
  // Adds "ua" (when not empty) and "tt"; null does nothing.
  cJSON* ToJson(cJSON* object) const;
  // The same keys written into the object the writer has open.
  void Write(JsonTextWriter& w) const;
};

struct Mp4FileInfo {
  uint64_t fs = 0;
  uint64_t br = 0;
};

struct TrackerFileInfo {
  // A new {"fs", "br"} object; null when it cannot be made.
  static cJSON* ToJson(const Mp4FileInfo& info);
  // The same keys written into the object the writer has open.
  static void Write(JsonTextWriter& w, const Mp4FileInfo& info);
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_CLIENT_INFO_H_
