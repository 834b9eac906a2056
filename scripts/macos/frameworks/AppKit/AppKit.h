// AppKit, as far as the programs use it.
#pragma once
#include <Foundation/Foundation.h>

#ifdef __OBJC__
@interface NSEvent : NSObject
@property(class, readonly) NSTimeInterval doubleClickInterval;
@end

@interface NSRunningApplication : NSObject
@property(readonly, copy) NSString* bundleIdentifier;
+ (instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@end

@interface NSWorkspace : NSObject
@property(class, readonly, strong) NSWorkspace* sharedWorkspace;
@property(readonly, strong) NSRunningApplication* frontmostApplication;
@end
#endif
