#pragma once

// Strict JSON reading and compact JSON writing shared by every program.
//
// Reading happens in two steps: `parse` turns text into a `Value` tree, and a
// `Fields` table then decodes an object into a record. The reader follows the
// input rules of all programs:
//   - strings: escapes resolved; a lone or mismatched surrogate escape and
//     every byte of invalid UTF-8 become U+FFFD;
//   - numbers keep their literal text, so integer fields can refuse
//     fractions, exponents and out-of-range values exactly;
//   - every value keeps its raw source span (`raw`), for fields that decode
//     themselves from the token as written;
//   - nesting deeper than `kDepthMax` is refused ("exceeded max depth")
//     instead of recursing further. The reader recurses once per level, and
//     so do copying and destroying a tree; the limit keeps all three within
//     64 KiB of stack in a debug build (256 KiB with the address sanitizer),
//     inside the 512 KiB that threads get by default on macOS. The deepest
//     document the programs read has three levels (the session metadata's
//     candidates).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace kv::json {

inline constexpr int kDepthMax = 64;

enum class Kind { Null, Boolean, Number, String, Array, Object };

struct Value {
  struct Member;  // defined below, once Value is complete

  Kind kind = Kind::Null;
  bool boolean = false;
  // String: the decoded text (valid UTF-8). Number: the literal as written.
  std::string text;
  // The value's bytes in the parsed input; valid while that input lives.
  std::string_view raw;
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in document order

  bool isNull() const { return kind == Kind::Null; }
  // Number literal without fraction or exponent.
  bool isIntegerLiteral() const;
};

// One object member. A plain struct rather than std::pair: a pair may not name
// an incomplete type, and Value is incomplete inside its own definition.
struct Value::Member {
  std::string first;  // the key, decoded
  Value second;
};

// Exactly one value, optionally surrounded by white space (space, tab, CR, LF).
// Anything else after the value fails.
Status parse(std::string_view text, Value* out);

// The first value of `text`; whatever follows it is ignored. `consumed`, when
// given, receives the offset just after the value.
Status parseFirst(std::string_view text, Value* out, std::size_t* consumed = nullptr);

// Number conversions of a number Value; false when the literal has a fraction
// or exponent (integers) or does not fit the type.
bool toInt64(const Value& v, std::int64_t* out);
bool toUint64(const Value& v, std::uint64_t* out);
bool toDouble(const Value& v, double* out);

// ASCII case-insensitive key equality that also folds the two non-ASCII
// letters that fold onto ASCII ones (U+017F to 's', U+212A to 'k').
bool keyEqualFold(std::string_view a, std::string_view b);

// A per-record field table: decodes one JSON object into the fields it names.
//
//  - A key matches a field's name exactly or, when no field matches exactly,
//    ignoring letter case (first such field in table order).
//  - Members are applied in document order, so the later of two duplicates wins.
//  - `null` leaves a field unchanged (a `custom` field sees the null itself).
//  - A value of the wrong JSON kind fails the decode.
//  - Unknown keys are ignored unless `refuseUnknownKeys()` was called.
//  - A `null` document decodes to nothing and succeeds; any other non-object fails.
//
// The table holds pointers to the destination fields; build it next to the
// record it fills, use it, drop it.
class Fields {
 public:
  using Custom = std::function<bool(const Value&)>;  // false = wrong value

  Fields& text(std::string_view key, std::string* dst);
  Fields& boolean(std::string_view key, bool* dst);
  Fields& int64(std::string_view key, std::int64_t* dst);
  Fields& uint64(std::string_view key, std::uint64_t* dst);
  Fields& number(std::string_view key, double* dst);
  Fields& optionalNumber(std::string_view key, std::optional<double>* dst);
  Fields& textList(std::string_view key, std::vector<std::string>* dst);
  Fields& custom(std::string_view key, Custom decode);
  Fields& refuseUnknownKeys();

  Status decode(const Value& document) const;

  // parse + decode in one step (exactly one value in `text`).
  Status decodeText(std::string_view text) const;

 private:
  enum class Type { Text, Boolean, Int64, Uint64, Number, OptionalNumber, TextList, Custom };
  struct Field {
    std::string_view key;
    Type type;
    void* dst;
    Custom custom;
  };
  Fields& add(std::string_view key, Type type, void* dst, Custom custom = {});
  const Field* find(std::string_view key) const;
  // `Doc` is Value or const Value: strings of a tree the table owns (one it
  // parsed itself) move into their fields instead of being copied.
  template <class Doc>
  Status apply(const Field& field, Doc& value) const;
  template <class Doc>
  Status decodeDocument(Doc& document) const;

  std::vector<Field> fields_;
  bool refuseUnknown_ = false;
};

// ---- Writing ----

// Appends `s` as a JSON string: "<", ">", "&", U+2028 and U+2029 escaped as
// \u003c \u003e \u0026 \u2028 \u2029, control characters escaped, invalid
// UTF-8 bytes written as \ufffd.
void appendQuoted(std::string& out, std::string_view s);

// Appends the shortest decimal form that reads back as the same double,
// without exponent for magnitudes in [1e-6, 1e21) (12.5, 0.042, 100).
// Non-finite values are written as null.
void appendNumber(std::string& out, double v);

// Builds one compact JSON object, members in the order they are added.
//   std::string line; ObjectWriter(line).text("kind", "data").integer("size", 3).close();
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);
  ObjectWriter& text(std::string_view key, std::string_view value);
  ObjectWriter& integer(std::string_view key, std::int64_t value);
  ObjectWriter& unsignedInteger(std::string_view key, std::uint64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& number(std::string_view key, double value);
  ObjectWriter& textList(std::string_view key, const std::vector<std::string>& values);
  // `json` must already be valid JSON.
  ObjectWriter& raw(std::string_view key, std::string_view json);
  // Appends "}"; the writer must not be used afterwards.
  void close();

 private:
  void key(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

}  // namespace kv::json
