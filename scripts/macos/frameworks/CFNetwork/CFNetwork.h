// CFNetwork, as far as the programs use it: the system's proxy settings
// and the evaluation of an automatic proxy configuration script.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares access to the system's proxy dictionary and the asynchronous run of a proxy
// configuration script, which reports through a callback on a run loop.
typedef void (*CFProxyAutoConfigurationResultCallback)(void* client, CFArrayRef proxyList, CFErrorRef error);

// The caller owns the returned dictionary and releases it; values looked up in it are only
// borrowed.
CFDictionaryRef CFNetworkCopySystemProxySettings(void);
// The result arrives only while a run loop holding the returned source runs; clientContext->info
// reaches cb as client.
CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationURL(CFURLRef proxyAutoConfigURL, CFURLRef targetURL,
                                                             CFProxyAutoConfigurationResultCallback cb,
                                                             CFStreamClientContext* clientContext);

extern const CFStringRef kCFNetworkProxiesHTTPSEnable;
extern const CFStringRef kCFNetworkProxiesHTTPSProxy;
extern const CFStringRef kCFNetworkProxiesHTTPSPort;
extern const CFStringRef kCFNetworkProxiesExceptionsList;
extern const CFStringRef kCFNetworkProxiesExcludeSimpleHostnames;
extern const CFStringRef kCFNetworkProxiesProxyAutoConfigEnable;
extern const CFStringRef kCFNetworkProxiesProxyAutoConfigURLString;
// Keys and type values for the dictionaries in a proxy list, not for the system settings
// dictionary above.
extern const CFStringRef kCFProxyTypeKey;
extern const CFStringRef kCFProxyTypeNone;
extern const CFStringRef kCFProxyTypeHTTP;
extern const CFStringRef kCFProxyTypeHTTPS;
extern const CFStringRef kCFProxyHostNameKey;
extern const CFStringRef kCFProxyPortNumberKey;

#ifdef __cplusplus
}
#endif
