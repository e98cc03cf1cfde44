/*
 * Serialises a JSON tree through jsoncpp; callers needing a closing newline append it.
 */
#include "common/net/CompactJson.h"

#include <jsoncpp/json/json.h>

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}
