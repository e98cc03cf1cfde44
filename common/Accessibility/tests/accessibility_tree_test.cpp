// The element tree over a model control tree: navigation, runtime ids,
// hit-testing, focus, item lookup, lifetime and disconnection.
#include <gtest/gtest.h>

#include "platform/ui/automation_ids.h"
#include "common/Accessibility/dui_accessibility_manager.h"
#include "common/Accessibility/dui_accessibility_provider.h"
#include "common/Accessibility/tests/model_controls.h"
#include "platform/ui/accessibility_hooks.h"
#include "platform/ui/automation.h"

using namespace uia;

namespace {

// Builds a fresh tree for each test: a root holding title, row and hidden, with ok and cancel
// inside row. Child rectangles are relative to their parent, so ok at {10,10} in a row at {0,100}
// lands at {10,110} in the window. The expected numbers in the tests below depend on this layout.
class AccessibilityTree : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAccessibilitySupport();
    // The core's record is shared by the tests, so its counters are cleared before each one.
    ResetCoreRecord();
    pm_ = std::make_unique<ui::PaintManager>();
    pm_->set_host_window(&window_);
    pm_->set_design_size(ui::Size{400, 300});
    auto root = std::make_unique<ui::Container>(ui::Container::Direction::kVertical);
    root->SetAttribute("name", "root");
    // Add hands the control to its parent and returns a plain pointer. The pointers kept in the
    // fixture stay valid only while the tree lives, so they must not be used once the root is
    // replaced.
    title_ = model::Add(root.get(), std::make_unique<ui::Label>(), "title", {10, 10, 200, 40});
    auto row = std::make_unique<ui::Container>(ui::Container::Direction::kHorizontal);
    row_ = model::Add(root.get(), std::move(row), "row", {0, 100, 400, 200});
    ok_ = model::Add(row_, std::make_unique<ui::Button>(), "ok", {10, 10, 110, 50});
    cancel_ = model::Add(row_, std::make_unique<ui::Button>(), "cancel", {200, 10, 300, 50});
    hidden_ = model::Add(root.get(), std::make_unique<ui::Label>(), "hidden", {0, 250, 50, 270});
    // Hidden but still in the tree: navigation is expected to return it, hit-testing to pass over
    // it.
    hidden_->SetVisible(false);
    pm_->SetRoot(std::move(root));
    pm_->UpdateLayout();
  }

  CDuiAccessibilityManager* manager() {
    // Yields null if the paint manager's accessibility object is of another class, for example
    // when the support was not installed before the paint manager was used.
    return dynamic_cast<CDuiAccessibilityManager*>(pm_->GetAccessibility());
  }
  // Element of a control, add-referenced by the caller's holder.
  IRawElementProviderFragment* Elem(ui::Control* c) {
    return static_cast<IRawElementProviderFragment*>(manager()->GetProvider(c));
  }
  CDuiAccessibilityProvider* Impl(IRawElementProviderFragment* f) {
    // The downcast is unchecked, so the caller must pass an element that really is a
    // CDuiAccessibilityProvider.
    return static_cast<CDuiAccessibilityProvider*>(f);
  }
  // Follows one navigation step and returns the control behind the result, or null when there is
  // nothing in that direction. Having no neighbour is still expected to answer S_OK. The element's
  // reference is dropped on return, which is fine because the control belongs to the tree and not
  // to the element.
  ui::Control* Nav(IRawElementProviderFragment* from, NavigateDirection d) {
    ComPtr<IRawElementProviderFragment> got;
    EXPECT_EQ(from->Navigate(d, &got), S_OK);
    if (!got) return nullptr;
    return Impl(got.get())->control();
  }

  // Declared before the paint manager so that it is destroyed after it: members go in reverse
  // order, and the paint manager holds a pointer to this window while it tears down.
  model::FakeWindow window_;
  std::unique_ptr<ui::PaintManager> pm_;
  ui::Label* title_ = nullptr;
  ui::Container* row_ = nullptr;
  ui::Button* ok_ = nullptr;
  ui::Button* cancel_ = nullptr;
  ui::Label* hidden_ = nullptr;
};

