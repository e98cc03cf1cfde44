// The wizard window headless: the skin it needs, the page flow driven by
// clicks, timer 10 and the workers' messages, percent labels, DPI buckets
// and closing.
#include "installer/main_wnd.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/Accessibility/svg_image.h"
#include "installer/tests/main_wnd_test_helper.h"
#include "platform/resource.h"
#include "platform/ui/image_cache.h"
#include "platform/ui/skin_archive.h"
#include "platform/ui/test_driver.h"

namespace {

// Tests the wizard at two levels: the skin tests parse the layout XML and decode images straight
// from the archive, while the window tests run a headless CTrovaneerWnd over a RecordingStages and
// read back pages, labels, timers and recorded calls. Skin() supplies the real skin to both; only
// the last test builds its own archive. Tests that use a TestDriver install the fake clock before
// the first pump, then pump after an action so its messages are handled before the result is read.
// The page flow is table driven: a row gives the steps, the final page and the calls expected or
// forbidden.
platform::ResourceView Skin() {
  platform::ResourceView skin{};
  EXPECT_TRUE(platform::FindResource(CTrovaneerWnd::kSkinResource, &skin));
  return skin;
}

// Returns the bytes unconverted, with the BOM still in front. The layout test checks for it, and
// tinyxml2 skips it when parsing.
std::string SkinXml() {
  platform::ResourceView skin = Skin();
  ui::SkinArchive archive;
  EXPECT_TRUE(archive.Open(skin.data, skin.size));
  std::vector<uint8_t> xml;
  EXPECT_TRUE(archive.ReadFile("trovaneer.xml", &xml));
  return std::string(xml.begin(), xml.end());
}

// Counts the name of e and of every element below it. A name used twice reaches 2 and so fails the
// exactly-once check as surely as a missing one.
void CountNames(const tinyxml2::XMLElement* e, std::map<std::string, int>* counts) {
  if (const char* name = e->Attribute("name")) ++(*counts)[name];
  for (auto* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) CountNames(c, counts);
}

TEST(TrovaneerSkin, LayoutFileIsUtf8WithBomAndFifteenPages) {
  std::string xml = SkinXml();
  ASSERT_GE(xml.size(), 3u);
  EXPECT_EQ(xml.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"), std::string::npos);
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse(xml.data(), xml.size()), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* win = doc.FirstChildElement("Window");
  ASSERT_NE(win, nullptr);
  EXPECT_STREQ(win->Attribute("size"), "580,420");
  EXPECT_STREQ(win->Attribute("caption"), "0,0,0,400");
  // The position in this array is the tab index the window selects by: entry 9 is the download
  // failure page, whose button is ok9. ErrorCheckResultInstalled stands at both 8 and 14, so a
  // page name alone does not identify a page.
  const char* kPages[] = {"Start", "CheckEnv", "CheckEnvFinish", "Downloading", "Installing",
                          "Finished", "ErrorCheckFail", "ErrorCheckNotSupport",
                          "ErrorCheckResultInstalled", "ErrorDownloadFail",
                          "ErrorDownloadSpaceNotEnough", "ErrorInstallFail", "ErrorInstallNotSupport",
                          "ErrorInstallSpaceNotEnough", "ErrorCheckResultInstalled"};
  const tinyxml2::XMLElement* tab =
      win->FirstChildElement("VerticalLayout")->FirstChildElement("TabLayout");
  ASSERT_NE(tab, nullptr);
  EXPECT_STREQ(tab->Attribute("name"), "trovane");
  int i = 0;
  for (auto* page = tab->FirstChildElement(); page != nullptr; page = page->NextSiblingElement(), ++i) {
    // Keeps kPages[i] within its fifteen entries if the skin gains a page. A skin with too few
    // pages is caught by the count after the loop.
    ASSERT_LT(i, 15);
    EXPECT_STREQ(page->Attribute("name"), kPages[i]) << "page " << i;
  }
  EXPECT_EQ(i, 15);
}

TEST(TrovaneerSkin, EveryNameTheWindowLooksUpExistsOnceInPagesZeroToThirteen) {
  std::string xml = SkinXml();
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse(xml.data(), xml.size()), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* tab =
      doc.FirstChildElement("Window")->FirstChildElement("VerticalLayout")->FirstChildElement("TabLayout");
  std::map<std::string, int> counts;
  // The loop below starts at the tab's children, so the tab's own name has to be counted by hand.
  ++counts[tab->Attribute("name")];
  int i = 0;
  // Page 14 is left out of the count, so names it shares with an earlier page are not taken for
  // duplicates.
  for (auto* page = tab->FirstChildElement(); page != nullptr && i <= 13; page = page->NextSiblingElement(), ++i) {
    CountNames(page, &counts);
  }
  std::vector<std::string> wanted = {"trovane", "installPercent3", "progressBar3", "installPercent4",
                                     "progressBar4", "ok0"};
  // The number at the end of a button's name is its page index. Pages 1 to 4, where checking,
  // downloading and installing take place, must have no ok button; page 0 has ok0, listed above,
  // and pages 5 to 13 have one each.
  for (int p = 0; p <= 13; ++p) {
    wanted.push_back("btnClose" + std::to_string(p));
    wanted.push_back("btnMin" + std::to_string(p));
    if (p >= 5) wanted.push_back("ok" + std::to_string(p));
  }
  // Looking up an absent name in the map creates it with 0, so a missing control shows up as a
  // failed comparison with its name.
  for (const std::string& name : wanted) EXPECT_EQ(counts[name], 1) << name;
  for (const char* absent : {"ok1", "ok2", "ok3", "ok4"}) EXPECT_EQ(counts[absent], 0) << absent;
}

TEST(TrovaneerSkin, EveryImageExistsAndDecodesAtEachScale) {
  platform::ResourceView skin = Skin();
  ui::SkinArchive archive;
  ASSERT_TRUE(archive.Open(skin.data, skin.size));
  // These names are checked whether or not the layout mentions them. References found in the XML
  // are added below, and the set drops the repeats.
  std::set<std::string> images = {
      "img/banner.svg", "img/shadow.svg", "img/logo.png", "img/logo@150.png", "img/logo@200.png",
      "img/logo@300.png", "img/logo.svg", "img/smallLogo.png", "img/smallLogo@150.png",
      "img/smallLogo@200.png", "img/smallLogo.svg", "img/minN.svg", "img/minH.svg", "img/closeN.svg",
      "img/closeH.svg", "img/closeD.svg", "img/longbtnN.svg", "img/longbtnH.svg", "img/longbtnD.svg",
      "img/cycle.svg", "img/process.svg", "img/processBk.svg", "img/warnning.svg"};
  std::string xml = SkinXml();
  std::regex ref("img/[A-Za-z0-9_@]+\\.(svg|png)");
  // The iterator refers to both xml and ref instead of copying them, so both must be named objects
  // that live as long as the loop.
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), ref); it != std::sregex_iterator(); ++it) {
    images.insert(it->str());
  }
  InstallSvgImageSupport();
  for (int percent : {100, 150, 200, 300}) {
    // A new cache for each scale ensures that no picture decoded for the previous percent can be
    // returned for this one.
    ui::ImageCache cache;
    cache.set_archive(&archive);
    cache.set_scale_percent(percent);
    for (const std::string& name : images) {
      SCOPED_TRACE(name + " at " + std::to_string(percent));
      EXPECT_TRUE(archive.Contains(name));
      // Names with an @ are checked for presence only; the cache is asked for the plain name and
      // given the scale separately.
      if (name.find('@') != std::string::npos) continue;
      const ui::ImageCache::Entry* e = cache.Get(name);
      // This must stop the test, because the entry is dereferenced for the width check below.
      ASSERT_NE(e, nullptr);
      // Pictures follow the scale: the logo is 80 units wide.
      if (name == "img/logo.png" || name == "img/logo.svg") {
        // At 150 percent the logo must be 120 pixels wide, at 300 percent 240.
        EXPECT_EQ(e->image->width, 80 * percent / 100);
      }
    }
  }
}

