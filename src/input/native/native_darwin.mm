// The native layer on macOS: CoreGraphics events posted at the HID event
// tap, accessibility queries for what lies under a point, and the
// screen-capture permission checks. Built with ARC, on Apple platforms only.

#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "input/native/click_counter.h"
#include "input/native/native.h"
#include "input/native/text_chunks.h"

extern "C" bool kest_is_explicit_screen_denial(id error);

namespace {

constexpr NSUInteger kTextUtf16UnitsMax = 400;
constexpr NSTimeInterval kCaptureQueryWait = 3.0;
constexpr NSInteger kUserDeclined = -3801;
constexpr NSInteger kMissingEntitlement = -3803;

// Kept for the life of the process: successive presses count as double and
// triple clicks.
kv::input::ClickCounter clickState;

char* copyOrNull(NSString* s) { return s ? strdup(s.UTF8String) : nullptr; }

// NSWorkspace and NSRunningApplication update their answers (the frontmost
// application among them) only when the main run loop turns, and this
// program never runs it: before each query, turns that do not wait deliver
// what changed since the last one. A turn handles at most one pending
// source, so turn until one handles nothing (a few turns at most: a switch
// brings a handful of notifications); one turn alone left the answer one
// switch behind. Queries come from the main thread.
constexpr int kRunLoopTurnsMax = 16;

void catchUpRunLoop() {
  for (int turn = 0; turn < kRunLoopTurnsMax; ++turn) {
    if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true) != kCFRunLoopRunHandledSource) return;
  }
}

CGEventType mouseEventType(int32_t kind, int32_t button, int32_t drag, CGMouseButton* cgButton) {
  switch (kind) {
    case 1: return button == 2 ? kCGEventRightMouseDown : button == 1 ? kCGEventOtherMouseDown : kCGEventLeftMouseDown;
    case 2: return button == 2 ? kCGEventRightMouseUp : button == 1 ? kCGEventOtherMouseUp : kCGEventLeftMouseUp;
    default:
      if (drag == 1) return kCGEventLeftMouseDragged;
      if (drag == 2) {
        *cgButton = kCGMouseButtonRight;
        return kCGEventRightMouseDragged;
      }
      return kCGEventMouseMoved;
  }
}

// Shared by the waiting side and the query's completion, which may run after
// the wait has given up; each side holds a reference.
struct CaptureQuery {
  NSCondition* condition = [[NSCondition alloc] init];
  int32_t status = -1;
  bool done = false;
};

}  // namespace

extern "C" {

int32_t kest_mouse(int32_t kind, double x, double y, int32_t button, int32_t drag, uint64_t flags) {
  if (!AXIsProcessTrusted()) return 0;
  CGEventRef current = CGEventCreate(nullptr);
  if (!current) return 0;
  const CGPoint position = (std::isnan(x) || std::isnan(y)) ? CGEventGetLocation(current) : CGPointMake(x, y);
  CFRelease(current);

  CGMouseButton cgButton = button == 2 ? kCGMouseButtonRight : button == 1 ? kCGMouseButtonCenter : kCGMouseButtonLeft;
  const CGEventType type = mouseEventType(kind, button, drag, &cgButton);
  CGEventRef event = CGEventCreateMouseEvent(nullptr, type, position, cgButton);
  if (!event) return 0;
  CGEventSetFlags(event, static_cast<CGEventFlags>(flags));
  if (kind == 1) {
    @autoreleasepool {
      clickState.press(button, position.x, position.y, CFAbsoluteTimeGetCurrent(), [NSEvent doubleClickInterval]);
    }
  }
  if (kind == 1 || kind == 2) {
    CGEventSetIntegerValueField(event, kCGMouseEventClickState, clickState.clicks());
  }
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
  return 1;
}

int32_t kest_key(int32_t code, int32_t down, uint64_t flags) {
  if (!AXIsProcessTrusted()) return 0;
  CGEventRef event = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(code), down != 0);
  if (!event) return 0;
  CGEventSetFlags(event, static_cast<CGEventFlags>(flags));
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
  return 1;
}

void kest_scroll(int32_t value) {
  CGEventRef event = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 1, value);
  if (!event) return;
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
}

