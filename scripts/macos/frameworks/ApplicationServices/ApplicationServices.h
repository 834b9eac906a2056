// ApplicationServices (the accessibility API), as far as the programs use it.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the C calls that lead from a screen point to a process: the system-wide element is
// queried by position, and the element found yields its pid.
typedef const struct __AXUIElement* AXUIElementRef;
typedef int32_t AXError;
enum { kAXErrorSuccess = 0 };

Boolean AXIsProcessTrusted(void);
AXUIElementRef AXUIElementCreateSystemWide(void);
// On success the caller owns *element and must CFRelease it.
AXError AXUIElementCopyElementAtPosition(AXUIElementRef application, float x, float y, AXUIElementRef* element);
AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid);

#ifdef __cplusplus
}
#endif