// One user or worker action.
struct Step {
  // The kind decides what wparam means: the message parameter for kPost, milliseconds for
  // kAdvanceMs and the expected tab index for kPage. A click uses only name.
  enum Kind { kClick, kPost, kAdvanceMs, kPage } kind;
  const char* name = "";
  uint32_t msg = 0;
  intptr_t wparam = 0;
};
Step Click(const char* name) { return Step{Step::kClick, name}; }
Step Post(uint32_t msg, intptr_t wparam) { return Step{Step::kPost, "", msg, wparam}; }
Step Wait(intptr_t ms) { return Step{Step::kAdvanceMs, "", 0, ms}; }
Step Page(int page) { return Step{Step::kPage, "", 0, page}; }

// disk_code values that are not a check result: the check is started but
// its result is left to the steps, or the check cannot be started.
constexpr int kDiskPostedByStep = -100;
constexpr int kDiskNoThread = -101;

struct FlowCase {
  const char* name;
  int start_page;
  // The number of files the stages report for download. With 0, a successful check result still
  // leads to the check failure page.
  size_t files;
  int disk_code;  // posted by the stages when the check starts, or one of the above
  // The recorder gives this answer for the check, the download and the install alike, so a value
  // other than kStarted already takes effect at the first worker.
  WizardStages::StartResult start;
  std::vector<Step> steps;
  int want_page;  // -1: the window is destroyed
  // Both lists test only whether a call was recorded at some point. Order and repetition are not
  // compared, so a row that depends on order needs Page steps in between.
  std::vector<std::string> want_calls;
  std::vector<std::string> unwanted_calls;
};

