// A small recursive-descent JSON reader. Hand-written rather than built on a
// SAX library because the programs need things such parsers hide: the exact
// literal of every number, the raw bytes of every value, and U+FFFD (not an
// error) for lone surrogate escapes and invalid UTF-8.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/json.h"
#include "common/utf8.h"

namespace kv::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Quotes one byte for an error message. Control bytes are shown in hex, so a line feed reads
// '\x0a'.
std::string describe(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (static_cast<unsigned char>(c) < 0x20) {
    static const char* hex = "0123456789abcdef";
    return std::string("'\\x") + hex[(c >> 4) & 0xF] + hex[c & 0xF] + "'";
  }
  return std::string("'") + c + "'";
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Status value(Value* out, int depth) {
    skipSpace();
    if (atEnd()) return endOfInput();
    if (depth > kDepthMax) return Status::failure("exceeded max depth");
    const std::size_t start = pos_;
    Status st;
    switch (in_[pos_]) {
      case '{': st = object(out, depth); break;
      case '[': st = array(out, depth); break;
      case '"':
        out->kind = Kind::String;
        st = string(&out->text);
        break;
      case 't': st = literal("true", out, Kind::Boolean, true); break;
      case 'f': st = literal("false", out, Kind::Boolean, false); break;
      case 'n': st = literal("null", out, Kind::Null, false); break;
      default:
        if (in_[pos_] == '-' || isDigit(in_[pos_])) {
          st = number(out);
        } else {
          st = unexpected("looking for beginning of value");
        }
    }
    if (st.ok()) out->raw = in_.substr(start, pos_ - start);
    return st;
  }

  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= in_.size(); }
  std::size_t pos() const { return pos_; }

  // Reads the character at pos_, so callers must rule out the end of input first.
  Status unexpected(const char* context) const {
    return Status::failure("invalid character " + describe(in_[pos_]) + " " + context);
  }
  static Status endOfInput() { return Status::failure("unexpected end of JSON input"); }

 private:
  // Stops right after the word. In "nullx" the x is left for the caller, which rejects it as a
  // stray character.
  Status literal(std::string_view word, Value* out, Kind kind, bool b) {
    for (char c : word) {
      if (atEnd()) return endOfInput();
      if (in_[pos_] != c) return unexpected("in literal");
      ++pos_;
    }
    out->kind = kind;
    out->boolean = b;
    return Status::success();
  }

  Status number(Value* out) {
    const std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (atEnd()) return endOfInput();
    // A leading zero ends the integer part. For "01" the number is "0", and the 1 is left for the
    // caller: parse refuses it, parseFirst returns 0 and stops before it.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(in_[pos_])) {
      while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    } else {
      return unexpected("in numeric literal");
    }
    if (!atEnd() && in_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return endOfInput();
      if (!isDigit(in_[pos_])) return unexpected("after decimal point in numeric literal");
      while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    }
    if (!atEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (atEnd()) return endOfInput();
      if (!isDigit(in_[pos_])) return unexpected("in exponent of numeric literal");
      while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    }
    out->kind = Kind::Number;
    out->text.assign(in_.substr(start, pos_ - start));
    return Status::success();
  }

  bool hex4(std::size_t at, char32_t* cp) const {
    if (at + 4 > in_.size()) return false;
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = in_[at + k];
      v <<= 4;
      if (isDigit(c))
        v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<char32_t>(c - 'A' + 10);
      else
        return false;
    }
    *cp = v;
    return true;
  }

  // The first offset from `at` whose 8-byte word may hold a byte that ends a
  // plain run; the byte-wise scan takes over from there.
  std::size_t plainRun(std::size_t at) const {
    // Tests 8 bytes with one subtraction per condition. XOR with a repeated quote turns a quote
    // byte into 0; 0 minus 1 borrows to 0xFF, and masking with ~x and 0x80 keeps its top bit.
    // Subtracting 0x20 marks control bytes the same way. A borrow may also mark a neighbouring
    // byte, but only when a real hit exists, so stop is used solely as zero or not, which also
    // makes byte order irrelevant.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    auto hasZeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (at + 8 <= in_.size()) {
      std::uint64_t word;
      std::memcpy(&word, in_.data() + at, 8);
      const std::uint64_t stop = hasZeroByte(word ^ (kOnes * '"')) | hasZeroByte(word ^ (kOnes * '\\')) |
                                 ((word - kOnes * 0x20) & ~word & kHigh) | (word & kHigh);
      if (stop != 0) break;
      at += 8;
    }
    return at;
  }

  // Used for both keys and values. Each round copies a plain run, then deals with the one byte
  // that ended it: the closing quote, a control byte (refused), a non-ASCII sequence or an escape.
  Status string(std::string* out) {
    ++pos_;  // opening quote
    out->clear();
    while (true) {
      // Copy the plain run up to the next quote, backslash, control or
      // non-ASCII byte; long runs (base64 payloads) are scanned 8 bytes at a time.
      std::size_t run = plainRun(pos_);
      while (run < in_.size()) {
        unsigned char c = static_cast<unsigned char>(in_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out->append(in_, pos_, run - pos_);
      pos_ = run;
      if (atEnd()) return endOfInput();
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return Status::success();
      }
      if (c < 0x20) return unexpected("in string literal");
      if (c >= 0x80) {
        std::size_t n = utf8::sequenceLength(in_, pos_);
        if (n == 0) {
          *out += "\xEF\xBF\xBD";
          // Advancing by a single byte gives each invalid byte its own U+FFFD and lets a valid
          // sequence right behind it still be recognised.
          ++pos_;
        } else {
          out->append(in_, pos_, n);
          pos_ += n;
        }
        continue;
      }
      Status st = escape(out);
      if (!st.ok()) return st;
    }
  }

  Status escape(std::string* out) {
    ++pos_;  // backslash
    if (atEnd()) return endOfInput();
    char c = in_[pos_++];
    switch (c) {
      case '"': out->push_back('"'); return Status::success();
      case '\\': out->push_back('\\'); return Status::success();
      case '/': out->push_back('/'); return Status::success();
      case 'b': out->push_back('\b'); return Status::success();
      case 'f': out->push_back('\f'); return Status::success();
      case 'n': out->push_back('\n'); return Status::success();
      case 'r': out->push_back('\r'); return Status::success();
      case 't': out->push_back('\t'); return Status::success();
      case 'u': break;
      // Steps back so that the message names the character after the backslash.
      default: --pos_; return unexpected("in string escape code");
    }
    char32_t cp = 0;
    if (!hex4(pos_, &cp)) {
      // hex4 fails both for missing and for wrong digits; the length tells the two apart.
      if (pos_ + 4 > in_.size()) return endOfInput();
      return Status::failure("invalid character in \\u hexadecimal character escape");
    }
    pos_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      if (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' && hex4(pos_ + 2, &low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        utf8::append(*out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return Status::success();
      }
      cp = 0xFFFD;  // lone high surrogate; what follows is read on its own
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    utf8::append(*out, cp);
    return Status::success();
  }

  Status array(Value* out, int depth) {
    ++pos_;
    out->kind = Kind::Array;
    skipSpace();
    if (atEnd()) return endOfInput();
    if (in_[pos_] == ']') {
      ++pos_;
      return Status::success();
    }
    while (true) {
      out->items.emplace_back();
      // The pointer to the new element stays valid during the recursion, which grows only the
      // element's own vectors. After a comma a value is required, so "[1,]" fails here on the
      // bracket.
      Status st = value(&out->items.back(), depth + 1);
      if (!st.ok()) return st;
      skipSpace();
      if (atEnd()) return endOfInput();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return Status::success();
      }
      return unexpected("after array element");
    }
  }

  Status object(Value* out, int depth) {
    ++pos_;
    out->kind = Kind::Object;
    skipSpace();
    if (atEnd()) return endOfInput();
    if (in_[pos_] == '}') {
      ++pos_;
      return Status::success();
    }
    while (true) {
      skipSpace();
      if (atEnd()) return endOfInput();
      // Also refuses a trailing comma, as in {"a":1,}, because the closing brace is accepted only
      // when the object is empty or a value has just ended.
      if (in_[pos_] != '"') return unexpected("looking for beginning of object key string");
      out->members.emplace_back();
      auto& member = out->members.back();
      Status st = string(&member.first);
      if (!st.ok()) return st;
      skipSpace();
      if (atEnd()) return endOfInput();
      if (in_[pos_] != ':') return unexpected("after object key");
      ++pos_;
      st = value(&member.second, depth + 1);
      if (!st.ok()) return st;
      skipSpace();
      if (atEnd()) return endOfInput();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        return Status::success();
      }
      return unexpected("after object key:value pair");
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

// Judges the spelling, not the value: 1e2 and 1.0 do not count as integers.
bool Value::isIntegerLiteral() const { return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos; }

// Clears *out first, because array and object append to what is there. After a failure *out may
// hold a partly built tree.
Status parse(std::string_view text, Value* out) {
  *out = Value{};
  Parser p(text);
  Status st = p.value(out, 1);
  if (!st.ok()) return st;
  p.skipSpace();
  if (!p.atEnd()) return p.unexpected("after top-level value");
  return Status::success();
}

Status parseFirst(std::string_view text, Value* out, std::size_t* consumed) {
  *out = Value{};
  Parser p(text);
  Status st = p.value(out, 1);
  // Set only on success and counts leading white space but not trailing: " 12 x" gives 3.
  if (st.ok() && consumed) *consumed = p.pos();
  return st;
}

bool toInt64(const Value& v, std::int64_t* out) {
  if (!v.isIntegerLiteral()) return false;
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  // from_chars reports a value out of range instead of wrapping and then leaves *out unchanged, so
  // 9223372036854775808 fails without touching the field.
  auto [end, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && end == last;
}

bool toUint64(const Value& v, std::uint64_t* out) {
  if (!v.isIntegerLiteral()) return false;
  std::string_view t = v.text;
  // from_chars takes no minus sign for unsigned types, so negative zero is accepted here, while -1
  // fails below.
  if (t == "-0") {
    *out = 0;
    return true;
  }
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && end == t.data() + t.size();
}

bool toDouble(const Value& v, double* out) {
  if (v.kind != Kind::Number) return false;
  // strtod rather than from_chars: libc++ (macOS) has no floating-point
  // from_chars yet. A JSON number is valid strtod input in the "C" locale the
  // programs run in, and both round correctly. Underflow reads as zero or a
  // subnormal; overflow does not fit a double.
  char* end = nullptr;
  const double d = std::strtod(v.text.c_str(), &end);
  // The whole literal must be consumed, so a decimal point that strtod does not accept gives a
  // failure, not a truncated number. 1e999 reads as infinity and is refused with *out unchanged.
  if (end != v.text.c_str() + v.text.size() || std::isinf(d)) return false;
  *out = d;
  return true;
}

}  // namespace kv::json