TEST_F(AccessibilityTree, NavigatesParentChildrenAndSiblings) {
  // GetRootProvider and GetProvider hand out pointers the test does not release. A test that needs
  // an element beyond its control's life takes its own reference with AddRef.
  CDuiRootProvider* root = manager()->GetRootProvider();
  ASSERT_NE(root, nullptr);
  // The root's children are the root control's items; their parent is the
  // root control's element, whose parent is the root.
  EXPECT_EQ(Nav(root, kFirstChild), title_);
  EXPECT_EQ(Nav(root, kLastChild), hidden_);
  EXPECT_EQ(Nav(root, kParent), nullptr);
  EXPECT_EQ(Nav(root, kNextSibling), nullptr);
  EXPECT_EQ(Nav(Elem(title_), kParent), pm_->root());
  ComPtr<IRawElementProviderFragment> up;
  // Calls Navigate directly instead of through Nav, because the result here is the root provider,
  // which is compared by pointer and not by its control.
  ASSERT_EQ(Elem(pm_->root())->Navigate(kParent, &up), S_OK);
  EXPECT_EQ(up.get(), static_cast<IRawElementProviderFragment*>(root));

  // Each row starts from a control's element and names the control expected one step away, with
  // null meaning the end of the line.
  struct Case {
    const char* name;
    ui::Control* from;
    NavigateDirection dir;
    ui::Control* want;
  } cases[] = {
      {"next of title", title_, kNextSibling, row_},
      {"hidden sibling counts", row_, kNextSibling, hidden_},
      {"no next of last", hidden_, kNextSibling, nullptr},
      {"no previous of first", title_, kPreviousSibling, nullptr},
      {"previous of cancel", cancel_, kPreviousSibling, ok_},
      {"first child", row_, kFirstChild, ok_},
      {"last child", row_, kLastChild, cancel_},
      {"label has no children", title_, kFirstChild, nullptr},
      {"parent of ok", ok_, kParent, row_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Nav(Elem(c.from), c.dir), c.want);
  }
  // One element per control, whichever road reaches it.
  EXPECT_EQ(manager()->GetProvider(ok_), manager()->GetProvider(ok_));
}

TEST_F(AccessibilityTree, RuntimeIdsAreUniqueAndFreshForAReusedAddress) {
  std::vector<int32_t> a, b, r;
  ASSERT_EQ(Elem(ok_)->GetRuntimeId(&a), S_OK);
  ASSERT_EQ(Elem(cancel_)->GetRuntimeId(&b), S_OK);
  // A control's id has two parts: the append marker and a number of its own. Only the second part
  // tells two elements apart.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], kUiaAppendRuntimeId);
  EXPECT_NE(a[1], b[1]);
  ASSERT_EQ(manager()->GetRootProvider()->GetRuntimeId(&r), S_OK);
  // The root succeeds with an empty id; this is not an error answer.
  EXPECT_TRUE(r.empty());

  // A client holds the element while its control dies; the same address
  // taken by a new control gives a new element with a new number.
  CDuiAccessibilityProvider* old = manager()->GetProvider(cancel_);
  // This reference keeps the old element's memory valid after its control is reported dead, so
  // that it can still be called and compared below.
  old->AddRef();
  ui::Control* address = cancel_;
  // Only the notice is sent and the button itself stays in the tree. Its address therefore remains
  // usable, and the next GetProvider call sees it as a new control at an old address.
  manager()->OnControlDestroyed(address);  // as the control's destructor does
  std::vector<int32_t> dead;
  EXPECT_EQ(old->GetRuntimeId(&dead), UIA_E_ELEMENTNOTAVAILABLE);
  CDuiAccessibilityProvider* fresh = manager()->GetProvider(address);
  EXPECT_NE(fresh, old);
  std::vector<int32_t> c;
  ASSERT_EQ(fresh->GetRuntimeId(&c), S_OK);
  // The number must differ from the dead element's, or a client that remembered the old id would
  // take the new control for the old one.
  EXPECT_NE(c[1], b[1]);
  EXPECT_EQ(old->Release(), 1u);  // the pending set's reference is left
}

