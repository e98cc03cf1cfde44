// Shared by the wizard window's tests: recording stages and a headless window.
#ifndef INSTALLER_TESTS_MAIN_WND_TEST_HELPER_H_
#define INSTALLER_TESTS_MAIN_WND_TEST_HELPER_H_

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "installer/analytics_events.h"
#include "installer/main_wnd.h"
#include "installer/wizard_stages.h"
#include "platform/utf.h"

// Records every call; answers as configured.
class RecordingStages : public WizardStages {
 public:
  StartResult start_result = StartResult::kStarted;
  size_t files = 1;
  int disk_code = kDiskSpaceOk;
  // The check's result is posted only when set; else a test posts it.
  bool disk_posts = true;
  bool disk_starts = true;
  bool analytics_ready = true;
  std::vector<std::string> calls;

  bool quendix_ok = true;
  bool InitQuendixSdk() override {
    calls.push_back("init_quendix");
    return quendix_ok;
  }
  void CreateWorkDir(CTrovaneerWnd*) override { calls.push_back("work_dir"); }
  StartResult StartWorker(Stage stage, CTrovaneerWnd*) override {
    calls.push_back(stage == Stage::kCheck ? "start_check"
                    : stage == Stage::kDownload ? "start_download"
                                                : "start_install");
    return start_result;
  }
  void StopWorkersOnClose(CTrovaneerWnd*) override { calls.push_back("stop_workers"); }
  size_t DownloadFileCount() const override { return files; }
  bool StartDiskSpaceCheck(CTrovaneerWnd* wnd) override {
    calls.push_back("disk_space");
    if (!disk_starts) return false;
    // As a worker does: the result comes back as a posted message.
    if (disk_posts) wnd->PostStageMessage(kWmDiskSpaceResult, disk_code);
    return true;
  }
  bool LaunchProduct() override {
    calls.push_back("launch");
    return true;
  }
  // The window's events go to a real AnalyticsEvents whose library is this
  // recorder; each event is written down as the call it stands for.
  AnalyticsEvents* analytics() override { return &events_; }

  RecordingStages() : events_(RecordingTarget(this)) {}

  bool Called(const std::string& call) const {
    for (const auto& c : calls) {
      if (c == call) return true;
    }
    return false;
  }
 private:
  static std::string Narrow(const wchar_t* w) { return w ? platform::Utf8FromWide(w) : std::string(); }
  static AnalyticsTarget RecordingTarget(RecordingStages* self) {
    AnalyticsTarget t;
    t.ready = [self] { return self->analytics_ready; };
    t.identity = [] { return IdentityFacts(); };
    t.track_event2 = [self](const wchar_t* kind, const wchar_t* id, const wchar_t*, int32_t, int32_t count,
                            const OvikPair* pairs) {
      const std::string event = Narrow(id);
      // pairs[0] is the identity block; the event's own pair follows.
      const std::string value = count > 1 ? Narrow(pairs[1].value) : std::string();
      static const char* const kStages[][2] = {{"DL0003", "check"}, {"DL0004", "download"}, {"DL0005", "install"}};
      for (const auto& st : kStages) {
        if (event != st[0]) continue;
        Json::Value r;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        reader->parse(value.data(), value.data() + value.size(), &r, &errors);
        self->calls.push_back(std::string(st[1]) +
                              (r["status"].asInt() == 1 ? " ok" : " fail " + r["reason"].asString()));
        return 0;
      }
      if (event == "DL0007") {
        self->calls.push_back("close_click " + value);
      } else if (event == "DL0008") {
        self->calls.push_back("retry " + value);
      } else {
        self->calls.push_back("event " + event + " " + Narrow(kind));
      }
      return 0;
    };
    return t;
  }

  AnalyticsEvents events_;
};

#endif  // INSTALLER_TESTS_MAIN_WND_TEST_HELPER_H_
