// CTalvekHelper: holds the Talvek plug-in of the installed product family,
// loaded once per process after its signer check.
#ifndef COMMON_TALVEKHELPER_H_
#define COMMON_TALVEKHELPER_H_

#include <functional>
#include <memory>
#include <string>

#include "common/CommonDef.h"
#include "common/PluginLoader.h"

class CTalvekHelper : public CommonDef::CSingleBase<CTalvekHelper> {
 public:
  // Loads from the program's folder or the product's install folder.
  CTalvekHelper();
  // Loads with `app_folder` in place of the program's folder (tests);
  // `between_check_and_load` runs after the signer check accepted the file.
  explicit CTalvekHelper(const std::wstring& app_folder, std::function<void()> between_check_and_load = {});

  // Null when Talvek is absent or failed its check. Never freed.
  void* module() const { return module_; }
  // Null when the module has no initialiser entry.
  PluginLoader::CPlugin* plugin() const { return plugin_.get(); }
  // The text the export `name` writes into a buffer of `capacity` wide
  // characters; empty when the module or export is missing.
  std::wstring CallStringExport(const char* name, int capacity) const;
  // The path Talvek was loaded from (empty when not loaded).
  const std::string& loaded_path() const { return loaded_path_; }

 private:
  void Load(const std::wstring& app_folder);
  // The module at `path` once its signer check passed; null otherwise.
  void* LoadChecked(const std::string& path, const std::wstring& wpath) const;

  std::function<void()> between_check_and_load_;
  void* module_ = nullptr;
  std::unique_ptr<PluginLoader::CPlugin> plugin_;
  std::string loaded_path_;
};

constexpr int kTalvekTextCapacity = 260;

// Machine type and device serial hash: the string export first, then the
// plug-in action; empty when neither answers.
std::wstring QueryMachineType();
std::wstring QueryDeviceSNHash();
std::wstring QueryMachineType(const CTalvekHelper& talvek);
std::wstring QueryDeviceSNHash(const CTalvekHelper& talvek);

#endif  // COMMON_TALVEKHELPER_H_