// Once its control is gone, an element that a client still holds must answer with an error and
// must not touch the control. The outputs are checked as well: a failed call leaves them empty and
// not at their earlier values.
TEST_F(AccessibilityTree, DeadElementAnswersNotAvailableOnEveryCall) {
  CDuiAccessibilityProvider* p = manager()->GetProvider(ok_);
  p->AddRef();
  manager()->OnControlDestroyed(ok_);
  Variant v;
  EXPECT_EQ(p->GetPropertyValue(uia_ids::kNameProperty, &v), UIA_E_ELEMENTNOTAVAILABLE);
  EXPECT_EQ(v.vt, VT_EMPTY);
  ComPtr<IRawElementProviderFragment> f;
  EXPECT_EQ(p->Navigate(kParent, &f), UIA_E_ELEMENTNOTAVAILABLE);
  EXPECT_FALSE(f);
  // Starts at ones so that the zero width checked below proves the failed call cleared the
  // rectangle.
  UiaRect rc{1, 1, 1, 1};
  EXPECT_EQ(p->get_BoundingRectangle(&rc), UIA_E_ELEMENTNOTAVAILABLE);
  EXPECT_EQ(rc.width, 0);
  ComPtr<IUnknown> pat;
  EXPECT_EQ(p->GetPatternProvider(uia_ids::kInvokePattern, &pat), UIA_E_ELEMENTNOTAVAILABLE);
  EXPECT_EQ(p->SetFocus(), UIA_E_ELEMENTNOTAVAILABLE);
  ComPtr<IRawElementProviderFragmentRoot> fr;
  EXPECT_EQ(p->get_FragmentRoot(&fr), UIA_E_ELEMENTNOTAVAILABLE);
  p->Release();
}

// Destroying many controls at once must not flood the message queue. The first death posts a
// message, later ones join the pending set, and handling the message disconnects the whole set and
// allows the next post.
TEST_F(AccessibilityTree, ManyDestroyedControlsPostOneDisconnectMessage) {
  auto list = std::make_unique<ui::Container>(ui::Container::Direction::kVertical);
  ui::Container* raw = model::Add(row_, std::move(list), "many", {0, 0, 10, 10});
  std::vector<CDuiAccessibilityProvider*> held;
  for (int i = 0; i < 100; ++i) {
    ui::Control* c = model::Add(raw, std::make_unique<ui::Label>(), "l" + std::to_string(i), {0, 0, 1, 1});
    // Asking for the provider is what creates an element. The surrounding list is not asked for,
    // so the later count is 100 and not 101.
    CDuiAccessibilityProvider* p = manager()->GetProvider(c);
    p->AddRef();
    held.push_back(p);
  }
  // Clears both records after the setup, so the counts below come from the teardown alone.
  ResetCoreRecord();
  window_.posted.clear();
  // Destroys the container with its hundred labels.
  pm_->SetRoot(nullptr);
  EXPECT_EQ(std::count(window_.posted.begin(), window_.posted.end(), ui::kWmAccessibilityDisconnect), 1);
  // Disconnection waits for the message.
  EXPECT_EQ(core_record().disconnected, 0);
  // The element is dead to its callers as soon as its control goes, even though the core has not
  // been told yet.
  EXPECT_EQ(held[0]->alive(), false);
  // The fake window only records posted messages, so the test calls the handler in place of a
  // message loop.
  pm_->OnAccessibilityDisconnectMessage();
  // Only the controls a client reached have elements to disconnect.
  EXPECT_EQ(core_record().disconnected, 100);
  EXPECT_EQ(manager()->pending_count(), 0u);
  // Disconnecting gave up the manager's references, so the test's reference is the last one and
  // the count drops to 0. A higher number would mean a leak.
  for (auto* p : held) EXPECT_EQ(p->Release(), 0u);
  // A later destruction posts again.
  window_.posted.clear();
  auto again = std::make_unique<ui::Label>();
  ui::Label* l = again.get();
  pm_->SetRoot(std::move(again));
  // Without this call the label would have no element, and its destruction would leave nothing to
  // disconnect.
  manager()->GetProvider(l);
  pm_->SetRoot(nullptr);
  EXPECT_EQ(window_.posted.size(), 1u);
}

