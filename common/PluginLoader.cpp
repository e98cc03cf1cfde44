/*
 * Looks up a loaded module's plug-in entry points by name and forwards actions to them.
 * CreatePlugin calls Bind and hands out the object only if an initialiser entry was found. Other
 * entries are optional, so their pointers are tested before a call.
 */
#include "common/PluginLoader.h"

#include <dlfcn.h>

#include "platform/shared_module.h"

namespace PluginLoader {
namespace {

template <typename Fn>
Fn Lookup(void* module, const char* name) {
  return reinterpret_cast<Fn>(platform::ModuleSymbol(module, name));
}

}  // namespace

CPlugin::~CPlugin() {
  // The deinitialisers are code inside the module, so they must run before any dlclose.
  if (deinitialize_) deinitialize_(user_data_);
  if (deinitialize_ex_) deinitialize_ex_(user_data_ex_);
  if (owns_module_ && module_) dlclose(module_);
}

bool CPlugin::Bind() {
  if (!module_) return false;
  // The exported names are spelt "ininitialize" by the convention.
  initialize_ = Lookup<ZelmPluginInitializeFn>(module_, "zelm_plugin_ininitialize");
  action_ = Lookup<ZelmPluginActionFn>(module_, "zelm_plugin_action");
  buffer_allocate_ = Lookup<ZelmPluginBufferAllocateFn>(module_, "zelm_plugin_buffer_allocate");
  buffer_free_ = Lookup<ZelmPluginBufferFreeFn>(module_, "zelm_plugin_buffer_free");
  deinitialize_ = Lookup<ZelmPluginDeinitializeFn>(module_, "zelm_plugin_deininitialize");
  initialize_ex_ = Lookup<ZelmPluginInitializeExFn>(module_, "zelm_plugin_ininitialize_ex");
  action_ex_ = Lookup<ZelmPluginActionExFn>(module_, "zelm_plugin_action_ex");
  deinitialize_ex_ = Lookup<ZelmPluginDeinitializeExFn>(module_, "zelm_plugin_deininitialize_ex");
  ex_ = initialize_ex_ != nullptr;
  return initialize_ || initialize_ex_;
}

int CPlugin::Action(const char* action, const char* param, char** answer) {
  // Without an action entry the result is -1 and `answer` is not touched.
  if (!action_) return -1;
  return action_(action, param, answer);
}

int CPlugin::ActionEx(const char* action, const char* param, void* extra, char** answer) {
  if (action_ex_) {
    // This entry takes its arguments as integers; intptr_t is wide enough to carry a pointer
    // unchanged.
    return action_ex_(reinterpret_cast<intptr_t>(action), reinterpret_cast<intptr_t>(param),
                      reinterpret_cast<intptr_t>(extra), reinterpret_cast<intptr_t>(answer));
  }
  return Action(action, param, answer);
}

int CPlugin::ActionString(const char* action, const char* param, std::string* answer) {
  char* text = nullptr;
  int rc = Action(action, param, &text);
  if (text) {
    // Copied before the buffer is released, since `text` is invalid afterwards. If the plug-in
    // sets no text, `*answer` keeps its old content, whatever `rc` says.
    answer->assign(text);
    if (buffer_free_) buffer_free_(text);
  }
  return rc;
}

std::unique_ptr<CPlugin> CreatePlugin(void* module) {
  auto plugin = std::make_unique<CPlugin>(module);
  if (!plugin->Bind()) return nullptr;
  return plugin;
}

}  // namespace PluginLoader
