#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>

#include <vector>

#include "transport/proxy_system.h"

namespace kv::transport {
namespace {

// Releases a Core Foundation object at the end of its scope.
template <class Ref>
class CfOwned {
 public:
  explicit CfOwned(Ref ref = nullptr) : ref_(ref) {}
  ~CfOwned() {
    if (ref_) CFRelease(ref_);
  }
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;
  Ref get() const { return ref_; }

 private:
  Ref ref_;
};

// The script runs on the run loop of the worker thread that asks, which
// nothing else uses.
const CFRunLoopMode kScriptMode = kCFRunLoopDefaultMode;

std::string text(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return {};
  auto string = static_cast<CFStringRef>(value);
  const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) return {};
  return buffer.data();
}

int number(CFTypeRef value) {
  int out = 0;
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &out)) return 0;
  return out;
}

CFTypeRef field(CFDictionaryRef dictionary, CFStringRef key) { return CFDictionaryGetValue(dictionary, key); }

// The first entry of a script's answer (the same form as
// CFNetworkCopyProxiesForURL's entries).
ScriptAnswer firstAnswer(CFArrayRef proxies) {
  ScriptAnswer answer;
  if (proxies == nullptr || CFArrayGetCount(proxies) == 0) return answer;
  auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(proxies, 0));
  if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) return answer;
  CFTypeRef type = field(entry, kCFProxyTypeKey);
  if (type == nullptr) return answer;
  if (CFEqual(type, kCFProxyTypeNone)) {
    answer.kind = ScriptAnswer::Kind::Direct;
  } else if (CFEqual(type, kCFProxyTypeHTTP) || CFEqual(type, kCFProxyTypeHTTPS)) {
    answer.kind = ScriptAnswer::Kind::Proxy;
    answer.host = text(field(entry, kCFProxyHostNameKey));
    const int port = number(field(entry, kCFProxyPortNumberKey));
    answer.port = port > 0 ? std::to_string(port) : "";
  } else {
    answer.kind = ScriptAnswer::Kind::Other;
  }
  return answer;
}

struct ScriptRun {
  ScriptAnswer answer;
  bool finished = false;
};

void scriptFinished(void* client, CFArrayRef proxies, CFErrorRef error) {
  auto* run = static_cast<ScriptRun*>(client);
  run->answer = error != nullptr ? ScriptAnswer{} : firstAnswer(proxies);
  run->finished = true;
  CFRunLoopStop(CFRunLoopGetCurrent());
}

// Fetches and runs the script for `serviceUrl` on this thread's run loop,
// for at most `limit`.
ScriptAnswer evaluateScript(const std::string& scriptUrl, const std::string& serviceUrl,
                            std::chrono::milliseconds limit) {
  CfOwned<CFURLRef> script(CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(scriptUrl.data()),
                                                static_cast<CFIndex>(scriptUrl.size()), kCFStringEncodingUTF8,
                                                nullptr));
  CfOwned<CFURLRef> target(CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(serviceUrl.data()),
                                                static_cast<CFIndex>(serviceUrl.size()), kCFStringEncodingUTF8,
                                                nullptr));
  if (script.get() == nullptr || target.get() == nullptr) return {};
  ScriptRun run;
  CFStreamClientContext client = {0, &run, nullptr, nullptr, nullptr};
  CfOwned<CFRunLoopSourceRef> source(
      CFNetworkExecuteProxyAutoConfigurationURL(script.get(), target.get(), scriptFinished, &client));
  if (source.get() == nullptr) return {};
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, source.get(), kScriptMode);
  const CFAbsoluteTime until = CFAbsoluteTimeGetCurrent() + static_cast<double>(limit.count()) / 1000.0;
  // Bounded: each pass returns by the time left at most.
  for (int passes = 0; !run.finished && passes < 100; ++passes) {
    const CFTimeInterval left = until - CFAbsoluteTimeGetCurrent();
    if (left <= 0) break;
    CFRunLoopRunInMode(kScriptMode, left, false);
  }
  CFRunLoopRemoveSource(loop, source.get(), kScriptMode);
  CFRunLoopSourceInvalidate(source.get());
  return run.finished ? run.answer : ScriptAnswer{};
}

}  // namespace

SystemProxySettings systemProxySettings(const std::string& serviceUrl, std::chrono::milliseconds scriptLimit) {
  SystemProxySettings settings;
  CfOwned<CFDictionaryRef> system(CFNetworkCopySystemProxySettings());
  if (system.get() == nullptr) return settings;
  CFDictionaryRef proxies = system.get();

  settings.secureProxyEnabled = number(field(proxies, kCFNetworkProxiesHTTPSEnable)) != 0;
  settings.secureProxyHost = text(field(proxies, kCFNetworkProxiesHTTPSProxy));
  const int port = number(field(proxies, kCFNetworkProxiesHTTPSPort));
  settings.secureProxyPort = port > 0 ? std::to_string(port) : "";
  settings.excludeSimpleHostnames = number(field(proxies, kCFNetworkProxiesExcludeSimpleHostnames)) != 0;
  CFTypeRef exceptions = field(proxies, kCFNetworkProxiesExceptionsList);
  if (exceptions != nullptr && CFGetTypeID(exceptions) == CFArrayGetTypeID()) {
    auto list = static_cast<CFArrayRef>(exceptions);
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      std::string entry = text(CFArrayGetValueAtIndex(list, i));
      if (!entry.empty()) settings.exceptions.push_back(std::move(entry));
    }
  }
  if (number(field(proxies, kCFNetworkProxiesProxyAutoConfigEnable)) != 0) {
    std::string scriptUrl = text(field(proxies, kCFNetworkProxiesProxyAutoConfigURLString));
    if (!scriptUrl.empty()) {
      settings.answer = evaluateScript(scriptUrl, serviceUrl, scriptLimit);
      settings.scriptUrl = std::move(scriptUrl);
    }
  }
  return settings;
}

}  // namespace kv::transport
