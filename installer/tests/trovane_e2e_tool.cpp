// Helper for the end-to-end test and the demo, run beside the real trovane:
//   pubkey                 the public half of the built-in release signing key
//                          (PEM), for the download-info stand-in service
//   check-token TOKEN      exit 0 when TOKEN is this machine's hand-off token
//                          for this hour or the one before (what the product
//                          installer checks)
//   register-install DIR   records DIR as the product's install folder
//   click NAME [WAIT_S]    clicks the wizard control NAME in trovane's window
//                          on $DISPLAY through XTest; waits for the window
//   shown [WAIT_S]         exit 0 once trovane's window is mapped
//   close [WAIT_S]         asks trovane's window to close, as a window
//                          manager's close button does (WM_DELETE_WINDOW);
//                          prints the monotonic clock (ms) when it was sent
//   icon [WAIT_S]          exit 0 when trovane's window carries an icon
//   key KEY [WAIT_S]       presses and releases KEY (an X key name such as
//                          Tab, Return, space, Escape; "shift+Tab" holds
//                          Shift) in trovane's window through XTest
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/AppHelper.h"
#include "common/FileUtils.h"
#include "installer/download.h"
#include "installer/downloadInfo.h"
#include "installer/installer_handoff.h"
#include "installer/main_wnd.h"
#include "installer/product_launch.h"
#include "installer/sign_key.h"
#include "platform/registry_store.h"
#include "platform/resource.h"
#include "platform/ui/test_driver.h"

// Xlib's macros clash with the kit's names: included last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

constexpr int kSkinWidth = 580;

int PrintPublicKey() {
  std::string pem = DecryptPrivateKey(LoadKeyBlob(true));
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (key == nullptr) return 1;
  BIO* out = BIO_new_fp(stdout, BIO_NOCLOSE);
  int ok = PEM_write_bio_PUBKEY(out, key);
  BIO_free(out);
  EVP_PKEY_free(key);
  return ok == 1 ? 0 : 1;
}

int CheckToken(const std::string& token) {
  for (bool earlier : {false, true}) {
    std::wstring want;
    if (MakeHandOffToken(earlier, &want) && WStringToUtf8(want) == token) return 0;
  }
  return 1;
}

int RegisterInstall(const std::string& dir) {
  std::wstring folder = Utf8ToWString(dir);
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  const std::wstring key = std::wstring(AppHelper::kUninstallKeyPrefix) + AppHelper::kProductGuid;
  return platform::RegistryStore::Get().SetString(platform::RegRoot::kLocalMachine, key,
                                                  platform::kKeyWow64_64Key, kInstallLocationValue, folder)
             ? 0
             : 1;
}

// The control's centre in a window at 96 DPI, from a headless copy of it.
bool ControlPoint(const std::string& name, int* x, int* y) {
  platform::ResourceView skin{};
  if (!platform::FindResource(CTrovaneerWnd::kSkinResource, &skin)) return false;
  CTrovaneerWnd wnd(0, L"", nullptr);
  if (!wnd.CreateWizardFromZip(skin.data, skin.size, ui::Backend::kHeadless)) return false;
  ui::TestDriver driver(&wnd);
  // Controls of a hidden page have no place: show the page the skin's
  // naming puts it on ("ok5" and "btnClose5" live on page 5).
  size_t digits = name.find_last_not_of("0123456789") + 1;
  if (digits < name.size()) {
    wnd.ShowPage(std::atoi(name.c_str() + digits));
    driver.Pump();
  }
  return driver.ScreenPoint(name, x, y);
}

std::string WindowTitle(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 256, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  return title;
}

// Trovane's mapped window below `w`, found by its title.
Window FindWizard(Display* d, Window w) {
  XWindowAttributes a;
  if (WindowTitle(d, w) == CTrovaneerWnd::kWindowTitle && XGetWindowAttributes(d, w, &a) &&
      a.map_state == IsViewable) {
    return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && found == 0; ++i) found = FindWizard(d, children[i]);
    if (children != nullptr) XFree(children);
  }
  return found;
}