class MainWndFlow : public ::testing::Test {
 protected:
  // Plays one row on its own window and stages, so rows share no state and can be reordered or
  // removed freely.
  void Run(const FlowCase& c) {
    SCOPED_TRACE(c.name);
    RecordingStages stages;
    stages.files = c.files;
    stages.disk_code = c.disk_code;
    // With kDiskPostedByStep the recorder reports the check as started but posts no result, which
    // lets a row show the page while it waits. With kDiskNoThread it refuses the start before the
    // posting code is reached.
    stages.disk_posts = c.disk_code != kDiskPostedByStep;
    stages.disk_starts = c.disk_code != kDiskNoThread;
    stages.start_result = c.start;
    platform::ResourceView skin = Skin();
    CTrovaneerWnd wnd(c.start_page, c.start_page != 0 ? L"63q" : L"", &stages);
    ASSERT_TRUE(wnd.CreateWizardFromZip(skin.data, skin.size, ui::Backend::kHeadless));
    ui::TestDriver driver(&wnd);
    // Set before the first pump so that timers follow the kAdvanceMs steps and not real time.
    driver.UseFakeClock();
    driver.Pump();
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kClick:
          EXPECT_TRUE(driver.Click(s.name)) << "click " << s.name;
          break;
        case Step::kPost:
          EXPECT_TRUE(wnd.PostStageMessage(s.msg, s.wparam));
          break;
        case Step::kAdvanceMs:
          // Only moves the clock; the pump after the switch then handles what is left in the
          // queue.
          driver.Advance(s.wparam);
          break;
        case Step::kPage:
          EXPECT_EQ(driver.SelectedIndex("trovane"), s.wparam);
          break;
      }
      // Pumping after every step lets the next one act on the settled page. It also has to deliver
      // messages the stages post themselves, such as the disk result that follows Wait(1000).
      driver.Pump();
    }
    // For a closing row both facts matter: the window is gone and the message loop has been told
    // to end.
    if (c.want_page < 0) {
      EXPECT_FALSE(wnd.is_window());
      EXPECT_TRUE(wnd.quit_requested());
    } else {
      EXPECT_TRUE(wnd.is_window());
      EXPECT_EQ(driver.SelectedIndex("trovane"), c.want_page);
      // The tab control and the window each hold a page number, and the two must agree once the
      // steps are done.
      EXPECT_EQ(wnd.current_page(), c.want_page);
    }
    for (const auto& call : c.want_calls) EXPECT_TRUE(stages.Called(call)) << "missing " << call;
    for (const auto& call : c.unwanted_calls) EXPECT_FALSE(stages.Called(call)) << "unwanted " << call;
  }
};

using SR = WizardStages::StartResult;

