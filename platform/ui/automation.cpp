#include "platform/ui/automation.h"

#include <map>

namespace uia {
namespace {

constexpr size_t kMaxRecorded = 1024;

// The core is used on the UI thread only, like the providers it serves.
struct Core {
  CoreRecord record;
  // The core holds one reference on each window's root.
  std::map<const ui::HostWindow*, IRawElementProviderSimple*> roots;
  std::map<int, CoreListener> listeners;
  int next_id = 1;
};

Core& core() {
  static Core* c = new Core();  // lives to process exit; providers may outlive statics
  return *c;
}

}  // namespace

intptr_t UiaReturnRawElementProvider(ui::HostWindow* window, uintptr_t, intptr_t,
                                     IRawElementProviderSimple* provider) {
  Core& c = core();
  auto it = c.roots.find(window);
  if (provider != nullptr) {
    ++c.record.returned;
    if (it != c.roots.end() && it->second == provider) return 0;
    provider->AddRef();
    if (it != c.roots.end()) {
      it->second->Release();
      it->second = provider;
    } else {
      c.roots[window] = provider;
    }
  } else {
    ++c.record.returned_none;
    if (it != c.roots.end()) {
      IRawElementProviderSimple* old = it->second;
      c.roots.erase(it);
      old->Release();
    }
  }
  return 0;
}

IRawElementProviderSimple* RootProviderFor(const ui::HostWindow* window) {
  auto it = core().roots.find(window);
  return it == core().roots.end() ? nullptr : it->second;
}

HRESULT UiaDisconnectProvider(IRawElementProviderSimple* provider) {
  if (provider == nullptr) return E_INVALIDARG;
  Core& c = core();
  ++c.record.disconnected;
  // A recorder, not a log: keeps the latest few for tests.
  if (c.record.disconnected_providers.size() >= kMaxRecorded) {
    c.record.disconnected_providers.erase(c.record.disconnected_providers.begin());
  }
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
