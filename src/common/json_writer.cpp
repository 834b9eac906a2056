/*
 * Builds JSON text by appending to a string. ObjectWriter makes one object: its member methods
 * first call key() for the comma and the quoted name, then append the value. The constructor
 * writes the opening brace and close() the matching one, so members have to be added between the
 * two. appendNumber takes the fewest digits that still identify the double from shortestDecimal,
 * then decides where the point or exponent goes.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "common/utf8.h"

namespace kv::json {

void appendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::sequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        // E2 80 A8 and E2 80 A9 are U+2028 and U+2029. JSON allows them raw inside strings, but
        // older JavaScript treats them as line ends.
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

// A decimal `digits` x 10^`exponent`.
struct Decimal {
  std::uint64_t digits = 0;
  int exponent = 0;
};

bool readsBackAs(const Decimal& d, double v) {
  char text[48];
  // Written without a decimal point, so the locale's point character cannot change what strtod
  // reads.
  std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(d.digits), d.exponent);
  return std::strtod(text, nullptr) == v;
}

// The fewest significant digits that read back as `v` (finite, not negative).
// Formatting by printf at growing precision rather than by std::to_chars:
// macOS's C++ library has floating-point to_chars only from 13.3 on. At each
// precision the correctly rounded digits are tried first; where the double's
// neighbours are unevenly spaced (a power of two) only the candidate on the
// other side of `v` may read back, so that one is tried too.
Decimal shortestDecimal(double v) {
  // Stops at 17 at the latest, because 17 significant digits identify any double. 1234.5 already
  // stops at precision 5.
  for (int precision = 1;; ++precision) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*e", precision - 1, v);
    Decimal nearest;
    const char* p = text;
    for (; *p != 'e'; ++p) {
      if (*p >= '0' && *p <= '9') nearest.digits = nearest.digits * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    // The digits were collected as one whole number, so the exponent drops by the number of digits
    // after the point: 1.2345e+03 gives 12345 and 3 - 4 = -1.
    nearest.exponent = std::atoi(p + 1) - (precision - 1);
    if (precision >= 17 || readsBackAs(nearest, v)) return nearest;
    char nearestText[48];
    std::snprintf(nearestText, sizeof nearestText, "%llue%d", static_cast<unsigned long long>(nearest.digits),
                  nearest.exponent);
    Decimal other = nearest;
    if (std::strtod(nearestText, nullptr) < v) {
      ++other.digits;
    } else {
      --other.digits;
    }
    if (other.digits != 0 && readsBackAs(other, v)) return other;
  }
}

}  // namespace

void appendNumber(std::string& out, double v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Testing the sign bit rather than v < 0 keeps the sign of negative zero, which comes out as -0.
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  Decimal d = shortestDecimal(a);
  // The neighbouring candidate can step from 9 to 10, so trailing zeros are moved into the
  // exponent. Zero itself has to be excluded or the loop would not end.
  while (d.digits != 0 && d.digits % 10 == 0) {
    d.digits /= 10;
    ++d.exponent;
  }
  const std::string digits = std::to_string(d.digits);
  const int count = static_cast<int>(digits.size());
  // Position of the first digit: the value is 0.digits x 10^point.
  const int point = d.exponent + count;
  // 1.5e21 has digits 15 and point 22, so e is 21 and the text is 1.5e+21. Zero is below 1e-6 but
  // must take the plain form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    const int e = point - 1;
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out += std::to_string(e < 0 ? -e : e);
  } else if (point <= 0) {
    out += "0.";
    // 0.05 has digits 5 and point -1, so one zero goes between "0." and the 5.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    // 1500 has digits 15 and point 4, so two zeros follow.
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

// Repeated names are not detected; each call writes another member.
void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  appendQuoted(out_, k);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::text(std::string_view k, std::string_view value) {
  key(k);
  appendQuoted(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::unsignedInteger(std::string_view k, std::uint64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view k, double value) {
  key(k);
  appendNumber(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::textList(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  out_.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out_.push_back(',');
    appendQuoted(out_, values[i]);
  }
  out_.push_back(']');
  return *this;
}

// The text is inserted unchanged, so it must already be exactly one complete JSON value.
ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
  return *this;
}

void ObjectWriter::close() { out_.push_back('}'); }

}  // namespace kv::json