// Destroying the paint manager must finish the disconnection by itself, since a window that is
// going away may not handle another posted message. The handler is not called in this test.
TEST_F(AccessibilityTree, WindowDestructionDisconnectsEverything) {
  CDuiAccessibilityProvider* p = manager()->GetProvider(ok_);
  CDuiRootProvider* root = manager()->GetRootProvider();
  p->AddRef();
  root->AddRef();
  manager()->GetProvider(title_);
  manager()->GetProvider(cancel_);
  // Puts cancel in the pending set before the teardown, so the test covers elements waiting from
  // earlier together with those that die now.
  manager()->OnControlDestroyed(cancel_);  // one pending too
  ResetCoreRecord();
  pm_.reset();
  // The pending one, the two the tree teardown made pending, and the root.
  EXPECT_EQ(core_record().disconnected, 4);
  Variant v;
  EXPECT_EQ(p->GetPropertyValue(uia_ids::kNameProperty, &v), UIA_E_ELEMENTNOTAVAILABLE);
  EXPECT_EQ(root->GetPropertyValue(uia_ids::kControlTypeProperty, &v), UIA_E_ELEMENTNOTAVAILABLE);
  // A client may keep the root longer than the window lives, so its back pointer must be cleared
  // or later calls would reach freed memory.
  EXPECT_EQ(root->paint_manager(), nullptr);
  EXPECT_EQ(p->Release(), 0u);
  EXPECT_EQ(root->Release(), 0u);
}

// Checks the conversion between screen and layout coordinates in both directions, with a window
// away from the screen's corner and a scale other than 100 %.
TEST_F(AccessibilityTree, HitTestFocusAndBounds) {
  window_.origin_x = 1000;
  window_.origin_y = 500;
  pm_->SetDpi(192);  // 200 %
  // The layout runs again after the change of DPI, before any bounds are read.
  pm_->UpdateLayout();
  CDuiRootProvider* root = manager()->GetRootProvider();

  UiaRect rc;
  ASSERT_EQ(Elem(ok_)->get_BoundingRectangle(&rc), S_OK);
  // ok sits at {10,110} in the window at 100 %. Doubled that is {20,220}, and the window's origin
  // of {1000,500} is added to give {1020,720}. Its size of 100 by 40 becomes 200 by 80.
  EXPECT_EQ(rc.left, 1000 + 20);
  EXPECT_EQ(rc.top, 500 + 220);
  EXPECT_EQ(rc.width, 200);
  EXPECT_EQ(rc.height, 80);

  // Points are screen positions with fractions. At 200 % ok covers 20 to 220 across and 220 to 300
  // down inside the window, so {21.9,221.7} falls just within its corner. The hidden label covers
  // 0 to 100 and 500 to 540, so {2,505} would hit it if it were visible.
  struct Case {
    double x, y;
    ui::Control* want;
  } cases[] = {
      {1000 + 21.9, 500 + 221.7, ok_},
      {1000 + 419.0, 500 + 259.0, cancel_},
      {1000 + 5.0, 500 + 5.0, nullptr},    // containers take no mouse
      {1000 + 2.0, 500 + 505.0, nullptr},  // hidden label
      {10.0, 10.0, nullptr},               // outside the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ComPtr<IRawElementProviderFragment> hit;
    // A miss is a success with a null element; only a request that cannot be answered is an error.
    ASSERT_EQ(root->ElementProviderFromPoint(c.x, c.y, &hit), S_OK);
    EXPECT_EQ(hit ? Impl(hit.get())->control() : nullptr, c.want);
  }

  ComPtr<IRawElementProviderFragment> focus;
  ASSERT_EQ(root->GetFocus(&focus), S_OK);
  EXPECT_FALSE(focus);
  // Focus set through the element must reach the toolkit, so it is read back in two ways: from the
  // root and from the element's own property.
  ASSERT_EQ(Elem(cancel_)->SetFocus(), S_OK);
  ASSERT_EQ(root->GetFocus(&focus), S_OK);
  EXPECT_EQ(Impl(focus.get())->control(), cancel_);
  Variant v;
  ASSERT_EQ(Impl(Elem(cancel_))->GetPropertyValue(uia_ids::kHasKeyboardFocusProperty, &v), S_OK);
  EXPECT_TRUE(v.boolVal);

  // The root's bounds come from the window's own rectangle, 1800 - 1000 = 800 wide, and not from
  // the laid-out control tree.
  window_.rect = ui::Rect{1000, 500, 1800, 1100};
  ASSERT_EQ(root->get_BoundingRectangle(&rc), S_OK);
  EXPECT_EQ(rc.width, 800);
  EXPECT_EQ(root->SetFocus(), S_OK);
  // The root passes focus on to the window. The count of one also shows that focusing cancel above
  // did not take the window's focus.
  EXPECT_EQ(window_.focus_taken, 1);
}

