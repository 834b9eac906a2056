// The native layer on an X display, posting through the XTest extension.
//
// X differs from the platform the interface was shaped on in three ways that
// matter here:
//  - the server derives modifier state from the keys that are really down, so
//    the flags argument of kest_mouse / kest_key is not needed (the portable
//    layer presses modifiers as keys before it posts with their flags);
//  - clients count multiple clicks themselves from press times, so no click
//    count is attached to button events;
//  - key codes are the server's: the virtual key codes are mapped to keysyms
//    and those to the keycodes of the current keymap.
// With no display every function reports unavailable (0 / null).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "input/native/native.h"

namespace {

// Wheel events are discrete on X: one click per this many pixels, at least
// one for any non-zero amount.
constexpr int kPixelsPerWheelClick = 40;
constexpr int kTextUtf16UnitsMax = 400;
// Bounds for walking window trees that other clients may change meanwhile.
constexpr int kTreeDepthMax = 64;
constexpr int kSearchedWindowsMax = 256;

// X errors (a window that vanished between two calls, a failed image read)
// surface as failed results; the default handler would end the process.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

struct Connection {
  Display* display = nullptr;
  bool xtest = false;
};

Connection& connection() {
  static Connection c = [] {
    Connection opened;
    opened.display = XOpenDisplay(nullptr);
    if (opened.display) {
      XSetErrorHandler(ignoreXError);
      int eventBase = 0, errorBase = 0, major = 0, minor = 0;
      opened.xtest = XTestQueryExtension(opened.display, &eventBase, &errorBase, &major, &minor);
    }
    return opened;
  }();
  return c;
}

Display* injectionDisplay() {
  const Connection& c = connection();
  return c.xtest ? c.display : nullptr;
}

// Virtual key code → keysym; 0 for codes outside the key table.
KeySym keysymForVirtualKey(int32_t code) {
  static const KeySym table[128] = {
      /*   0 */ XK_a,
      XK_s,
      XK_d,
      XK_f,
      XK_h,
      XK_g,
      XK_z,
      XK_x,
      /*   8 */ XK_c,
      XK_v,
      XK_less,
      XK_b,
      XK_q,
      XK_w,
      XK_e,
      XK_r,
      /*  16 */ XK_y,
      XK_t,
      XK_1,
      XK_2,
      XK_3,
      XK_4,
      XK_6,
      XK_5,
      /*  24 */ XK_equal,
      XK_9,
      XK_7,
      XK_minus,
      XK_8,
      XK_0,
      XK_bracketright,
      XK_o,
      /*  32 */ XK_u,
      XK_bracketleft,
      XK_i,
      XK_p,
      XK_Return,
      XK_l,
      XK_j,
      XK_apostrophe,
      /*  40 */ XK_k,
      XK_semicolon,
      XK_backslash,
      XK_comma,
      XK_slash,
      XK_n,
      XK_m,
      XK_period,
      /*  48 */ XK_Tab,
      XK_space,
      XK_grave,
      XK_BackSpace,
      0,
      XK_Escape,
      XK_Super_R,
      XK_Super_L,
      /*  56 */ XK_Shift_L,
      XK_Caps_Lock,
      XK_Alt_L,
      XK_Control_L,
      XK_Shift_R,
      XK_Alt_R,
      /*  62 */ XK_Control_R,
      0,
      /*  64 */ 0,
      XK_KP_Decimal,
      0,
      XK_KP_Multiply,
      0,
      XK_KP_Add,
      0,
      XK_Num_Lock,
      /*  72 */ 0,
      0,
      0,
      XK_KP_Divide,
      XK_KP_Enter,
      0,
      XK_KP_Subtract,
      0,
      /*  80 */ 0,
      XK_KP_Equal,
      XK_KP_0,
      XK_KP_1,
      XK_KP_2,
      XK_KP_3,
      XK_KP_4,
      XK_KP_5,
      /*  88 */ XK_KP_6,
      XK_KP_7,
      0,
      XK_KP_8,
      XK_KP_9,
      0,
      0,
      0,
      /*  96 */ XK_F5,
      XK_F6,
      XK_F7,
      XK_F3,
      XK_F8,
      XK_F9,
      0,
      XK_F11,
      /* 104 */ 0,
      0,
      0,
      0,
      0,
      XK_F10,
      0,
      XK_F12,
      /* 112 */ 0,
      0,
      0,
      XK_Home,
      XK_Prior,
      XK_Delete,
      XK_F4,
      XK_End,
      /* 120 */ XK_F2,
      XK_Next,
      XK_F1,
      XK_Left,
      XK_Right,
      XK_Down,
      XK_Up,
      0,
  };
  return code >= 0 && code < 128 ? table[code] : 0;
}

// ---- Text ----

// The keysym that types one code point, or 0 for characters that cannot be
// typed (other control characters).
KeySym keysymForCodePoint(char32_t cp) {
  if (cp == '\t') return XK_Tab;
  if (cp == '\n' || cp == '\r') return XK_Return;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  if (cp < 0x100) return 0;
  return 0x01000000 | cp;  // the Unicode keysym range
}

// The current keymap, read once per text so that keys borrowed earlier are
// seen.
struct Keymap {
  int minKeycode = 0;
  int perKeycode = 0;
  int count = 0;
  KeySym* syms = nullptr;

