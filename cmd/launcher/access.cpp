/*
 * Lets screen readers examine and operate a window whose controls are painted rather than being
 * child windows, and gives its buttons tooltips. WM_GETOBJECT hands out one shared COM object,
 * whose methods answer from a fresh snapshot of the launcher's state. Child ids are computed from
 * that state, so an id after the activity line can mean something else once a download or the feed
 * changes. announceStateChanges compares the current texts with those last recorded and raises
 * events, after which readers ask again. The object pointer, the recorded texts and the tooltips
 * last until releaseMainAccessible resets them for a later window.
 */
#include "cmd/launcher/access.h"

#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "cmd/launcher/mainwindow.h"
#include "platform/syslib.h"
#include "base/text.h"
#include "lang/lang.h"
#include "ui/buttons.h"
#include "ui/display.h"
#include "ui/paint.h"
#include "ui/skin.h"

namespace vdl {
namespace {

// Spelt out here so that nothing links the uuid library for three values.
constexpr IID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIAccessible = {0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// oleacc and oleaut32 are bound when a reader first asks: start-up never loads them.
SystemProc<decltype(SysAllocString)> procSysAllocString{L"oleaut32.dll", "SysAllocString"};
using LresultFromObjectFn = LRESULT WINAPI(REFIID, WPARAM, LPUNKNOWN);

// The text of a percentage as readers say it.
std::wstring percentText(const PaintSnapshot& s) {
    // Rounds down, so 99.9 is read as 99% and never as a finished 100%.
    return std::to_wstring(int(std::floor(100 * progressPercent(s.downloadDone, s.downloadTotal)))) + L"%";
}

// What readers are told, kept to tell them what changed.
struct Spoken {
    std::string headline, detail, action, caption;
    std::vector<std::string> feedTexts;  // the message and the news titles shown
    bool progressShown = false;
    std::wstring progress;
    // False until a first state is recorded; announceStateChanges then has nothing to compare with
    // and stays silent.
    bool valid = false;
} spoken;

// Gathers the texts with the same helpers and conditions as the accessible object, so an event is
// raised when an answer would differ. A paused job counts as progress shown, just as in
// tailChildren.
Spoken spokenNow(const PaintSnapshot& s) {
    Spoken v;
    const ShownStatus status = shownStatus(s.statusHeadline, s.statusDetail, s.statusColor, s.feed);
    v.headline = status.headline;
    v.detail = status.detail;
    v.feedTexts.push_back(s.feed.message);
    for (const FeedLink& n : s.feed.news) v.feedTexts.push_back(n.title);
    v.action = s.actionText;
    v.caption = playCaption(s.clientBusy, s.clientOperation, s.clientPresent, !s.clientPaused.empty());
    v.progressShown = s.clientBusy || !s.clientPaused.empty();
    v.progress = percentText(s);
    v.valid = true;
    return v;
}

// A rectangle of the skin on the screen.
RECT screenRect(HWND hwnd, const Rect& skin) {
    // toWindow gives pixels within the client area; adding the client area's screen origin makes
    // them screen pixels, as accessibility calls expect.
    Rect w = toWindow(skin);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    return RECT{origin.x + w.X, origin.y + w.Y, origin.x + w.X + w.W, origin.y + w.Y + w.H};
}

constexpr Rect kStatusRect{322, 741, 245, 79};
constexpr Rect kActivityRect{954, 628, 330, 34};
constexpr Rect kProgressRect{832, 467, 510, 14};
// Overlaps the progress bar's rectangle (416 + 78 reaches 494, past 467). That is harmless to hit
// testing because tailChildren lists either the message or the progress, never both.
constexpr Rect kMessageRect{836, 416, 505, 78};

// The children after the status and the activity line, in order: the download's
// progress while a client job runs (else the feed's message, while it shows),
// then each news link of the feed.
enum class TailKind { Progress, Message, News };
struct TailChild {
    // Index into the feed's news; meaningful only for TailKind::News.
    TailKind kind;
    int news = 0;
};
// The single source of child order: counting, lookup, names and focus go through it, so their ids
// agree for one snapshot. With a job running and two news items it gives Progress, News 0, News 1,
// which are ids 15, 16 and 17. When idle with no message, the same links are 15 and 16.
std::vector<TailChild> tailChildren(const PaintSnapshot& s) {
    std::vector<TailChild> tail;
    if (s.clientBusy || !s.clientPaused.empty())
        tail.push_back({TailKind::Progress});
    else if (!s.feed.message.empty())
        tail.push_back({TailKind::Message});
    // Links beyond the available slots are left out, as they have no place in the window.
    const int links = std::min(int(s.feed.news.size()), kNewsLinkSlots);
    for (int i = 0; i < links; ++i) tail.push_back({TailKind::News, i});
    return tail;
}

// The child that stands for a control (a button or a news link), or 0.
LONG childOfControl(int control, const PaintSnapshot& s) {
    // Button ids start at 0 but child ids at 1, because child 0 is the window itself. A news link
    // has no fixed id and must be searched for: after a progress bar, the second link is at index
    // 2, so 14 + 1 + 2 = 17.
    if (control >= 0 && control < kButtonCount) return 1 + control;
    const std::vector<TailChild> tail = tailChildren(s);
    for (size_t i = 0; i < tail.size(); ++i)
        if (tail[i].kind == TailKind::News && kFirstNewsLink + tail[i].news == control)
            return kChildActivity + 1 + LONG(i);
    return 0;
}

// One COM object for the window and its simple children. It stores no texts or child list, so a
// reader that keeps it for long still gets current answers. It deletes itself with the last
// reference, hence it must be created with new.
struct MainAccessible final : IAccessible {
    // Starts at 1 for the creator, whose reference is kept in `object`.
    std::atomic<ULONG> refs{1};
    HWND hwnd;
    explicit MainAccessible(HWND h) : hwnd(h) {}

    // The child a VARIANT names: 0 for the window itself, -1 when none.
    LONG childOf(const VARIANT& v) const {
        if (v.vt != VT_I4) return -1;
        LONG id = v.lVal;
        // The upper limit moves with the state, so an id that was valid while a download ran can
        // be refused later.
        return id >= 0 && id <= childCount() ? id : -1;
    }
    LONG childCount() const { return kChildActivity + LONG(tailChildren(takeSnapshot()).size()); }
    static bool isButton(LONG id) { return id >= 1 && id <= kButtonCount; }
    static std::optional<TailChild> tailAt(LONG id, const PaintSnapshot& s) {
        const std::vector<TailChild> tail = tailChildren(s);
        // The bounds are tested against the caller's snapshot, since the state may have changed
        // after childOf accepted the id. The first test must come first: for a smaller id the
        // subtraction would be negative and wrap to a huge size_t.
        if (id <= kChildActivity || size_t(id - kChildActivity - 1) >= tail.size()) return std::nullopt;
        return tail[size_t(id - kChildActivity - 1)];
    }
    // The control a child stands for: a button or a news link; kNoButton for the rest.
    static int controlOf(LONG id, const PaintSnapshot& s) {
        if (isButton(id)) return int(id - 1);
        auto t = tailAt(id, s);
        return t && t->kind == TailKind::News ? kFirstNewsLink + t->news : kNoButton;
    }
    static bool isControl(LONG id) { return controlOf(id, takeSnapshot()) != kNoButton; }

    // Returns a newly allocated BSTR that the caller frees. A failed allocation leaves null in
    // `out` and is reported as E_OUTOFMEMORY.
    static HRESULT text(const std::wstring& s, BSTR* out) {
        *out = procSysAllocString(s.c_str());
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT text(const std::string& s, BSTR* out) { return text(toWide(s), out); }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        // One pointer serves all three, because IAccessible derives from IDispatch, and that from
        // IUnknown.
        if (IsEqualIID(riid, kIUnknown) || IsEqualIID(riid, kIDispatch) || IsEqualIID(riid, kIAccessible)) {
            *out = static_cast<IAccessible*>(this);
            // The caller receives a reference of its own and must release it.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is copied first, because `refs` no longer exists after the delete.
        ULONG n = --refs;
        if (n == 0) delete this;
        return n;
    }

    // IDispatch: readers call IAccessible directly.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        // Zero announces that there is no type information, which matches the E_NOTIMPL of the
        // methods below.
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IAccessible
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
        if (!parent) return E_POINTER;
        *parent = nullptr;
        // The window's own frame object, where Windows provides one.
        auto [fn, err] = bindSystemProc(L"oleacc.dll", "AccessibleObjectFromWindow");
        if (err) return S_FALSE;
        auto from = reinterpret_cast<decltype(&AccessibleObjectFromWindow)>(fn);
        void* p = nullptr;
        // The call was asked for IDispatch, so the cast is exact; the reference it returned passes
        // to the caller.
        if (SUCCEEDED(from(hwnd, DWORD(OBJID_WINDOW), kIDispatch, &p)) && p) {
            *parent = static_cast<IDispatch*>(p);
            return S_OK;
        }
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = childCount();
        return S_OK;
    }
    // S_FALSE with a null object tells the reader to keep calling this object with the child's id.
    // The window itself (0) is not its own child and is refused.
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // The children are simple elements of this object, not objects of their own.
        return childOf(child) > 0 ? S_FALSE : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        LONG id = childOf(child);
        if (id < 0) return E_INVALIDARG;
        // One snapshot serves the whole answer, so the kind of child and its text come from the
        // same moment.
        PaintSnapshot s = takeSnapshot();
        if (id == CHILDID_SELF) return text(tr("main.title"), out);
        // Comes before the general button test because Play's name follows the client's state,
        // while the other buttons have fixed names.
        if (id == 1 + kButtonPlay)
            return text(spokenCaption(s.clientBusy, s.clientOperation, s.clientPresent, !s.clientPaused.empty()), out);
        if (isButton(id)) return text(buttonName(id - 1), out);
        if (id == kChildStatus) return text(shownStatus(s.statusHeadline, s.statusDetail, s.statusColor, s.feed).headline, out);
        if (id == kChildActivity) return text(s.actionText, out);
        auto t = tailAt(id, s);
        if (t && t->kind == TailKind::Message) return text(s.feed.message, out);
        if (t && t->kind == TailKind::News) return text(s.feed.news[size_t(t->news)].title, out);
        // What remains is the progress bar, named after the operation it measures.
        return text(downloadHeading(s.clientOperation), out);
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        LONG id = childOf(child);
        if (id < 0) return E_INVALIDARG;
        PaintSnapshot s = takeSnapshot();
        auto t = tailAt(id, s);
        if (t && t->kind == TailKind::News) return text(s.feed.news[size_t(t->news)].url, out);  // a link's value
        // Only links and the progress bar have a value; for the other children the member does not
        // exist.
        if (!t || t->kind != TailKind::Progress) return DISP_E_MEMBERNOTFOUND;
        return text(percentText(s), out);
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        LONG id = childOf(child);
        if (id < 0) return E_INVALIDARG;
        if (isButton(id)) return text(buttonTooltip(id - 1), out);
        PaintSnapshot s = takeSnapshot();
        if (id == kChildStatus) return text(shownStatus(s.statusHeadline, s.statusDetail, s.statusColor, s.feed).detail, out);
        // A news item without a date has no description and falls through to S_FALSE with a null
        // text.
        if (auto t = tailAt(id, s); t && t->kind == TailKind::News && !s.feed.news[size_t(t->news)].date.empty())
            return text(s.feed.news[size_t(t->news)].date, out);
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
        if (!role) return E_POINTER;
        LONG id = childOf(child);
        if (id < 0) return E_INVALIDARG;
        role->vt = VT_I4;
        // Buttons and fixed children get no tail entry here, so the tests on `t` below cannot
        // match them. The feed's message, the status and the activity line end as static text.
        auto t = tailAt(id, takeSnapshot());
        role->lVal = id == CHILDID_SELF                        ? ROLE_SYSTEM_CLIENT
                     : isButton(id)                            ? ROLE_SYSTEM_PUSHBUTTON
                     : t && t->kind == TailKind::Progress      ? ROLE_SYSTEM_PROGRESSBAR
                     : t && t->kind == TailKind::News          ? ROLE_SYSTEM_LINK
                                                               : ROLE_SYSTEM_STATICTEXT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
        if (!state) return E_POINTER;
        LONG id = childOf(child);
        if (id < 0) return E_INVALIDARG;
        LONG st = 0;
        bool enabled = IsWindowEnabled(hwnd) != FALSE;
        // Windows knows only whether the whole window has the keyboard; mainFocus says which
        // painted control has it inside. A control is focused only when both agree.
        bool focused = GetFocus() == hwnd;
        if (id == CHILDID_SELF) {
            st = STATE_SYSTEM_FOCUSABLE | (focused ? STATE_SYSTEM_FOCUSED : 0);
        } else if (int control = controlOf(id, takeSnapshot()); control != kNoButton) {
            st = STATE_SYSTEM_FOCUSABLE;
            if (isNewsLink(control)) st |= STATE_SYSTEM_LINKED;
            if (focused && mainFocus() == control) st |= STATE_SYSTEM_FOCUSED;
            if (!enabled) st |= STATE_SYSTEM_UNAVAILABLE;
        } else {
            st = STATE_SYSTEM_READONLY;
        }
        // Applies to the window and its plain texts too, so that everything reads as unavailable
        // while the window is disabled.
        if (!enabled) st |= STATE_SYSTEM_UNAVAILABLE;
        state->vt = VT_I4;
        state->lVal = st;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT, BSTR* out) override {
        if (out) *out = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT, LONG* topic) override {
        if (file) *file = nullptr;
        if (topic) *topic = 0;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT, BSTR* out) override {
        if (out) *out = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* out) override {
        if (!out) return E_POINTER;
        // While another window has the keyboard, no child may claim the focus, whatever mainFocus
        // still remembers.
        if (GetFocus() != hwnd) {
            out->vt = VT_EMPTY;
            return S_FALSE;
        }
        out->vt = VT_I4;
        out->lVal = childOfControl(mainFocus(), takeSnapshot());
        // The remembered control may have no child now, for instance a news link that has left the
        // feed; Play stands in for it.
        if (out->lVal == 0) out->lVal = 1 + kButtonPlay;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* out) override {
        if (!out) return E_POINTER;
        out->vt = VT_EMPTY;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        LONG id = childOf(child);
        if (id < 0) return E_INVALIDARG;
        if (isButton(id)) return text(tr("access.press"), out);
        // A link jumps, and texts and the progress bar have no action, which S_FALSE with a null
        // text expresses.
        return isControl(id) ? text(tr("access.jump"), out) : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE accSelect(LONG flags, VARIANT child) override {
        LONG id = childOf(child);
        if (id < 0) return E_INVALIDARG;
        const int control = controlOf(id, takeSnapshot());
        // Taking the focus is the only selection supported, and only for something the keyboard
        // can reach; other flags alone are refused.
        if (!(flags & SELFLAG_TAKEFOCUS) || control == kNoButton) return DISP_E_MEMBERNOTFOUND;
        // The window takes the keyboard before its inner focus moves, as announceFocus reports
        // nothing while the window lacks it.
        SetFocus(hwnd);
        setMainFocus(hwnd, control);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accLocation(LONG* left, LONG* top, LONG* width, LONG* height, VARIANT child) override {
        if (!left || !top || !width || !height) return E_POINTER;
        LONG id = childOf(child);
        if (id < 0) return E_INVALIDARG;
        // The window answers with its full rectangle, while children are scaled from the skin. A
        // link's place depends on how many links are shown, so newsLinkCount goes into its layout.
        // The `t` of the last condition is still in scope in the final branch, which tells the
        // message from the progress bar.
        RECT r{};
        if (id == CHILDID_SELF)
            GetWindowRect(hwnd, &r);
        else if (isButton(id) || id == kChildStatus || id == kChildActivity)
            r = screenRect(hwnd, isButton(id)            ? kButtons[id - 1].rect
                                 : id == kChildStatus   ? kStatusRect
                                                        : kActivityRect);
        else if (auto t = tailAt(id, takeSnapshot()); t && t->kind == TailKind::News)
            r = screenRect(hwnd, newsLinkRect(t->news, newsLinkCount));
        else
            r = screenRect(hwnd, t && t->kind == TailKind::Message ? kMessageRect : kProgressRect);
        *left = r.left;
        *top = r.top;
        *width = r.right - r.left;
        *height = r.bottom - r.top;
        return S_OK;
    }
    // Children form one line from 1 to `count`, whatever their place on screen. With 16 children,
    // next from 15 gives 16, while next from 16 and previous from 1 give S_FALSE. Directions such
    // as up or left are answered the same way.
    HRESULT STDMETHODCALLTYPE accNavigate(LONG dir, VARIANT start, VARIANT* out) override {
        if (!out) return E_POINTER;
        out->vt = VT_EMPTY;
        // 0 marks that no move was found; it is free for this because no direction here leads to
        // the window itself.
        LONG id = childOf(start), count = childCount(), next = 0;
        if (id < 0) return E_INVALIDARG;
        if (dir == NAVDIR_FIRSTCHILD && id == CHILDID_SELF) next = 1;
        else if (dir == NAVDIR_LASTCHILD && id == CHILDID_SELF) next = count;
        else if (dir == NAVDIR_NEXT && id > 0 && id < count) next = id + 1;
        else if (dir == NAVDIR_PREVIOUS && id > 1) next = id - 1;
        if (next == 0) return S_FALSE;
        out->vt = VT_I4;
        out->lVal = next;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accHitTest(LONG x, LONG y, VARIANT* out) override {
        if (!out) return E_POINTER;
        out->vt = VT_EMPTY;
        RECT window{};
        GetWindowRect(hwnd, &window);
        POINT p{x, y};
        if (!PtInRect(&window, p)) return S_FALSE;
        out->vt = VT_I4;
        // The window is the answer for points on it that no child covers.
        out->lVal = CHILDID_SELF;
        // Uses accLocation, so a hit agrees with the rectangle readers are told. The lowest id
        // wins if rectangles overlap, and right and bottom edges are outside: a child at 10 with
        // width 5 covers 10 to 14.
        for (LONG id = 1; id <= childCount(); ++id) {
            VARIANT v;
            v.vt = VT_I4;
            v.lVal = id;
            LONG l = 0, t = 0, w = 0, h = 0;
            accLocation(&l, &t, &w, &h, v);
            if (x >= l && x < l + w && y >= t && y < t + h) {
                out->lVal = id;
                break;
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
        LONG id = childOf(child);
        if (id < 0) return E_INVALIDARG;
        const int control = controlOf(id, takeSnapshot());
        // Plain texts and the progress bar cannot be pressed.
        if (control == kNoButton) return DISP_E_MEMBERNOTFOUND;
        if (!IsWindowEnabled(hwnd)) return E_FAIL;  // a box or Settings is open: a click would do nothing
        // The number sent is the control's, not the child id: child 1 posts 0, and a link posts
        // kFirstNewsLink plus its index.
        PostMessageW(hwnd, kPressButtonMessage, WPARAM(control), 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }
};

MainAccessible* object = nullptr;  // the window's reference; UI thread only

HWND tooltips = nullptr;
// Set before the first attempt, so a failure is not repeated each time ensureTooltips is called.
bool tooltipsTried = false;

}  // namespace

IAccessible* mainAccessible(HWND hwnd) {
    // Later calls return this same object, whatever `hwnd` they pass, until releaseMainAccessible
    // clears it. After the first call the count is 2: one reference for `object`, one for the
    // caller.
    if (!object) object = new MainAccessible(hwnd);
    object->AddRef();
    return object;
}

LRESULT answerGetObject(HWND hwnd, WPARAM wParam, LPARAM lParam) {
    // Object ids are negative LONGs, and a 64-bit lParam may carry one without its sign extended;
    // the cast to 32 bits makes the comparison hold in both cases.
    if (static_cast<LONG>(lParam) != OBJID_CLIENT) return DefWindowProcW(hwnd, WM_GETOBJECT, wParam, lParam);
    auto [fn, err] = bindSystemProc(L"oleacc.dll", "LresultFromObject");
    if (err) return DefWindowProcW(hwnd, WM_GETOBJECT, wParam, lParam);
    // The object is handed over through COM: the UI thread joins a single-threaded
    // apartment once and stays in it (as the taskbar button does).
    static const bool apartment = [] {
        auto [init, ierr] = bindSystemProc(L"ole32.dll", "CoInitializeEx");
        if (!ierr) reinterpret_cast<decltype(&CoInitializeEx)>(init)(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        return true;
    }();
    (void)apartment;
    IAccessible* acc = mainAccessible(hwnd);
    // LresultFromObject takes a reference of its own for the caller.
    LRESULT r = reinterpret_cast<LresultFromObjectFn*>(fn)(kIAccessible, wParam, acc);
    // Gives back the reference from mainAccessible; without this each request would leave one more
    // and the object would never be deleted.
    acc->Release();
    return r;
}

// A reader may still hold references, so the object can outlive the window; only the launcher's
// own is dropped here. Clearing `spoken` makes the next window record its state silently instead
// of announcing differences from the old one.
void releaseMainAccessible() {
    if (object) object->Release();
    object = nullptr;
    spoken = Spoken{};
    tooltips = nullptr;  // went with the window that owned it
    tooltipsTried = false;
}

void announceStateChanges(HWND hwnd) {
    Spoken now = spokenNow(takeSnapshot());
    // The first call only records the state, as readers learn the initial texts by asking.
    if (!spoken.valid) {
        spoken = now;
        return;
    }
    // Events carry just the child id; the reader fetches the new text through the accessible
    // object.
    auto notify = [&](DWORD event, LONG child) { NotifyWinEvent(event, hwnd, OBJID_CLIENT, child); };
    if (now.headline != spoken.headline || now.detail != spoken.detail) notify(EVENT_OBJECT_NAMECHANGE, kChildStatus);
    if (now.action != spoken.action) notify(EVENT_OBJECT_NAMECHANGE, kChildActivity);
    if (now.caption != spoken.caption) notify(EVENT_OBJECT_NAMECHANGE, 1 + kButtonPlay);
    // Showing or hiding the bar also shifts what follows: without a feed message, the first news
    // link moves from 16 to 15 when the bar goes. The reorder event makes readers fetch the
    // children anew. The percentage is not announced separately in this case.
    if (now.progressShown != spoken.progressShown) {
        notify(now.progressShown ? EVENT_OBJECT_SHOW : EVENT_OBJECT_HIDE, kChildProgress);
        notify(EVENT_OBJECT_REORDER, CHILDID_SELF);
    } else if (now.progressShown && now.progress != spoken.progress) {
        // Compared as whole percentages, so progress within one percent raises no event.
        notify(EVENT_OBJECT_VALUECHANGE, kChildProgress);
    }
    // A new message or title can change both the number of children and their names, so the whole
    // list is declared changed.
    if (now.feedTexts != spoken.feedTexts) notify(EVENT_OBJECT_REORDER, CHILDID_SELF);
    spoken = now;
}

void announceFocus(HWND hwnd, int button) {
    // A control without a child gives 0, which would name the window itself, so nothing is sent.
    if (LONG child = childOfControl(button, takeSnapshot()); child != 0 && GetFocus() == hwnd)
        NotifyWinEvent(EVENT_OBJECT_FOCUS, hwnd, OBJID_CLIENT, child);
}

HWND mainTooltips() { return tooltips; }

namespace {
std::wstring tooltipTexts[kButtonCount];  // the tooltips keep pointers to these
}  // namespace

void ensureTooltips(HWND hwnd) {
    if (tooltipsTried) return;
    tooltipsTried = true;
    // comctl32 is loaded now, not at start-up; the manifest makes it version 6.
    auto [init, err] = bindSystemProc(L"comctl32.dll", "InitCommonControlsEx");
    if (err) return;
    // This set of classes includes the tooltip class, which must be registered before the window
    // below can be created.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    reinterpret_cast<decltype(&InitCommonControlsEx)>(init)(&icc);
    // The main window owns the tooltip window, so Windows destroys both together. TTS_ALWAYSTIP
    // shows tips while the launcher is inactive, and TTS_NOPREFIX keeps an "&" in a text as it is.
    tooltips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd, nullptr, nullptr,
                               nullptr);
    if (!tooltips) return;
    for (int i = 0; i < kButtonCount; ++i) {
        tooltipTexts[i] = toWide(buttonTooltip(i));
        TTTOOLINFOW ti{};
        ti.cbSize = TTTOOLINFOW_V2_SIZE;
        // The tooltip control watches the main window's mouse messages itself, so nobody has to
        // relay them.
        ti.uFlags = TTF_SUBCLASS;
        ti.hwnd = hwnd;
        // Window and uId together identify a tool; the two functions below must use the same i + 1
        // to reach it.
        ti.uId = UINT_PTR(i + 1);
        ti.lpszText = tooltipTexts[i].data();
        SendMessageW(tooltips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
    // The tools were added with empty rectangles, so no tip could appear before this call.
    placeTooltips(hwnd);
}

void retranslateTooltips(HWND hwnd) {
    if (!tooltips) return;
    for (int i = 0; i < kButtonCount; ++i) {
        tooltipTexts[i] = toWide(buttonTooltip(i));
        TTTOOLINFOW ti{};
        ti.cbSize = TTTOOLINFOW_V2_SIZE;
        ti.hwnd = hwnd;
        ti.uId = UINT_PTR(i + 1);
        // The assignment above may have moved the string's buffer, so the control is given the
        // pointer again.
        ti.lpszText = tooltipTexts[i].data();
        SendMessageW(tooltips, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    }
}

void placeTooltips(HWND hwnd) {
    if (!tooltips) return;
    // Limits the width to 480 skin units at the current scale; setting a limit is also what lets a
    // long tip wrap onto several lines.
    SendMessageW(tooltips, TTM_SETMAXTIPWIDTH, 0, scaleToWindow(480));
    for (int i = 0; i < kButtonCount; ++i) {
        Rect w = toWindow(kButtons[i].rect);
        TTTOOLINFOW ti{};
        ti.cbSize = TTTOOLINFOW_V2_SIZE;
        ti.hwnd = hwnd;
        ti.uId = UINT_PTR(i + 1);
        // Client coordinates of the main window, unlike screenRect's: right and bottom are
        // computed as position plus size.
        ti.rect = RECT{w.X, w.Y, w.X + w.W, w.Y + w.H};
        SendMessageW(tooltips, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&ti));
    }
}

}  // namespace vdl
