#pragma once

// Runs a function when the scope that holds it ends, however it ends
// (return, exception, loop exit):
//
//   kv::ScopeExit closeSocket([&] { ::close(fd); });
//
// The function must not throw. Neither copied nor moved, so it runs exactly
// once, where it was declared.

#include <utility>

namespace kv {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace kv
