#include "platform/ui/automation.h"

#include <map>

namespace uia {
namespace {

// The core is used on the UI thread only, like the providers it serves.
struct Core {
  CoreRecord record;
  std::map<int, CoreListener> listeners;
  int next_id = 1;
};

Core& core() {
  static Core* c = new Core();  // lives to process exit; providers may outlive statics
  return *c;
}

}  // namespace

intptr_t UiaReturnRawElementProvider(ui::HostWindow*, uintptr_t, intptr_t,
                                     IRawElementProviderSimple* provider) {
  if (provider != nullptr) {
    ++core().record.returned;
  } else {
    ++core().record.returned_none;
  }
  return 0;
}

HRESULT UiaDisconnectProvider(IRawElementProviderSimple* provider) {
  if (provider == nullptr) return E_INVALIDARG;
  Core& c = core();
  ++c.record.disconnected;
  c.record.disconnected_providers.push_back(provider);
  // A listener may remove itself; iterate over a copy.
  auto listeners = c.listeners;
  for (auto& kv : listeners) {
    if (kv.second.on_disconnect) kv.second.on_disconnect(provider);
  }
  return S_OK;
}

HRESULT UiaHostProviderFromHwnd(ui::HostWindow* window, IRawElementProviderSimple** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  return window != nullptr ? S_OK : E_INVALIDARG;
}

CoreRecord& core_record() { return core().record; }

void ResetCoreRecord() { core().record = CoreRecord(); }

int AddCoreListener(CoreListener listener) {
  Core& c = core();
  int id = c.next_id++;
  c.listeners[id] = std::move(listener);
  return id;
}

void RemoveCoreListener(int id) { core().listeners.erase(id); }

}  // namespace uia