void kest_text(const char* utf8) {
  @autoreleasepool {
    NSString* text = utf8 ? [NSString stringWithUTF8String:utf8] : nil;
    if (!text) return;
    const NSUInteger length = text.length;
    if (length > kTextUtf16UnitsMax) return;
    UniChar buffer[kTextUtf16UnitsMax];
    [text getCharacters:buffer range:NSMakeRange(0, length)];
    for (const kv::input::TextChunk& chunk : kv::input::splitForKeyEvents(buffer, length)) {
      CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 0, true);
      if (!event) return;
      CGEventKeyboardSetUnicodeString(event, chunk.length, buffer + chunk.offset);
      CGEventPost(kCGHIDEventTap, event);
      CGEventSetType(event, kCGEventKeyUp);
      CGEventPost(kCGHIDEventTap, event);
      CFRelease(event);
    }
  }
}

char* kest_foreground(void) {
  @autoreleasepool {
    catchUpRunLoop();
    return copyOrNull(NSWorkspace.sharedWorkspace.frontmostApplication.bundleIdentifier);
  }
}

char* kest_target(double x, double y) {
  @autoreleasepool {
    if (std::isnan(x) || std::isnan(y)) {
      CGEventRef current = CGEventCreate(nullptr);
      if (!current) return nullptr;
      const CGPoint location = CGEventGetLocation(current);
      CFRelease(current);
      x = location.x;
      y = location.y;
    }
    AXUIElementRef systemWide = AXUIElementCreateSystemWide();
    AXUIElementRef element = nullptr;
    const AXError found =
        AXUIElementCopyElementAtPosition(systemWide, static_cast<float>(x), static_cast<float>(y), &element);
    CFRelease(systemWide);
    if (found != kAXErrorSuccess || !element) {
      if (element) CFRelease(element);
      return nullptr;
    }
    pid_t pid = 0;
    const AXError owner = AXUIElementGetPid(element, &pid);
    CFRelease(element);
    if (owner != kAXErrorSuccess) return nullptr;
    catchUpRunLoop();
    return copyOrNull([NSRunningApplication runningApplicationWithProcessIdentifier:pid].bundleIdentifier);
  }
}

int32_t kest_input_available(void) { return AXIsProcessTrusted() ? 1 : 0; }

int32_t kest_screen_preflight(void) { return CGPreflightScreenCaptureAccess() ? 1 : 0; }

bool kest_is_explicit_screen_denial(id error) {
  id current = error;
  while (current && [current isKindOfClass:[NSError class]]) {
    NSError* e = current;
    if ([e.domain isEqualToString:SCStreamErrorDomain] && (e.code == kUserDeclined || e.code == kMissingEntitlement)) {
      return true;
    }
    current = [e.userInfo objectForKey:NSUnderlyingErrorKey];
  }
  return false;
}

int32_t kest_screen_capture_kit(void) {
  @autoreleasepool {
    auto query = std::make_shared<CaptureQuery>();
    [SCShareableContent getShareableContentExcludingDesktopWindows:NO
                                               onScreenWindowsOnly:YES
                                                 completionHandler:^(SCShareableContent* content, NSError* error) {
                                                   [query->condition lock];
                                                   if (content && !error && content.displays.count > 0) {
                                                     query->status = 1;
                                                   } else if (error && kest_is_explicit_screen_denial(error)) {
                                                     query->status = 0;
                                                   } else if (error) {
                                                     query->status = -2;
                                                   } else {
                                                     query->status = -3;
                                                   }
                                                   query->done = true;
                                                   [query->condition signal];
                                                   [query->condition unlock];
                                                 }];
    NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:kCaptureQueryWait];
    [query->condition lock];
    while (!query->done) {
      if (![query->condition waitUntilDate:deadline]) break;
    }
    const int32_t result = query->done ? query->status : -1;
    [query->condition unlock];
    return result;
  }
}

int32_t kest_request_screen_access(void) {
  const bool granted = CGRequestScreenCaptureAccess();
  const int32_t status = kest_screen_capture_kit();
  if (granted && status < 0) return status;
  return granted && status == 1 ? 1 : 0;
}

}  // extern "C"