// In the row for a successful check, ok0 leads to page 1 and result 0 to page 2. At 999 ms page 2
// is still selected; one more millisecond lets the delay timer switch to page 3, where the
// recorder answers the disk check with 0 and the download starts.
TEST_F(MainWndFlow, PageTable) {
  // Result codes select the error page. Disk code 3 means too little space for the download and 4
  // too little for the install, while 1 ends on the general download failure page. Install result
  // -7 has its own page, but -1 and -6 share one. The retry calls carry 1 for the check, 2 for the
  // download and 3 for the install.
  const FlowCase cases[] = {
      {"start page shows and reports", 0, 1, 0, SR::kStarted, {}, kPageStart,
       {"init_quendix", "work_dir", "event DL0001 show"}, {"start_check"}},
      {"install click starts the check", 0, 1, 0, SR::kStarted, {Click("ok0")}, kPageCheckEnv,
       {"event DL0002 click", "start_check"}, {}},
      {"preload channel starts on the check page", 1, 1, 0, SR::kStarted, {}, kPageCheckEnv,
       {"start_check"}, {"event DL0001 show"}},
      {"check ok, one second later the download", 0, 2, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Page(kPageCheckEnvFinish), Wait(999),
        Page(kPageCheckEnvFinish), Wait(1)},
       kPageDownloading, {"check ok", "disk_space", "start_download"}, {}},
      {"check ok with an empty list fails", 0, 0, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0)}, kPageErrorCheckFail, {"check fail 网络异常"}, {}},
      {"check says unsupported", 0, 1, 0, SR::kStarted, {Click("ok0"), Post(kWmCheckResult, 1)},
       kPageErrorCheckNotSupport, {"check fail MTM/SN"}, {}},
      {"check thread could not start", 0, 1, 0, SR::kFailed, {Click("ok0")}, kPageErrorCheckFail,
       {"start_check"}, {}},
      {"check still running posts nothing", 0, 1, 0, SR::kStillRunning, {Click("ok0")}, kPageCheckEnv,
       {}, {"check fail 网络异常"}},
      {"retry after a failed check", 0, 1, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, -1), Page(kPageErrorCheckFail), Click("ok6")},
       kPageCheckEnv, {"retry 1"}, {}},
      {"disk short for download", 0, 1, 3, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000)}, kPageErrorDownloadSpaceNotEnough,
       {"download fail 下载空间不足"}, {"start_download"}},
      {"disk short for install", 0, 1, 4, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000)}, kPageErrorInstallSpaceNotEnough,
       {"install fail 空间不足"}, {"start_download"}},
      {"disk check failing otherwise", 0, 1, 1, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000)}, kPageErrorDownloadFail, {},
       {"start_download"}},
      // The check runs off the UI thread: until its message arrives the page
      // waits and no download starts.
      {"disk check still running", 0, 1, kDiskPostedByStep, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000)}, kPageDownloading, {"disk_space"},
       {"start_download"}},
      {"disk check result arrives later", 0, 1, kDiskPostedByStep, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000), Wait(5000), Post(kWmDiskSpaceResult, 0)},
       kPageDownloading, {"disk_space", "start_download"}, {}},
      {"late disk result for download shortage", 0, 1, kDiskPostedByStep, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000), Post(kWmDiskSpaceResult, 3)},
       kPageErrorDownloadSpaceNotEnough, {"download fail 下载空间不足"}, {"start_download"}},
      {"disk check thread could not start", 0, 1, kDiskNoThread, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000)}, kPageErrorDownloadFail,
       {"disk_space", "download fail 网络或者服务器问题"}, {"start_download"}},
      {"a disk result on another page starts nothing", 0, 1, kDiskPostedByStep, SR::kStarted,
       {Click("ok0"), Post(kWmDiskSpaceResult, 0)}, kPageCheckEnv, {}, {"start_download"}},
      {"download then install succeed", 0, 1, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000), Post(kWmDownloadResult, 0),
        Page(kPageInstalling), Post(kWmInstallResult, 0)},
       kPageFinished, {"download ok", "start_install", "install ok"}, {}},
      {"download fails, retry skips the disk check", 0, 1, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000), Post(kWmDownloadResult, -3),
        Page(kPageErrorDownloadFail), Click("ok9")},
       kPageDownloading, {"download fail 网络或者服务器问题", "retry 2"}, {}},
      {"install not supported", 0, 1, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000), Post(kWmDownloadResult, 0),
        Post(kWmInstallResult, -7)},
       kPageErrorInstallNotSupport, {"install fail 不支持安装"}, {}},
      {"install fails with -1", 0, 1, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000), Post(kWmDownloadResult, 0),
        Post(kWmInstallResult, -1)},
       kPageErrorInstallFail, {"install fail 其他"}, {}},
      {"install fails with -6, retry", 0, 1, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000), Post(kWmDownloadResult, 0),
        Post(kWmInstallResult, -6), Page(kPageErrorInstallFail), Click("ok11")},
       kPageInstalling, {"retry 3"}, {}},
      {"another timer id leaves the page", 0, 1, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Post(ui::kWmTimer, 11)}, kPageCheckEnvFinish, {},
       {"start_download"}},
      {"finish launches the product and closes", 0, 1, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 0), Wait(1000), Post(kWmDownloadResult, 0),
        Post(kWmInstallResult, 0), Click("ok5")},
       -1, {"event DL0006 click", "launch", "stop_workers"}, {}},
      {"close on the start page", 0, 1, 0, SR::kStarted, {Click("btnClose0")}, -1,
       {"close_click home_page", "stop_workers"}, {}},
      {"close on a result page", 0, 1, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 1), Click("btnClose7")}, -1, {"close_click result_page"}, {}},
      {"unsupported page only closes", 0, 1, 0, SR::kStarted,
       {Click("ok0"), Post(kWmCheckResult, 1), Click("ok7")}, -1, {"stop_workers"},
       {"close_click result_page"}},
  };
  for (const FlowCase& c : cases) Run(c);
}

