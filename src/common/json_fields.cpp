/*
 * Decodes a parsed object into a record through a table of keys, types and destination pointers.
 * The setup calls fill the table through add; decodeDocument then walks the members in document
 * order, looks each key up with find and hands the value to apply, which checks its kind and
 * stores it. The first failure stops the walk, so members stored before it stay in the record.
 */
#include "common/json.h"

#include <type_traits>

namespace kv::json {
namespace {

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The next "folded" unit of a key: an ASCII byte lower-cased, U+017F (long s)
// as 's', U+212A (Kelvin sign) as 'k', any other byte as itself.
char nextFolded(std::string_view s, std::size_t* i) {
  // Near the end of the key substr returns fewer bytes, so a cut-off sequence does not match and
  // is taken byte by byte. The caller must keep *i below the size.
  if (s.substr(*i, 2) == "\xC5\xBF") {
    *i += 2;
    return 's';
  }
  if (s.substr(*i, 3) == "\xE2\x84\xAA") {
    *i += 3;
    return 'k';
  }
  return foldAscii(s[(*i)++]);
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

Status wrongType(const Value& v, std::string_view key, const char* expected) {
  return Status::failure("cannot decode " + std::string(kindName(v.kind)) + " into field \"" + std::string(key) +
                         "\" of type " + expected);
}

}  // namespace

// Lengths are not compared first, since equal keys may differ in bytes: U+017F followed by "ize"
// takes 5 bytes and equals the 4 bytes of "size". Both keys must run out together.
bool keyEqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (nextFolded(a, &i) != nextFolded(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

Fields& Fields::add(std::string_view key, Type type, void* dst, Custom custom) {
  // The key is kept as a view, so its characters must outlive the table.
  fields_.push_back(Field{key, type, dst, std::move(custom)});
  return *this;
}

Fields& Fields::text(std::string_view key, std::string* dst) { return add(key, Type::Text, dst); }
Fields& Fields::boolean(std::string_view key, bool* dst) { return add(key, Type::Boolean, dst); }
Fields& Fields::int64(std::string_view key, std::int64_t* dst) { return add(key, Type::Int64, dst); }
Fields& Fields::uint64(std::string_view key, std::uint64_t* dst) { return add(key, Type::Uint64, dst); }
Fields& Fields::number(std::string_view key, double* dst) { return add(key, Type::Number, dst); }
Fields& Fields::optionalNumber(std::string_view key, std::optional<double>* dst) {
  return add(key, Type::OptionalNumber, dst);
}
Fields& Fields::textList(std::string_view key, std::vector<std::string>* dst) { return add(key, Type::TextList, dst); }
Fields& Fields::custom(std::string_view key, Custom decode) {
  return add(key, Type::Custom, nullptr, std::move(decode));
}
Fields& Fields::refuseUnknownKeys() {
  refuseUnknown_ = true;
  return *this;
}

const Fields::Field* Fields::find(std::string_view key) const {
  // The exact pass covers the whole table before folding starts. With fields "id" and "ID" in that
  // order, the key "ID" reaches the second, while "Id" falls to the first.
  for (const Field& f : fields_) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields_) {
    if (keyEqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

template <class Doc>
Status Fields::apply(const Field& field, Doc& v) const {
  // Comes before the null test because a custom decoder handles null itself. Its dst is a null
  // pointer.
  if (field.type == Type::Custom) {
    return field.custom(v) ? Status::success() : wrongType(v, field.key, "value");
  }
  if (v.isNull()) return Status::success();
  switch (field.type) {
    case Type::Text:
      if (v.kind != Kind::String) return wrongType(v, field.key, "string");
      if constexpr (std::is_const_v<Doc>) {
        *static_cast<std::string*>(field.dst) = v.text;
      } else {
        *static_cast<std::string*>(field.dst) = std::move(v.text);
      }
      return Status::success();
    case Type::Boolean:
      if (v.kind != Kind::Boolean) return wrongType(v, field.key, "bool");
      *static_cast<bool*>(field.dst) = v.boolean;
      return Status::success();
    case Type::Int64:
      if (!toInt64(v, static_cast<std::int64_t*>(field.dst))) return wrongType(v, field.key, "int64");
      return Status::success();
    case Type::Uint64:
      if (!toUint64(v, static_cast<std::uint64_t*>(field.dst))) return wrongType(v, field.key, "uint64");
      return Status::success();
    case Type::Number:
      if (!toDouble(v, static_cast<double*>(field.dst))) return wrongType(v, field.key, "float64");
      return Status::success();
    case Type::OptionalNumber: {
      // The conversion goes to a local first, so a failed one leaves the optional as it was.
      double d = 0;
      if (!toDouble(v, &d)) return wrongType(v, field.key, "float64");
      *static_cast<std::optional<double>*>(field.dst) = d;
      return Status::success();
    }
    case Type::TextList: {
      if (v.kind != Kind::Array) return wrongType(v, field.key, "[]string");
      // Built aside and moved in at the end: a wrong element leaves the old list intact, and a
      // duplicate key replaces the list rather than extending it. A null element becomes an empty
      // string.
      std::vector<std::string> list;
      list.reserve(v.items.size());
      for (const Value& item : v.items) {
        if (item.kind == Kind::Null) {
          list.emplace_back();
        } else if (item.kind == Kind::String) {
          list.push_back(item.text);
        } else {
          return wrongType(item, field.key, "[]string");
        }
      }
      *static_cast<std::vector<std::string>*>(field.dst) = std::move(list);
      return Status::success();
    }
    case Type::Custom: break;
  }
  return Status::success();
}

Status Fields::decode(const Value& document) const { return decodeDocument(document); }

template <class Doc>
Status Fields::decodeDocument(Doc& document) const {
  if (document.isNull()) return Status::success();
  if (document.kind != Kind::Object) {
    return Status::failure("cannot decode " + std::string(kindName(document.kind)) + " into an object");
  }
  for (auto& [key, value] : document.members) {
    const Field* field = find(key);
    if (!field) {
      if (refuseUnknown_) return Status::failure("unknown field \"" + key + "\"");
      continue;
    }
    Status st = apply(*field, value);
    if (!st.ok()) return st;
  }
  return Status::success();
}

Status Fields::decodeText(std::string_view text) const {
  Value v;
  Status st = parse(text, &v);
  if (!st.ok()) return st;
  // v is not const, so Doc is Value and apply may move strings out of the tree, which is dropped
  // on return. A custom decoder must copy any decoded text it wants to keep.
  return decodeDocument(v);
}

}  // namespace kv::json
