// The one JSON writer setting of the installer's requests and events: no
// indentation, members in key order, UTF-8 kept as it is (not \u escapes),
// which is what the download-info, analytics and CDN-report services read.
#ifndef COMMON_NET_COMPACTJSON_H_
#define COMMON_NET_COMPACTJSON_H_

#include <string>

namespace Json {
class Value;
}

std::string CompactJson(const Json::Value& value);

#endif  // COMMON_NET_COMPACTJSON_H_
