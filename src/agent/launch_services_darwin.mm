// Starting the host application through LaunchServices, as the Dock or the
// Finder would: an ordinary application, with its own priority and its own
// permissions, not a child of this background job. A child would inherit the
// job's background priority (CPU, timers, I/O) for its whole life and name
// the agent as the process responsible for it, so that permission prompts
// and grants would be the agent's. Built with ARC, on Apple platforms only.

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/platform.h"

namespace kv::agent {
namespace {

// The completion comes on a queue of AppKit's; a launch that has not
// answered by then counts as failed (the loop tries again after its pause).
constexpr int64_t kLaunchWaitSeconds = 60;

// Nil for text that is not UTF-8.
NSString* text(const std::string& utf8) { return [NSString stringWithUTF8String:utf8.c_str()]; }

// The bundle that holds the executable at `hostPath`
// (".../Name.app/Contents/MacOS/Name"), or nil.
NSURL* bundleOf(const std::string& hostPath) {
  NSString* path = text(hostPath);
  if (path == nil) return nil;
  NSURL* executable = [NSURL fileURLWithPath:path isDirectory:NO];
  NSURL* bundle =
      executable.URLByDeletingLastPathComponent.URLByDeletingLastPathComponent.URLByDeletingLastPathComponent;
  return [bundle.pathExtension isEqualToString:@"app"] ? bundle : nil;
}

}  // namespace

Status launchApplication(const std::string& hostPath, const std::vector<std::string>& args, pid_t* pid) {
  @autoreleasepool {
    NSURL* bundle = bundleOf(hostPath);
    if (bundle == nil) return Status::failure("start " + hostPath + ": not inside an application bundle");
    NSMutableArray<NSString*>* arguments = [NSMutableArray arrayWithCapacity:args.size()];
    for (const std::string& arg : args) {
      NSString* argument = text(arg);
      if (argument == nil) return Status::failure("start " + hostPath + ": argument is not UTF-8");
      [arguments addObject:argument];
    }

    NSWorkspaceOpenConfiguration* configuration = [NSWorkspaceOpenConfiguration configuration];
    configuration.activates = NO;  // started in the background, never brought to the front
    // A process of our own to watch, even when a copy of the application
    // already runs without having registered itself.
    configuration.createsNewApplicationInstance = YES;
    configuration.addsToRecentItems = NO;
    configuration.arguments = arguments;

    // Shared with the completion, which may come after the wait gave up.
    __block pid_t started = -1;
    __block NSString* reason = nil;
    dispatch_semaphore_t answered = dispatch_semaphore_create(0);
    [[NSWorkspace sharedWorkspace] openApplicationAtURL:bundle
                                          configuration:configuration
                                      completionHandler:^(NSRunningApplication* app, NSError* error) {
                                        if (app != nil) {
                                          started = app.processIdentifier;
                                        } else {
                                          reason = error.localizedDescription;
                                        }
                                        dispatch_semaphore_signal(answered);
                                      }];
    if (dispatch_semaphore_wait(
            answered, dispatch_time(DISPATCH_TIME_NOW, kLaunchWaitSeconds * static_cast<int64_t>(NSEC_PER_SEC))) != 0) {
      return Status::failure("start " + hostPath + ": LaunchServices did not answer");
    }
    if (started <= 0) {
      const char* why = reason != nil ? reason.UTF8String : nullptr;
      return Status::failure("start " + hostPath + ": " + (why != nullptr ? why : "not started"));
    }
    *pid = started;
    return {};
  }
}

}  // namespace kv::agent