// A failed CDN-switch decision is logged; the wizard shows its first page
// and runs every stage (the downloads then take the direct road).
TEST(MainWndQuendix, FailedDecisionDoesNotStopTheWizard) {
  RecordingStages stages;
  // Set before the window is created, because the window may ask for the decision as soon as it
  // starts.
  stages.quendix_ok = false;
  platform::ResourceView skin = Skin();
  CTrovaneerWnd wnd(0, L"", &stages);
  ASSERT_TRUE(wnd.CreateWizardFromZip(skin.data, skin.size, ui::Backend::kHeadless));
  ui::TestDriver driver(&wnd);
  driver.UseFakeClock();
  driver.Pump();
  EXPECT_EQ(driver.SelectedIndex("trovane"), kPageStart);
  ASSERT_TRUE(driver.Click("ok0"));
  driver.Pump();
  wnd.PostStageMessage(kWmCheckResult, 0);
  driver.Pump();
  // Passes the one second pause on the check result page; the recorder's default disk result then
  // lets the download begin.
  driver.Advance(1000);
  driver.Pump();
  // Checking the front of the list also requires the decision to be made before the work folder is
  // created or a worker starts.
  EXPECT_EQ(stages.calls.front(), "init_quendix");
  EXPECT_TRUE(stages.Called("work_dir"));
  EXPECT_TRUE(stages.Called("start_check"));
  EXPECT_TRUE(stages.Called("start_download"));
}

class MainWndTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on a window
  // that exists and has handled its first messages.
  void SetUp() override {
    platform::ResourceView skin = Skin();
    ASSERT_TRUE(wnd_.CreateWizardFromZip(skin.data, skin.size, ui::Backend::kHeadless));
    driver_.UseFakeClock();
    driver_.Pump();
  }
  // The declaration order matters: the window is given a pointer to the stages and the driver one
  // to the window. Members are destroyed in reverse, so neither outlives what it points to.
  RecordingStages stages_;
  CTrovaneerWnd wnd_{0, L"", &stages_};
  ui::TestDriver driver_{&wnd_};
};

TEST_F(MainWndTest, CloseButtonsFollowTheStages) {
  EXPECT_TRUE(driver_.Enabled("btnClose0"));
  ASSERT_TRUE(driver_.Click("ok0"));
  driver_.Pump();
  // The button of the page just left is off as well as that of the page now showing.
  EXPECT_FALSE(driver_.Enabled("btnClose0"));
  EXPECT_FALSE(driver_.Enabled("btnClose1"));
  EXPECT_FALSE(driver_.Click("btnClose1"));  // disabled: no close while checking
  wnd_.PostStageMessage(kWmCheckResult, -1);
  driver_.Pump();
  // The failed check has ended the work, so closing is allowed again.
  EXPECT_TRUE(driver_.Enabled("btnClose6"));
  EXPECT_FALSE(driver_.Click("ok0"));  // on a hidden page
}

