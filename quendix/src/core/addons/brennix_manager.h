#ifndef QUENDIX_SRC_CORE_ADDONS_BRENNIX_MANAGER_H_
#define QUENDIX_SRC_CORE_ADDONS_BRENNIX_MANAGER_H_

#include <memory>

namespace zq {

class BrennixConfig;
class ConsoleManager;
class Context;
class PreConnectTech;

// The add-ons: pre-connection of CDN domains and the diagnostics console.
// Owned by the Context; network thread only.
class BrennixManager {
 public:
  static constexpr char kTag[] = "[BXM]";

  // config: the object the ConfigManager rewrites in place.
  BrennixManager(Context* context, std::shared_ptr<BrennixConfig> config);
  ~BrennixManager();
  BrennixManager(const BrennixManager&) = delete;
  BrennixManager& operator=(const BrennixManager&) = delete;

  // Starts the console when the settings enable it, then the pre-connector.
  // Always true.
  bool Start();
  // Creates and starts the console once; later calls do nothing. A running
  // console stays until this manager goes, whatever later settings say.
  void StartConsole();

  ConsoleManager* console() const { return console_.get(); }
  PreConnectTech* pre_connector() const { return pre_connector_.get(); }

 private:
  Context* context_;  // not owned; owns this
  std::shared_ptr<BrennixConfig> config_;
  std::shared_ptr<ConsoleManager> console_;
  std::shared_ptr<PreConnectTech> pre_connector_;
};

// Registers the add-ons' settings ("bxc") and makes the configuration
// updater start the console when a document switches it on ("console
// start"). The composition root calls it once per process.
void RegisterAddOnSections();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_ADDONS_BRENNIX_MANAGER_H_
