// Trovane's entry point: start-up, the wizard window, and the exit steps.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/logger.h"
#include "installer/main_wnd.h"
#include "installer/startup.h"
#include "installer/wizard_workers.h"
#include "platform/close_signals.h"
#include "platform/ui/gtk_host.h"

namespace {

// Without a display the wizard would run unseen and wait for clicks that
// never come.
constexpr int kNoDisplayExitCode = 2;
constexpr char kNoDisplayMessage[] =
    "trovane: no display to open the wizard window on (DISPLAY and WAYLAND_DISPLAY are unset or do "
    "not answer); start it from a graphical session\n";

// Creates the wizard, runs its message loop until the window is destroyed,
// and deletes it. SIGTERM and SIGINT close it as its close button does, by a
// message posted to it, so its close sequence and the exit steps run.
void RunMainWindow(const WindowStart& start, platform::CloseSignals* signals) {
  WizardWorkers stages;  // outlives the window
  auto wnd = std::make_unique<CTrovaneerWnd>(start.start_page, start.handoff_token, &stages);
  if (!wnd->CreateWizard()) {
    TLOG_ERR(L"create window err");
    return;
  }
  struct StopSignals {
    platform::CloseSignals* signals;
    ~StopSignals() { signals->SetHandler(nullptr); }  // before the window goes
  } stop_signals{signals};
  signals->SetHandler([w = wnd.get()](int signo) {
    TLOG_INF(L"signal %d: close the window", signo);
    w->Close();
  });
  wnd->ApplyDpi(0);
  if (!wnd->SetIconFromSkin(CTrovaneerWnd::kIconImage)) TLOG_INF(L"window icon not set");
  wnd->CenterWindow();
  wnd->ShowWindow(true);
  wnd->RunMessageLoop();
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the instance lock and the log: a start that cannot show
  // its window leaves nothing behind. Tests drive the window in-process,
  // headless, and never come through here.
  if (!ui::GtkHost::Available()) {
    fputs(kNoDisplayMessage, stderr);
    return kNoDisplayExitCode;
  }
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8ToWString(argv[i]));
  // From here on a signal to end is a request to close: it leaves nothing
  // behind, whenever it comes.
  platform::CloseSignals signals;
  StartupOptions options;
  options.run_main_window = [&signals](const WindowStart& start) { RunMainWindow(start, &signals); };
  return TrovaneMain(args, options);
}
