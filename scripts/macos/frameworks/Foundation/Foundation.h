// Foundation (with the Objective-C runtime's root class), as far as the
// programs use it.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef double NSTimeInterval;
typedef struct _NSRange {
  NSUInteger location;
  NSUInteger length;
} NSRange;
static inline NSRange NSMakeRange(NSUInteger location, NSUInteger length) {
  NSRange r;
  r.location = location;
  r.length = length;
  return r;
}
// BOOL on x86-64 macOS.
typedef signed char BOOL;
typedef UniChar unichar;
#define YES ((BOOL)1)
#define NO ((BOOL)0)

#ifdef __cplusplus
#define FOUNDATION_EXPORT extern "C"
#else
#define FOUNDATION_EXPORT extern
#endif

#ifdef __OBJC__
__attribute__((objc_root_class))
@interface NSObject {
  Class isa;
}
+ (instancetype)alloc;
+ (instancetype)new;
+ (Class)class;
- (instancetype)init;
- (BOOL)isKindOfClass:(Class)aClass;
@end

@interface NSString : NSObject
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
@property(readonly) NSUInteger length;
@property(readonly) const char* UTF8String;
- (void)getCharacters:(unichar*)buffer range:(NSRange)range;
- (BOOL)isEqualToString:(NSString*)aString;
@end

@interface NSArray<ObjectType> : NSObject
@property(readonly) NSUInteger count;
@end

@interface NSDictionary<KeyType, ObjectType> : NSObject
- (ObjectType)objectForKey:(KeyType)aKey;
@end

typedef NSString* NSErrorDomain;
typedef NSString* NSErrorUserInfoKey;
@interface NSError : NSObject
@property(readonly, copy) NSErrorDomain domain;
@property(readonly) NSInteger code;
@property(readonly, copy) NSDictionary<NSErrorUserInfoKey, id>* userInfo;
@end
FOUNDATION_EXPORT NSErrorUserInfoKey const NSUnderlyingErrorKey;

@interface NSDate : NSObject
+ (instancetype)dateWithTimeIntervalSinceNow:(NSTimeInterval)secs;
@end

@interface NSCondition : NSObject
- (void)lock;
- (void)unlock;
- (void)signal;
- (BOOL)waitUntilDate:(NSDate*)limit;
@end
#endif
