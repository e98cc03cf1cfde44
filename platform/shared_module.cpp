/*
 * Wraps the dynamic loader: opening a module by absolute path, looking up symbols in it, and
 * asking whether one is already loaded. The search by file name walks the loader's own list
 * through a callback that shares a small state struct with its caller.
 */
#include "platform/shared_module.h"

#include <dlfcn.h>
#include <link.h>

namespace platform {
namespace {

struct FindState {
  const std::string* base_name;
  std::string path;
};

int VisitModule(struct dl_phdr_info* info, size_t, void* data) {
  auto* st = static_cast<FindState*>(data);
  // The main program is listed with an empty name and can't match.
  if (!info->dlpi_name || !info->dlpi_name[0]) return 0;
  std::string name = info->dlpi_name;
  size_t slash = name.rfind('/');
  // Compares only what follows the last slash: "/opt/x/libfoo.so" matches "libfoo.so", but
  // "libfoo.so.1" does not.
  if (name.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                   *st->base_name) == 0) {
    st->path = name;
    // A non-zero result ends the walk, so the first match wins.
    return 1;
  }
  return 0;
}

}  // namespace

void* OpenSharedModule(const std::string& absolute_path, std::string* error) {
  if (absolute_path.empty() || absolute_path[0] != '/') {
    if (error) *error = "not an absolute path";
    return nullptr;
  }
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the module's symbols out of later lookups by other modules.
  void* h = dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h && error) {
    const char* e = dlerror();
    *error = e ? e : "dlopen failed";
  }
  return h;
}

void* ModuleSymbol(void* module, const char* name) {
  return module ? dlsym(module, name) : nullptr;
}

bool FindLoadedModule(const std::string& base_name, std::string* path) {
  FindState st{&base_name, {}};
  dl_iterate_phdr(VisitModule, &st);
  if (st.path.empty()) return false;
  *path = st.path;
  return true;
}

void* ModuleIfLoaded(const std::string& absolute_path) {
  if (absolute_path.empty() || absolute_path[0] != '/') return nullptr;
  // RTLD_NOLOAD gives null when the module is absent. A handle it does return adds a reference, as
  // any dlopen does.
  return dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
}

}  // namespace platform
