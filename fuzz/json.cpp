// The strict JSON reader. Property: a parsed tree written back with the
// writer's own string and number forms parses to the same tree, and every
// number that converts to a double writes and reads back as that double.
// The input's first eight bytes, taken as a double, also write and read back
// as that double (sign of zero included), so every bit pattern is reached,
// not only those with a short decimal literal.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/utf8.h"
#include "fuzz/check.h"

namespace {

using kv::json::Kind;
using kv::json::Value;

void write(const Value& v, std::string& out) {
  switch (v.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Boolean: out += v.boolean ? "true" : "false"; break;
    case Kind::Number: out += v.text; break;
    case Kind::String: kv::json::appendQuoted(out, v.text); break;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write(v.items[i], out);
      }
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        kv::json::appendQuoted(out, v.members[i].first);
        out += ':';
        write(v.members[i].second, out);
      }
      out += '}';
      break;
  }
}

bool same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first) return false;
    if (!same(a.members[i].second, b.members[i].second)) return false;
  }
  return true;
}

void checkRoundTrip(double d) {
  std::string text;
  kv::json::appendNumber(text, d);
  Value back;
  KV_FUZZ_CHECK(kv::json::parse(text, &back).ok());
  double again = 0;
  KV_FUZZ_CHECK(kv::json::toDouble(back, &again) && again == d);
  KV_FUZZ_CHECK(std::signbit(again) == std::signbit(d));
}

void checkNumbers(const Value& v) {
  if (v.kind == Kind::Number) {
    double d = 0;
    if (kv::json::toDouble(v, &d)) checkRoundTrip(d);
  }
  for (const Value& item : v.items) checkNumbers(item);
  for (const auto& member : v.members) checkNumbers(member.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (size >= sizeof(double)) {
    double d = 0;
    std::memcpy(&d, data, sizeof d);
    if (std::isfinite(d)) checkRoundTrip(d);
  }

  Value first;
  std::size_t consumed = 0;
  const bool prefixParses = kv::json::parseFirst(text, &first, &consumed).ok();
  KV_FUZZ_CHECK(!prefixParses || consumed <= size);

  Value v;
  if (!kv::json::parse(text, &v).ok()) return 0;
  KV_FUZZ_CHECK(prefixParses && same(first, v));

  std::string written;
  write(v, written);
  Value back;
  KV_FUZZ_CHECK(kv::json::parse(written, &back).ok());
  KV_FUZZ_CHECK(same(v, back));
  checkNumbers(v);
  return 0;
}