  explicit Keymap(Display* d) {
    int maxKeycode = 0;
    XDisplayKeycodes(d, &minKeycode, &maxKeycode);
    count = maxKeycode - minKeycode + 1;
    syms = XGetKeyboardMapping(d, static_cast<KeyCode>(minKeycode), count, &perKeycode);
    if (!syms) count = 0;
  }
  ~Keymap() {
    if (syms) XFree(syms);
  }
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  KeySym at(int keycode, int level) const {
    if (level >= perKeycode) return NoSymbol;
    return syms[(keycode - minKeycode) * perKeycode + level];
  }
  bool unused(int keycode) const {
    for (int level = 0; level < perKeycode; ++level) {
      if (at(keycode, level) != NoSymbol) return false;
    }
    return true;
  }
};

// Keycodes without symbols that were given a character the keymap lacked.
// They keep it, so repeating the character needs no new change, and are
// handed back when the process ends.
struct BorrowedKey {
  KeyCode keycode;
  KeySym keysym;
};
std::vector<BorrowedKey> borrowedKeys;
std::size_t nextReuse = 0;

void returnBorrowedKeys() {
  Display* d = injectionDisplay();
  if (!d) return;
  for (const BorrowedKey& b : borrowedKeys) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, b.keycode, 2, none, 1);
  }
  XSync(d, False);
  borrowedKeys.clear();
}

// A keycode that types `keysym` at level 0, borrowing an unused one; 0 when
// the keymap has no room.
KeyCode borrowKeycode(Display* d, const Keymap& keymap, KeySym keysym) {
  for (const BorrowedKey& b : borrowedKeys) {
    if (b.keysym == keysym) return b.keycode;
  }
  std::size_t slot = borrowedKeys.size();
  if (borrowedKeys.empty()) std::atexit(returnBorrowedKeys);
  KeyCode keycode = 0;
  for (int k = keymap.minKeycode + keymap.count - 1; k >= keymap.minKeycode && keycode == 0; --k) {
    bool taken = false;
    for (const BorrowedKey& b : borrowedKeys) taken = taken || b.keycode == k;
    if (!taken && keymap.unused(k)) keycode = static_cast<KeyCode>(k);
  }
  if (keycode == 0) {
    if (borrowedKeys.empty()) return 0;
    slot = nextReuse++ % borrowedKeys.size();  // the oldest borrowed key changes character
    keycode = borrowedKeys[slot].keycode;
  }
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(d, keycode, 2, syms, 1);
  XSync(d, False);
  if (slot == borrowedKeys.size()) {
    borrowedKeys.push_back({keycode, keysym});
  } else {
    borrowedKeys[slot].keysym = keysym;
  }
  return keycode;
}

