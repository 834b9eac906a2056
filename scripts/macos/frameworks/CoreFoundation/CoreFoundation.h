// CoreFoundation, as far as the programs use it.
#pragma once
#include <MacTypes.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the C subset of CoreFoundation for strings, numbers, arrays, dictionaries, URLs and run
// loops. Objects are opaque pointers that convert to CFTypeRef, so one CFRelease and one
// CFGetTypeID serve them all. Ownership follows the function name: results of Create and Copy
// calls belong to the caller, while results of Get calls are borrowed and last only as long as
// their owner keeps them.
typedef const void* CFTypeRef;
typedef signed long CFIndex;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFArray* CFArrayRef;
// Points to the same struct as CFArrayRef without const, so a mutable array passes to the reading
// calls without a cast.
typedef struct __CFArray* CFMutableArrayRef;
typedef struct __CFError* CFErrorRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFURL* CFURLRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
typedef unsigned long CFTypeID;
typedef UInt32 CFStringEncoding;
typedef CFIndex CFNumberType;

enum { kCFStringEncodingUTF8 = 0x08000100 };
enum { kCFNumberIntType = 9 };

typedef struct {
  CFIndex version;
  void* info;
  void* (*retain)(void* info);
  void (*release)(void* info);
  CFStringRef (*copyDescription)(void* info);
} CFStreamClientContext;

typedef const void* (*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFArrayEqualCallBack)(const void* value1, const void* value2);
typedef struct {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
} CFArrayCallBacks;

typedef SInt32 CFRunLoopRunResult;
enum {
  kCFRunLoopRunFinished = 1,
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4,
};
typedef CFStringRef CFRunLoopMode;

extern const CFAllocatorRef kCFAllocatorDefault;
// Makes an array retain what is appended and release it on destruction, so the caller still
// releases its own reference after CFArrayAppendValue.
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFRunLoopMode kCFRunLoopDefaultMode;

void CFRelease(CFTypeRef cf);
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value);
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);
CFIndex CFErrorGetCode(CFErrorRef err);
CFTypeID CFGetTypeID(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFIndex CFStringGetLength(CFStringRef theString);
// The bound leaves out the terminating null: 10 UTF-16 units give 30 bytes in UTF-8, so
// CFStringGetCString needs a buffer of 31.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// valuePtr must point to storage of the type named by theType, an int for kCFNumberIntType; false
// means the conversion lost information.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
// Returns a borrowed, untyped pointer, null when the key is absent; compare CFGetTypeID with the
// expected type before casting.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
CFIndex CFArrayGetCount(CFArrayRef theArray);
// idx must lie between 0 and CFArrayGetCount minus 1.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
CFURLRef CFURLCreateWithBytes(CFAllocatorRef allocator, const UInt8* URLBytes, CFIndex length,
                              CFStringEncoding encoding, CFURLRef baseURL);
CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
void CFRunLoopStop(CFRunLoopRef rl);

#ifdef __cplusplus
}
#endif