// Without a window there is no origin to convert with. Bounds still succeed, with zeros, while a
// hit test reports failure.
TEST_F(AccessibilityTree, NoWindowMeansZeroBoundsAndFailedHitTest) {
  pm_->set_host_window(nullptr);
  UiaRect rc{5, 5, 5, 5};
  ASSERT_EQ(Elem(ok_)->get_BoundingRectangle(&rc), S_OK);
  EXPECT_EQ(rc.left + rc.top + rc.width + rc.height, 0);
  ComPtr<IRawElementProviderFragment> hit;
  EXPECT_EQ(manager()->GetRootProvider()->ElementProviderFromPoint(20, 220, &hit), E_FAIL);
}

// Property 0 matches any item and the automation id matches the control's name. Any other
// property, or an id value that is not a real string, is refused. With a start element the search
// finds nothing, even though row and cancel come after title in the tree.
TEST_F(AccessibilityTree, FindItemByProperty) {
  CDuiRootProvider* root = manager()->GetRootProvider();
  CDuiAccessibilityProvider* start = manager()->GetProvider(title_);
  struct Case {
    const char* name;
    IRawElementProviderSimple* start;
    int property;
    Variant value;
    HRESULT want_hr;
    ui::Control* want;
  } cases[] = {
      {"any: first item", nullptr, 0, Variant(), S_OK, nullptr /* set below */},
      {"any after start: none", start, 0, Variant(), S_OK, nullptr},
      {"id finds by name", nullptr, uia_ids::kAutomationIdProperty, Variant::Str("cancel"), S_OK, nullptr},
      {"id unknown", nullptr, uia_ids::kAutomationIdProperty, Variant::Str("nope"), S_OK, nullptr},
      {"id after start", start, uia_ids::kAutomationIdProperty, Variant::Str("cancel"), S_OK, nullptr},
      {"id as integer", nullptr, uia_ids::kAutomationIdProperty, Variant::I4(7), E_INVALIDARG, nullptr},
      {"id null string", nullptr, uia_ids::kAutomationIdProperty, Variant::NullStr(), E_INVALIDARG, nullptr},
      {"other property", nullptr, uia_ids::kNameProperty, Variant::Str("ok"), E_INVALIDARG, nullptr},
  };
  // Only these two rows expect a hit. The others keep null, which also checks that a refused
  // search leaves the output empty.
  cases[0].want = title_;
  cases[2].want = cancel_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IRawElementProviderSimple> found;
    EXPECT_EQ(root->FindItemByProperty(c.start, c.property, c.value, &found), c.want_hr);
    EXPECT_EQ(found ? static_cast<CDuiAccessibilityProvider*>(found.get())->control() : nullptr, c.want);
  }
  // The item container is also the root's pattern.
  ComPtr<IUnknown> pat;
  ASSERT_EQ(root->GetPatternProvider(uia_ids::kItemContainerPattern, &pat), S_OK);
  // An object with several interfaces has more than one IUnknown base, each at its own address.
  // The cast must go through the item container interface to name the one the pattern returns.
  EXPECT_EQ(pat.get(), static_cast<IUnknown*>(static_cast<IItemContainerProvider*>(root)));
}

