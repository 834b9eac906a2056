// ScreenCaptureKit, as far as the programs use it.
#pragma once
#include <Foundation/Foundation.h>

#ifdef __OBJC__
@interface SCDisplay : NSObject
@end

@interface SCShareableContent : NSObject
@property(readonly) NSArray<SCDisplay*>* displays;
+ (void)getShareableContentExcludingDesktopWindows:(BOOL)excludeDesktopWindows
                               onScreenWindowsOnly:(BOOL)onScreenWindowsOnly
                                 completionHandler:
                                     (void (^)(SCShareableContent* shareableContent, NSError* error))completionHandler;
@end
FOUNDATION_EXPORT NSErrorDomain const SCStreamErrorDomain;
#endif
