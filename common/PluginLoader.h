// Plug-ins that follow the Zelm plug-in convention.
#ifndef COMMON_PLUGINLOADER_H_
#define COMMON_PLUGINLOADER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/standins/talvek/talvek_api.h"

namespace PluginLoader {

// Binds the entry points of a loaded module. The module is borrowed: it is
// never freed here (owns_module_ stays false for every plug-in we create).
class CPlugin {
 public:
  explicit CPlugin(void* module) : module_(module) {}
  virtual ~CPlugin();
  CPlugin(const CPlugin&) = delete;
  CPlugin& operator=(const CPlugin&) = delete;

  // True when an initialiser entry exists.
  virtual bool Bind();
  virtual int Action(const char* action, const char* param, char** answer);
  // Falls back to Action (dropping `extra`) when the ex entry is missing.
  virtual int ActionEx(const char* action, const char* param, void* extra, char** answer);
  // Copies the plug-in's answer into `answer` and releases it.
  int ActionString(const char* action, const char* param, std::string* answer);

  bool has_ex() const { return ex_; }
  void* module() const { return module_; }

 private:
  bool ex_ = false;
  ZelmPluginInitializeFn initialize_ = nullptr;
  ZelmPluginActionFn action_ = nullptr;
  ZelmPluginBufferAllocateFn buffer_allocate_ = nullptr;
  ZelmPluginBufferFreeFn buffer_free_ = nullptr;
  ZelmPluginDeinitializeFn deinitialize_ = nullptr;
  ZelmPluginInitializeExFn initialize_ex_ = nullptr;
  ZelmPluginActionExFn action_ex_ = nullptr;
  ZelmPluginDeinitializeExFn deinitialize_ex_ = nullptr;
  void* module_ = nullptr;
  bool owns_module_ = false;
  intptr_t user_data_ = 0;
  intptr_t user_data_ex_ = 0;
};

// A bound plug-in, or null when the module has no initialiser entry.
std::unique_ptr<CPlugin> CreatePlugin(void* module);

}  // namespace PluginLoader

#endif  // COMMON_PLUGINLOADER_H_
