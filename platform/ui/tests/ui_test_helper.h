// Small skins for the toolkit's tests, packed as real zip archives.
#ifndef PLATFORM_UI_TESTS_UI_TEST_HELPER_H_
#define PLATFORM_UI_TESTS_UI_TEST_HELPER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/control.h"
#include "platform/ui/window_impl_base.h"

namespace uitest {

// Zip bytes holding the files (name -> content), deflated.
std::vector<uint8_t> MakeZip(const std::map<std::string, std::string>& files);

// A PNG of one colour (ARGB), w x h.
std::string SolidPng(int w, int h, uint32_t argb);

// A window over a skin; records notifications and messages it gets.
class TestWindow : public ui::WindowImplBase {
 public:
  std::vector<std::string> clicks;
  std::vector<ui::Message> messages;
  bool handle_close = false;

  bool CreateFrom(const std::map<std::string, std::string>& files) {
    std::vector<uint8_t> zip = MakeZip(files);
    return Create(zip.data(), zip.size(), "test", ui::Backend::kHeadless);
  }

 protected:
  std::string GetWindowClassName() const override { return "TestWindow"; }
  std::string GetSkinFile() const override { return "skin.xml"; }
  intptr_t HandleCustomMessage(uint32_t msg, uintptr_t wp, intptr_t lp, bool& handled) override {
    messages.push_back(ui::Message{msg, wp, lp});
    return 0;
  }
  intptr_t OnDestroy(uint32_t, uintptr_t, intptr_t, bool& handled) override {
    PostQuitMessage(7);
    handled = true;
    return 0;
  }
  void Notify(const ui::NotifyMsg& msg) override {
    clicks.push_back(msg.type + ":" + msg.sender->name());
  }
  ui::Control* CreateControl(const std::string& cls) override;
};

}  // namespace uitest

#endif  // PLATFORM_UI_TESTS_UI_TEST_HELPER_H_