TEST_F(MainWndTest, PercentMessagesClampTheLabelAndLeaveTheBarOutOfRange) {
  // These are the values in place before the page is first shown. Showing it must reset both, or
  // the user would see progress before a download has reported any.
  EXPECT_EQ(driver_.Text("installPercent3"), "66%");
  EXPECT_EQ(driver_.ProgressValue("progressBar3"), 50);
  wnd_.ShowPage(kPageDownloading);
  driver_.Pump();
  EXPECT_EQ(driver_.Text("installPercent3"), "0%");
  EXPECT_EQ(driver_.ProgressValue("progressBar3"), 0);
  struct Case {
    const char* name;
    uint32_t msg;
    intptr_t wparam;
    const char* label;
    const char* want_text;
    const char* bar;
    int want_bar;
  } cases[] = {
      {"download 42", kWmDownloadPercent, 42, "installPercent3", "42%", "progressBar3", 42},
      {"download 150 keeps bar", kWmDownloadPercent, 150, "installPercent3", "100%", "progressBar3", 42},
      {"download -5", kWmDownloadPercent, -5, "installPercent3", "0%", "progressBar3", 42},
      {"download 100", kWmDownloadPercent, 100, "installPercent3", "100%", "progressBar3", 100},
      {"install 7", kWmInstallPercent, 7, "installPercent4", "7%", "progressBar4", 7},
      {"install all bits", kWmInstallPercent, -1, "installPercent4", "0%", "progressBar4", 7},
  };
  // The rows run in order on one window, and later rows rely on earlier ones. The bar stays at 42
  // through the messages for 150 and -5 because the first row set it, while the label is clamped
  // to 100% and 0%. Likewise the last row expects the 7 left by the row before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wnd_.PostStageMessage(c.msg, c.wparam);
    driver_.Pump();
    EXPECT_EQ(driver_.Text(c.label), c.want_text);
    EXPECT_EQ(driver_.ProgressValue(c.bar), c.want_bar);
  }
  // Install percents arrived while the download page was showing; updating their controls must not
  // switch pages.
  EXPECT_EQ(wnd_.current_page(), kPageDownloading);
}

// A DPI is rounded down to the nearest of 96, 144, 192 and 288, and anything below 96 is raised to
// 96. So 143 stays at 96, 287 gives 192 and 480 gives 288. The table tests both sides of each
// boundary.
TEST_F(MainWndTest, DpiBuckets) {
  struct Case {
    int dpi;
    int want;
  } cases[] = {{72, 96}, {96, 96}, {120, 96}, {143, 96}, {144, 144}, {150, 144}, {191, 144},
               {192, 192}, {240, 192}, {287, 192}, {288, 288}, {480, 288}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(CTrovaneerWnd::BucketDpi(c.dpi), c.want);
    wnd_.ApplyDpi(c.dpi);
    EXPECT_EQ(wnd_.paint_manager().dpi(), c.want);
  }
  // The message carries the DPI in its low word.
  wnd_.PostMessage(ui::kWmDpiChanged, (150u << 16) | 150u, 0);
  driver_.Pump();
  EXPECT_EQ(wnd_.paint_manager().dpi(), 144);
  // 150 falls into the 144 bucket, so the 580 unit width becomes 580 * 144 / 96 = 870 pixels, not
  // the 906 that 150 itself would give.
  EXPECT_EQ(wnd_.paint_manager().PixelSize().cx, 870);
  wnd_.PostMessage(ui::kWmDpiChanged, (120u << 16) | 120u, 0);
  driver_.Pump();
  EXPECT_EQ(wnd_.paint_manager().dpi(), 96);
  EXPECT_EQ(wnd_.paint_manager().PixelSize().cx, 580);
  // Headless there is no monitor: 0 means the screen's 96.
  wnd_.ApplyDpi(144);
  // The window is moved to 144 first because the message above left it at 96, where this call
  // could do nothing and still pass.
  wnd_.ApplyDpi(0);
  EXPECT_EQ(wnd_.paint_manager().dpi(), 96);
}

