// The console's command bodies come from the console page, which anyone who
// can reach the port may imitate. Every body gets one JSON reply with a
// code (or opens a stream), the hosts a SetHosts took are what GetHosts
// lists, and a log stream's start id is one a sink can have numbered.
#include <cjson/cJSON.h>
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/addons/console_manager.h"
#include "quendix/src/core/addons/console_task.h"
#include "quendix/src/core/base/context.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using Pairs = std::set<std::pair<std::string, std::string>>;

struct Fixture {
  Fixture() : base(event_base_new()), context(std::make_unique<zq::Context>(base)), console(context.get()) {}
  event_base* base;
  std::unique_ptr<zq::Context> context;
  zq::ConsoleManager console;
};

// Runs one command; the reply, printed as the console sends it, must read
// back as an object with a number "code" and a string "msg".
JsonPtr Run(zq::ConsoleManager* console, const std::string& body, int* rc) {
  JsonPtr reply(cJSON_CreateObject(), &cJSON_Delete);
  *rc = console->HandleCommand(body, reply.get());
  lm::SetLevel(lm::kNone);  // SetLogEnable may have raised it
  if (*rc == zq::kConsoleLogStream || *rc == zq::kConsoleIdleStream) return reply;
  if (*rc != zq::kConsoleOk) abort();
  char* printed = cJSON_PrintUnformatted(reply.get());
  if (printed == nullptr) abort();
  JsonPtr again(cJSON_Parse(printed), &cJSON_Delete);
  cJSON_free(printed);
  if (!cJSON_IsObject(again.get()) || !cJSON_IsNumber(cJSON_GetObjectItem(again.get(), "code")) ||
      !cJSON_IsString(cJSON_GetObjectItem(again.get(), "msg"))) {
    abort();
  }
  return again;
}

Pairs Listed(const cJSON* reply) {
  Pairs pairs;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItem(reply, "data")) {
    pairs.emplace(cJSON_GetObjectItem(item, "domain")->valuestring, cJSON_GetObjectItem(item, "address")->valuestring);
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = [] {
    lm::SetLevel(lm::kNone);
    return new Fixture();
  }();
  const std::string body(reinterpret_cast<const char*>(data), size);

  const int64_t start = zq::ConsoleTask::StartIdOf(body, -7);
  if (start != -7 && (start < 0 || start >= static_cast<int64_t>(4.6e18))) abort();

  int rc = 0;
  JsonPtr reply = Run(&fixture->console, body, &rc);
  if (rc != zq::kConsoleOk) return 0;
  JsonPtr root(cJSON_ParseWithLength(body.data(), body.size()), &cJSON_Delete);
  const cJSON* cmd = root ? cJSON_GetObjectItem(root.get(), "cmd") : nullptr;
  const int code = cJSON_GetObjectItem(reply.get(), "code")->valueint;
  if ((code == zq::kConsoleParamsError) != !cJSON_IsString(cmd)) abort();
  if (code != zq::kConsoleOk || std::string(cmd->valuestring) != "SetHosts") return 0;

  // Every pair taken is listed, and nothing else.
  Pairs want;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItem(root.get(), "data")) {
    want.emplace(cJSON_GetObjectItem(item, "domain")->valuestring, cJSON_GetObjectItem(item, "address")->valuestring);
  }
  JsonPtr hosts = Run(&fixture->console, R"({"cmd":"GetHosts"})", &rc);
  if (Listed(hosts.get()) != want) abort();
  return 0;
}