// A null output pointer must be refused before anything is written. QueryInterface answers with
// E_POINTER, the other calls with E_INVALIDARG.
TEST_F(AccessibilityTree, NullOutParametersAnswerInvalidArg) {
  IRawElementProviderFragment* e = Elem(ok_);
  CDuiAccessibilityProvider* p = Impl(e);
  CDuiRootProvider* root = manager()->GetRootProvider();
  EXPECT_EQ(p->get_ProviderOptions(nullptr), E_INVALIDARG);
  EXPECT_EQ(p->GetPatternProvider(uia_ids::kInvokePattern, nullptr), E_INVALIDARG);
  EXPECT_EQ(p->GetPropertyValue(uia_ids::kNameProperty, nullptr), E_INVALIDARG);
  EXPECT_EQ(p->get_HostRawElementProvider(nullptr), E_INVALIDARG);
  EXPECT_EQ(e->Navigate(kParent, nullptr), E_INVALIDARG);
  EXPECT_EQ(e->GetRuntimeId(nullptr), E_INVALIDARG);
  EXPECT_EQ(e->get_BoundingRectangle(nullptr), E_INVALIDARG);
  EXPECT_EQ(e->GetEmbeddedFragmentRoots(nullptr), E_INVALIDARG);
  EXPECT_EQ(e->get_FragmentRoot(nullptr), E_INVALIDARG);
  EXPECT_EQ(root->ElementProviderFromPoint(0, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(root->GetFocus(nullptr), E_INVALIDARG);
  EXPECT_EQ(root->FindItemByProperty(nullptr, 0, Variant(), nullptr), E_INVALIDARG);
  EXPECT_EQ(p->QueryInterface(Iid::kUnknown, nullptr), E_POINTER);
  int options = 0;
  ASSERT_EQ(p->get_ProviderOptions(&options), S_OK);
  EXPECT_EQ(options, 0x62);
  void* itf = nullptr;
  // Only the root offers the fragment root interface. An element of a control refuses it and leads
  // to the root through get_FragmentRoot instead.
  EXPECT_EQ(p->QueryInterface(Iid::kRawElementProviderFragmentRoot, &itf), E_NOINTERFACE);
  ASSERT_EQ(root->QueryInterface(Iid::kRawElementProviderFragmentRoot, &itf), S_OK);
  // The void pointer must first be cast to the very interface that was requested, since a direct
  // cast to another base could give a wrong address. The release balances the reference that
  // QueryInterface added.
  static_cast<IUnknown*>(static_cast<IRawElementProviderFragmentRoot*>(itf))->Release();
  ComPtr<IRawElementProviderFragmentRoot> fr;
  ASSERT_EQ(e->get_FragmentRoot(&fr), S_OK);
  EXPECT_EQ(fr.get(), static_cast<IRawElementProviderFragmentRoot*>(root));
}

TEST_F(AccessibilityTree, ObjectRequestAnswersOnlyTheAutomationRoot) {
  intptr_t result = 0;
  // For any other object id the manager must decline and hand nothing to the core, so that the
  // window can give its usual answer.
  EXPECT_FALSE(manager()->OnGetObject(0, -4, &result));
  EXPECT_EQ(core_record().returned, 0);
  EXPECT_TRUE(manager()->OnGetObject(0, kUiaRootObjectId, &result));
  EXPECT_EQ(core_record().returned, 1);
  EXPECT_EQ(RootProviderFor(&window_),
            static_cast<IRawElementProviderSimple*>(manager()->GetRootProvider()));
  // As the window's destruction does: the core lets the root go.
  UiaReturnRawElementProvider(&window_, 0, 0, nullptr);
  EXPECT_EQ(RootProviderFor(&window_), nullptr);
}

}  // namespace
