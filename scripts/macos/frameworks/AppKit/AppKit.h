// AppKit, as far as the programs use it.
#pragma once
#include <Foundation/Foundation.h>

#ifdef __OBJC__
// Declares, for Objective-C sources only, the small part of AppKit needed to read the double-click
// interval, identify the frontmost application and start another one. A launch fills an
// NSWorkspaceOpenConfiguration and hands it to the shared NSWorkspace, whose completion handler
// later receives the running application or an error.
@interface NSEvent : NSObject
@property(class, readonly) NSTimeInterval doubleClickInterval;
@end

@interface NSRunningApplication : NSObject
@property(readonly, copy) NSString* bundleIdentifier;
@property(readonly) pid_t processIdentifier;
+ (instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@end

@interface NSWorkspaceOpenConfiguration : NSObject
+ (instancetype)configuration;
@property BOOL activates;
@property BOOL createsNewApplicationInstance;
@property BOOL addsToRecentItems;
@property(copy) NSArray<NSString*>* arguments;
@end

@interface NSWorkspace : NSObject
@property(class, readonly, strong) NSWorkspace* sharedWorkspace;
@property(readonly, strong) NSRunningApplication* frontmostApplication;
- (void)openApplicationAtURL:(NSURL*)applicationURL
               configuration:(NSWorkspaceOpenConfiguration*)configuration
           completionHandler:(void (^)(NSRunningApplication* app, NSError* error))completionHandler;
@end
#endif