Window WaitForWizard(Display* d, int wait_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  do {
    Window w = FindWizard(d, DefaultRootWindow(d));
    if (w != 0) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return 0;
}

int Click(const std::string& name, int wait_s) {
  int cx = 0, cy = 0;
  if (!ControlPoint(name, &cx, &cy)) {
    std::fprintf(stderr, "no control %s\n", name.c_str());
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  int rc = 4;
  if (Window w = WaitForWizard(d, wait_s)) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    // The window scales with the monitor's DPI; the skin is laid out at 96.
    const double scale = static_cast<double>(a.width) / kSkinWidth;
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
    const int sx = rx + static_cast<int>(cx * scale);
    const int sy = ry + static_cast<int>(cy * scale);
    XRaiseWindow(d, w);
    XTestFakeMotionEvent(d, -1, sx, sy, 0);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
    rc = 0;
  }
  XCloseDisplay(d);
  return rc;
}

int CloseWindow(int wait_s) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  int rc = 4;
  if (Window w = WaitForWizard(d, wait_s)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
    // When the request left, for callers timing the close itself rather
    // than this program's own start.
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now().time_since_epoch())
                                                     .count()));
    rc = 0;
  }
  XCloseDisplay(d);
  return rc;
}

// _NET_WM_ICON: width, height, then width x height ARGB pixels.
int HasIcon(int wait_s) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  int rc = 4;
  if (Window w = WaitForWizard(d, wait_s)) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    rc = 5;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success &&
        data != nullptr && n == 2) {
      const long* v = reinterpret_cast<const long*>(data);
      if (v[0] > 0 && v[1] > 0 && after > 0) rc = 0;
    }
    if (data != nullptr) XFree(data);
  }
  XCloseDisplay(d);
  return rc;
}

int PressKey(const std::string& combo, int wait_s) {
  const bool shift = combo.compare(0, 6, "shift+") == 0;
  const std::string name = shift ? combo.substr(6) : combo;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  int rc = 4;
  if (Window w = WaitForWizard(d, wait_s)) {
    const KeyCode key = XKeysymToKeycode(d, XStringToKeysym(name.c_str()));
    const KeyCode shift_key = XKeysymToKeycode(d, XK_Shift_L);
    rc = 2;
    if (key != 0 && shift_key != 0) {
      // Keys go to the focused window; without a window manager nobody
      // else gives the wizard the focus.
      XRaiseWindow(d, w);
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
      XSync(d, False);
      if (shift) XTestFakeKeyEvent(d, shift_key, True, 0);
      XTestFakeKeyEvent(d, key, True, 0);
      XTestFakeKeyEvent(d, key, False, 0);
      if (shift) XTestFakeKeyEvent(d, shift_key, False, 0);
      XSync(d, False);
      rc = 0;
    }
  }
  XCloseDisplay(d);
  return rc;
}

int Shown(int wait_s) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  int rc = WaitForWizard(d, wait_s) != 0 ? 0 : 4;
  XCloseDisplay(d);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  const int wait_s = argc > 3 ? std::atoi(argv[3]) : 30;
  if (cmd == "pubkey") return PrintPublicKey();
  if (cmd == "check-token" && argc > 2) return CheckToken(arg);
  if (cmd == "register-install" && argc > 2) return RegisterInstall(arg);
  if (cmd == "click" && argc > 2) return Click(arg, wait_s);
  if (cmd == "shown") return Shown(argc > 2 ? std::atoi(argv[2]) : 30);
  if (cmd == "close") return CloseWindow(argc > 2 ? std::atoi(argv[2]) : 30);
  if (cmd == "icon") return HasIcon(argc > 2 ? std::atoi(argv[2]) : 30);
  if (cmd == "key" && argc > 2) return PressKey(arg, wait_s);
  std::fprintf(stderr, "usage: %s pubkey | check-token T | register-install DIR | click NAME [S] | shown [S] | close [S] | icon [S] | key KEY [S]\n",
               argv[0]);
  return 64;
}