void tapKey(Display* d, KeyCode keycode) {
  XTestFakeKeyEvent(d, keycode, True, CurrentTime);
  XTestFakeKeyEvent(d, keycode, False, CurrentTime);
}

void typeKeysym(Display* d, const Keymap& keymap, KeySym keysym) {
  for (int k = keymap.minKeycode; k < keymap.minKeycode + keymap.count; ++k) {
    const auto keycode = static_cast<KeyCode>(k);
    if (keymap.at(k, 0) == keysym) {
      tapKey(d, keycode);
      return;
    }
    if (keymap.at(k, 1) == keysym) {
      const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
      if (shift == 0) break;
      XTestFakeKeyEvent(d, shift, True, CurrentTime);
      tapKey(d, keycode);
      XTestFakeKeyEvent(d, shift, False, CurrentTime);
      return;
    }
  }
  if (const KeyCode borrowed = borrowKeycode(d, keymap, keysym)) tapKey(d, borrowed);
}

std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) out.push_back(kv::utf8::next(text, &i));
  return out;
}

// ---- Windows and application identifiers ----

Window rootWindow(Display* d) { return DefaultRootWindow(d); }

bool pointerPosition(Display* d, int* x, int* y) {
  Window root = 0, child = 0;
  int winX = 0, winY = 0;
  unsigned int mask = 0;
  return XQueryPointer(d, rootWindow(d), &root, &child, x, y, &winX, &winY, &mask) == True;
}

// The child of the root window that contains `w`, or None.
Window topLevelOf(Display* d, Window w) {
  const Window root = rootWindow(d);
  for (int depth = 0; depth < kTreeDepthMax && w != None && w != root; ++depth) {
    Window treeRoot = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &treeRoot, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return None;
}

// The topmost mapped child of the root window at a point, or None.
Window topLevelAt(Display* d, int x, int y) {
  Window child = None;
  int dx = 0, dy = 0;
  const Window root = rootWindow(d);
  if (!XTranslateCoordinates(d, root, root, x, y, &dx, &dy, &child)) return None;
  return child;
}

// _GTK_APPLICATION_ID when set, else the class of WM_CLASS; empty if neither.
std::string windowAppId(Display* d, Window w) {
  const Atom appIdAtom = XInternAtom(d, "_GTK_APPLICATION_ID", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::string id;
  if (XGetWindowProperty(d, w, appIdAtom, 0, 1024, False, AnyPropertyType, &type, &format, &items, &remaining, &data) ==
          Success &&
      data) {
    if (format == 8) id.assign(reinterpret_cast<const char*>(data), items);
    XFree(data);
  }
  if (!id.empty()) return id;
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) id = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return id;
}

// The identifier of a top-level window: its own, or that of the first
// descendant that has one (a window manager's frame holds the client
// window inside it).
std::string applicationOf(Display* d, Window top) {
  std::vector<Window> queue{top};
  for (std::size_t i = 0; i < queue.size() && i < static_cast<std::size_t>(kSearchedWindowsMax); ++i) {
    std::string id = windowAppId(d, queue[i]);
    if (!id.empty()) return id;
    Window treeRoot = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, queue[i], &treeRoot, &parent, &children, &count) && children) {
      queue.insert(queue.end(), children, children + count);
      XFree(children);
    }
  }
  return {};
}

char* copyOrNull(const std::string& s) { return s.empty() ? nullptr : strdup(s.c_str()); }

// X coordinates are 16-bit on the wire.
int toPixel(double v) {
  if (!(v > -32768)) return -32768;
  if (!(v < 32767)) return 32767;
  return static_cast<int>(std::lround(v));
}

}  // namespace

