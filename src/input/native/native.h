#pragma once

// The window-system side of kestrovane-input: plain C functions that take and
// return only numbers and NUL-terminated UTF-8 text. They post what they are
// told and decide nothing (beyond counting clicks inside kest_mouse); every
// decision lives in the portable layer. Which implementation answers is
// chosen when the program is linked: the macOS frameworks, X11 with XTest,
// or the recording double of the unit tests.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// kind: 0 move, 1 press, 2 release. x, y: global position; NaN in either
// means the current pointer position. button: 0 left, 1 middle, 2 right.
// drag: 0 none, 1 left button held, 2 right button held (and not the left).
// flags: modifier mask (0x20000 shift, 0x40000 control, 0x80000 alternate,
// 0x100000 command). Returns 1 when the event was posted, 0 when not.
int32_t kest_mouse(int32_t kind, double x, double y, int32_t button, int32_t drag, uint64_t flags);

// code: macOS virtual key code; down: non-zero for a press. Returns 1 when
// posted, 0 when not.
int32_t kest_key(int32_t code, int32_t down, uint64_t flags);

// One wheel event; positive values scroll up (content moves down).
void kest_scroll(int32_t value);

// Types the text wherever keyboard focus is, as consecutive key presses of
// at most 20 UTF-16 units each. Text longer than 400 UTF-16 units is dropped.
void kest_text(const char* utf8);

// Application identifier of the frontmost application or of the one owning
// what is at (x, y) (NaN: the current pointer position), as a malloc'ed copy
// the caller frees; null when there is none.
char* kest_foreground(void);
char* kest_target(double x, double y);

// 1 when the process may post input, else 0.
int32_t kest_input_available(void);

// 1 when a screen capture is allowed by the quick check, else 0.
int32_t kest_screen_preflight(void);

// Screen content query, bounded to 3 seconds:
//   1 granted, 0 denied, -1 timeout, -2 query error, -3 no displays.
int32_t kest_screen_capture_kit(void);

// Asks for screen-recording access; callers ignore the result.
int32_t kest_request_screen_access(void);

#ifdef __cplusplus
}
#endif
