#ifndef QUENDIX_SRC_CORE_ADDONS_BRENNIX_MANAGER_H_
#define QUENDIX_SRC_CORE_ADDONS_BRENNIX_MANAGER_H_

#include <memory>

namespace zq {

class BrennixConfig;
class Context;

// The add-ons: pre-connection of CDN domains and the diagnostics console.
// Owned by the Context; network thread only.
class BrennixManager {
 public:
  static constexpr char kTag[] = "[BrennixMgr]";

  BrennixManager(Context* context, std::shared_ptr<BrennixConfig> config);
  ~BrennixManager();
  BrennixManager(const BrennixManager&) = delete;
  BrennixManager& operator=(const BrennixManager&) = delete;

  // Starts the add-ons the configuration enables. The pre-connector and the
  // console join with their own work; none runs yet.
  void Start();

  bool started() const { return started_; }

 private:
  Context* context_;  // not owned; owns this
  std::shared_ptr<BrennixConfig> config_;
  bool started_ = false;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_ADDONS_BRENNIX_MANAGER_H_