extern "C" {

int32_t kest_mouse(int32_t kind, double x, double y, int32_t button, int32_t /*drag*/, uint64_t /*flags*/) {
  Display* d = injectionDisplay();
  if (!d) return 0;
  if (!std::isnan(x) && !std::isnan(y)) {
    XTestFakeMotionEvent(d, -1, toPixel(x), toPixel(y), CurrentTime);
  }
  if (kind == 1 || kind == 2) {
    const unsigned int xButton = button == 2 ? 3 : button == 1 ? 2 : 1;
    XTestFakeButtonEvent(d, xButton, kind == 1 ? True : False, CurrentTime);
  }
  XSync(d, False);
  return 1;
}

int32_t kest_key(int32_t code, int32_t down, uint64_t /*flags*/) {
  Display* d = injectionDisplay();
  if (!d) return 0;
  const KeySym keysym = keysymForVirtualKey(code);
  const KeyCode keycode = keysym ? XKeysymToKeycode(d, keysym) : 0;
  if (keycode == 0) return 0;
  XTestFakeKeyEvent(d, keycode, down != 0 ? True : False, CurrentTime);
  XSync(d, False);
  return 1;
}

void kest_scroll(int32_t value) {
  Display* d = injectionDisplay();
  if (!d || value == 0) return;
  const unsigned int xButton = value > 0 ? 4 : 5;  // 4 scrolls up, 5 down
  const long magnitude = std::labs(static_cast<long>(value));
  const long clicks = (magnitude + kPixelsPerWheelClick - 1) / kPixelsPerWheelClick;
  for (long i = 0; i < clicks; ++i) {
    XTestFakeButtonEvent(d, xButton, True, CurrentTime);
    XTestFakeButtonEvent(d, xButton, False, CurrentTime);
  }
  XSync(d, False);
}

void kest_text(const char* utf8) {
  Display* d = injectionDisplay();
  if (!d || !utf8) return;
  const std::vector<char32_t> text = codePoints(utf8);
  int units = 0;
  for (char32_t cp : text) units += cp > 0xFFFF ? 2 : 1;
  if (units > kTextUtf16UnitsMax) return;
  const Keymap keymap(d);
  if (keymap.count == 0) return;
  for (char32_t cp : text) {
    if (const KeySym keysym = keysymForCodePoint(cp)) typeKeysym(d, keymap, keysym);
  }
  XSync(d, False);
}

char* kest_foreground(void) {
  Display* d = connection().display;
  if (!d) return nullptr;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  Window top = None;
  if (focus == PointerRoot) {
    int x = 0, y = 0;
    if (pointerPosition(d, &x, &y)) top = topLevelAt(d, x, y);
  } else if (focus != None) {
    top = topLevelOf(d, focus);
  }
  return top == None ? nullptr : copyOrNull(applicationOf(d, top));
}

char* kest_target(double x, double y) {
  Display* d = connection().display;
  if (!d) return nullptr;
  int px = 0, py = 0;
  if (std::isnan(x) || std::isnan(y)) {
    if (!pointerPosition(d, &px, &py)) return nullptr;
  } else {
    px = toPixel(x);
    py = toPixel(y);
  }
  const Window top = topLevelAt(d, px, py);
  return top == None ? nullptr : copyOrNull(applicationOf(d, top));
}

int32_t kest_input_available(void) { return injectionDisplay() ? 1 : 0; }

int32_t kest_screen_preflight(void) { return connection().display ? 1 : 0; }

int32_t kest_screen_capture_kit(void) {
  Display* d = connection().display;
  if (!d) return -2;
  XImage* image = XGetImage(d, rootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (!image) return -2;
  XDestroyImage(image);
  return 1;
}

int32_t kest_request_screen_access(void) {
  // X has no access to ask for: an open display may be read.
  const bool granted = connection().display != nullptr;
  const int32_t status = kest_screen_capture_kit();
  if (granted && status < 0) return status;
  return granted && status == 1 ? 1 : 0;
}

}  // extern "C"