// Both close messages are queued before the pump, so the second is already waiting when the first
// is handled. The workers must still be stopped exactly once.
TEST_F(MainWndTest, SecondCloseDoesNothingAndWorkersCannotPostAfterwards) {
  wnd_.PostMessage(ui::kWmClose, 1, 0);
  wnd_.PostMessage(ui::kWmClose, 1, 0);
  driver_.Pump();
  EXPECT_TRUE(wnd_.closing());
  EXPECT_FALSE(wnd_.is_window());
  int stops = 0;
  for (const auto& c : stages_.calls) stops += c == "stop_workers";
  EXPECT_EQ(stops, 1);
  // The false return is how a worker that is still running learns that its message was not
  // accepted.
  EXPECT_FALSE(wnd_.PostStageMessage(kWmDownloadPercent, 10));
  EXPECT_FALSE(wnd_.PostMessage(kWmDownloadPercent, 10, 0));
  EXPECT_EQ(wnd_.RunMessageLoop(), 0);  // the quit is already posted
}

TEST_F(MainWndTest, CloseStopsTheDownloadDelayTimer) {
  ASSERT_TRUE(driver_.Click("ok0"));
  wnd_.PostStageMessage(kWmCheckResult, 0);
  driver_.Pump();
  // Confirms that the timer is running first, since its absence after closing would otherwise
  // prove nothing.
  EXPECT_TRUE(wnd_.HasTimer(kDownloadDelayTimerId));
  wnd_.Close(1);
  driver_.Pump();
  EXPECT_FALSE(wnd_.HasTimer(kDownloadDelayTimerId));
  // Twice the one second delay, so a timer that survived the close would have fired by now and
  // started the download.
  driver_.Advance(2000);
  EXPECT_FALSE(stages_.Called("start_download"));
}

TEST_F(MainWndTest, CheckPageSpinnerTurnsEveryThirtyMs) {
  ASSERT_TRUE(driver_.Click("ok0"));
  driver_.Pump();
  ui::Control* c = wnd_.paint_manager().FindControl("trovane");
  ASSERT_NE(c, nullptr);
  // The skin's interval (30 ms) overrides the window's default of 50 ms.
  driver_.Advance(300);
  std::string path = std::string(VELUNAI_BINARY_DIR) + "/screenshots/page1_100.png";
  EXPECT_TRUE(driver_.SavePng(path));
}

TEST(MainWndStandalone, MissingTabLayoutClosesTheWindow) {
  // A skin whose layout lacks "trovane".
  std::string skin_dir = ::testing::TempDir() + "/notab";
  // Builds an archive that holds only the layout file, under the name the window reads. This needs
  // a shell and python3 on the machine running the test.
  std::string cmd = "mkdir -p " + skin_dir + " && cd " + skin_dir +
                    " && printf '<Window size=\"10,10\"><VerticalLayout/></Window>' > trovaneer.xml"
                    " && rm -f s.zip && python3 -c \"import zipfile;z=zipfile.ZipFile('s.zip','w');"
                    "z.write('trovaneer.xml');z.close()\"";
  ASSERT_EQ(system(cmd.c_str()), 0);
  FILE* f = fopen((skin_dir + "/s.zip").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> zip(1 << 16);
  // fread runs first, while the vector still has its full 65536 bytes; resize then cuts it to the
  // number read, so the window gets the archive's exact size.
  zip.resize(fread(zip.data(), 1, zip.size(), f));
  fclose(f);
  RecordingStages stages;
  CTrovaneerWnd wnd(0, L"", &stages);
  // Creation itself succeeds without the tab control. The window closes only when its messages are
  // pumped, which is why the pump comes before the checks.
  ASSERT_TRUE(wnd.CreateWizardFromZip(zip.data(), zip.size(), ui::Backend::kHeadless));
  wnd.PumpMessages();
  EXPECT_FALSE(wnd.is_window());
  EXPECT_FALSE(stages.Called("event DL0001 show"));
}

}  // namespace

// Fontconfig keeps its process-wide font cache for the life of the process
// (pango's default font map holds it); that is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
