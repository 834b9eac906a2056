#include <gtest/gtest.h>
#include <pthread.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "common/json.h"

namespace kv::json {
namespace {

struct Record {
  std::string name;
  bool flag = false;
  std::int64_t count = 0;
  std::uint64_t id = 0;
  double x = 0;
  std::optional<double> ms;
  std::vector<std::string> tags;
};

// The returned Fields holds pointers into r, so r must outlive it. Members that the text does not
// mention keep their values.
Fields recordFields(Record& r) {
  Fields f;
  f.text("name", &r.name)
      .boolean("flag", &r.flag)
      .int64("count", &r.count)
      .uint64("id", &r.id)
      .number("x", &r.x)
      .optionalNumber("ms", &r.ms)
      .textList("tags", &r.tags);
  return f;
}

TEST(JsonParse, AcceptsAndRefusesWholeDocuments) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Any value may stand alone as a document, with white space around it, but nothing else may
  // follow it.
  const Case cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n{\"a\":[1,2,{}]} \n", true},
      {"null", true},
      {"-0", true},
      {"1.5e-3", true},
      {"", false},
      {"   ", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {"01", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"1e", false},
      {"tru", false},
      {"nul", false},
      {"\"abc", false},
      {"\"a\nb\"", false},  // raw control character in a string
      {"\"\\x\"", false},   // unknown escape
      {"\"\\u12\"", false},
      {"{'a':1}", false},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
  };
  for (const auto& c : cases) {
    Value v;
    EXPECT_EQ(parse(c.text, &v).ok(), c.ok) << c.text;
  }
}

TEST(JsonParse, StringsBecomeValidUtf8) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Malformed text inside a string is replaced by U+FFFD, not refused. A surrogate pair is joined:
  // d83d and de00 give 0x10000 + 0xF400 + 0x200 = U+1F600, the bytes F0 9F 98 80.
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},    // lone high surrogate
      {R"("\udc00x")", "\xEF\xBF\xBDx"},  // lone low surrogate
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},  // high then non-low
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},                                                         // invalid byte
      {"\"\xC3\"", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate: per byte
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    Value v;
    ASSERT_TRUE(parse(c.text, &v).ok()) << c.text;
    EXPECT_EQ(v.text, c.want) << c.text;
  }
}

// Long plain runs are scanned a word at a time: a byte that ends the run
// must be found wherever it falls within a word.
TEST(JsonParse, SpecialBytesAnywhereInLongStrings) {
  struct Special {
    std::string literal;
    std::string decoded;
    bool ok;
  };
  // An invalid byte is replaced, but a raw control character fails the parse. The quote is
  // special: it ends the string early.
  const Special specials[] = {
      {"\\n", "\n", true}, {"\xC3\xA9", "\xC3\xA9", true}, {"\xFF", "\xEF\xBF\xBD", true}, {"\x1F", "", false},
      {"\"", "", true},
  };
  for (const Special& special : specials) {
    // The filler before and after adds up to 19 bytes, so the special one visits offsets 0 to 19
    // and meets each place in an eight-byte word at least twice.
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(19 - at, 'b');
      const bool endsEarly = special.literal == "\"";
      const std::string text = "\"" + before + special.literal + after + (endsEarly ? "" : "\"");
      Value v;
      const bool parsed = parse(text, &v).ok();
      if (endsEarly) {
        // Only at offset 19 is nothing left after the closing quote, so only that text is a whole
        // document.
        EXPECT_EQ(parsed, after.empty()) << text;  // the string closed before the rest
        continue;
      }
      ASSERT_EQ(parsed, special.ok) << text;
      if (parsed) {
        EXPECT_EQ(v.text, before + special.decoded + after) << text;
      }
    }
  }
}

TEST(JsonParse, KeepsRawSpansAndNumberLiterals) {
  Value v;
  // raw keeps the source spelling, with escapes and inner spaces but without the space around the
  // value. text holds the decoded string, or the number exactly as written, so "-12.50e1" is not
  // normalised.
  ASSERT_TRUE(parse(R"( {"b" : "ri\u0067ht", "n": -12.50e1, "z":[ 1 , 2 ]} )", &v).ok());
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].second.raw, R"("ri\u0067ht")");
  EXPECT_EQ(v.members[0].second.text, "right");
  EXPECT_EQ(v.members[1].second.text, "-12.50e1");
  EXPECT_EQ(v.members[2].second.raw, "[ 1 , 2 ]");
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  Value v;
  std::size_t used = 0;
  ASSERT_TRUE(parseFirst(R"({"a":1} trailing garbage)", &v, &used).ok());
  // The count stops right after the closing brace: {"a":1} is 7 bytes, and the space after it is
  // not included.
  EXPECT_EQ(used, 7u);
  EXPECT_FALSE(parseFirst(R"({"a":)", &v).ok());
  EXPECT_FALSE(parseFirst("", &v).ok());
}

// Runs `body` to its end on a thread whose stack is `stackBytes`.
void onSmallStack(std::size_t stackBytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(started, 0);
  pthread_join(thread, nullptr);
}

// Arrays and objects nested `depth` levels in all: [{"a":[{"a":[]}]}].
std::string nested(int depth) {
  std::string open, close;
  for (int level = 1; level <= depth; ++level) {
    const bool array = level % 2 == 1;
    open += array ? "[" : level < depth ? "{\"a\":" : "{";
    close.insert(0, array ? "]" : "}");
  }
  return open + close;
}

TEST(JsonParse, NestingHasABoundAndStaysWithinASmallStack) {
  // Parsing, copying and destroying the deepest accepted tree all recurse
  // once per level. 512 KiB is what a thread gets by default on macOS, and
  // on Linux under a stack limit of 512 KiB.
  constexpr std::size_t kSmallStack = 512 * 1024;
  onSmallStack(kSmallStack, [] {
    for (const std::string& text : {nested(kDepthMax), nested(kDepthMax - 1)}) {
      Value v;
      const Status st = parse(text, &v);
      EXPECT_TRUE(st.ok()) << st.message();
      const Value copy = v;
      EXPECT_EQ(copy.raw.size(), text.size());
    }
    Record r;
    EXPECT_TRUE(recordFields(r).decodeText(R"({"name":"a","unknown":)" + nested(kDepthMax - 1) + "}").ok());
    EXPECT_EQ(r.name, "a");

    for (const std::string& text : {nested(kDepthMax + 1), std::string(1000, '['), std::string(100000, '['),
                                    R"({"name":"a","unknown":)" + nested(kDepthMax) + "}"}) {
      Value v;
      const Status st = parse(text, &v);
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(st.message(), "exceeded max depth");
    }
  });
}

TEST(JsonFields, MatchesKeysExactlyThenIgnoringCase) {
  Record r;
  ASSERT_TRUE(recordFields(r).decodeText(R"({"NAME":"a","Flag":true,"unknown":{"x":[1]}})").ok());
  EXPECT_EQ(r.name, "a");
  EXPECT_TRUE(r.flag);

  // Exact match beats an earlier case-folded one; the later duplicate wins.
  struct Two {
    std::string lower, upper;
  } t;
  Fields f;
  f.text("key", &t.lower).text("KEY", &t.upper);
  // "KEY" reaches upper by its exact match although lower is bound first. "Key" matches neither
  // exactly and must not overwrite upper, and "key" then leaves "3" in lower.
  ASSERT_TRUE(f.decodeText(R"({"KEY":"1","Key":"2","key":"3"})").ok());
  EXPECT_EQ(t.upper, "1");
  EXPECT_EQ(t.lower, "3");

  Record k;
  // The Kelvin sign U+212A folds to k and the long s U+017F folds to s. Neither key here spells a
  // bound name after folding, so both are skipped as unknown.
  ASSERT_TRUE(recordFields(k)
                  .decodeText("{\"na\xE2\x84\xAA"
                              "e\":\"kelvin\",\"\xC5\xBF"
                              "x\":1}")
                  .ok())
      << "U+212A folds to k only where k is expected";
  EXPECT_EQ(k.name, "");
  ASSERT_TRUE(recordFields(k).decodeText("{\"fla\xE2\x84\xAA\":true}").ok());
  EXPECT_FALSE(k.flag);
  // Here the long s stands where an s is expected, so the key does match "tags".
  ASSERT_TRUE(recordFields(k).decodeText("{\"tag\xC5\xBF\":[\"a\"]}").ok());
  EXPECT_EQ(k.tags, std::vector<std::string>{"a"});
}

TEST(JsonFields, LaterDuplicateWinsAndNullKeeps) {
  Record r;
  // "COUNT" folds to the same field as "count", so it counts as a duplicate and its 2 wins. The
  // null leaves "x" in place.
  ASSERT_TRUE(recordFields(r).decodeText(R"({"count":1,"COUNT":2,"name":"x","name":null})").ok());
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.name, "x");
  Record n;
  // A null document is accepted and changes nothing; any other value that is not an object is
  // refused.
  EXPECT_TRUE(recordFields(n).decodeText("null").ok());
  EXPECT_FALSE(recordFields(n).decodeText("[]").ok());
  EXPECT_FALSE(recordFields(n).decodeText("\"x\"").ok());
}

TEST(JsonFields, NumberKinds) {
  struct Case {
    std::string json;
    bool ok;
  };
  // Integer fields take only plain integer literals in range, so 1e2 fails although its value is
  // whole. For doubles, overflow (1e309) is an error but underflow (1e-400) is accepted. A null
  // inside a text list is allowed, a number there is not.
  const Case cases[] = {
      {R"({"count":9223372036854775807})", true},
      {R"({"count":-9223372036854775808})", true},
      {R"({"count":9223372036854775808})", false},
      {R"({"count":1.0})", false},
      {R"({"count":1e2})", false},
      {R"({"count":"1"})", false},
      {R"({"id":18446744073709551615})", true},
      {R"({"id":18446744073709551616})", false},
      {R"({"id":-1})", false},
      {R"({"id":-0})", true},
      {R"({"x":1e308})", true},
      {R"({"x":1e309})", false},
      {R"({"x":1e-400})", true},
      {R"({"x":true})", false},
      {R"({"flag":1})", false},
      {R"({"name":1})", false},
      {R"({"tags":["a",null,"b"]})", true},
      {R"({"tags":["a",1]})", false},
      {R"({"tags":"a"})", false},
  };
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(recordFields(r).decodeText(c.json).ok(), c.ok) << c.json;
  }
  Record r;
  ASSERT_TRUE(recordFields(r).decodeText(R"({"ms":0,"x":-0.25})").ok());
  // An optional number tells a given 0 from an absent value.
  ASSERT_TRUE(r.ms.has_value());
  EXPECT_EQ(*r.ms, 0.0);
  EXPECT_EQ(r.x, -0.25);
}

TEST(JsonFields, RefusesUnknownKeysWhenAsked) {
  Record r;
  Fields f = recordFields(r);
  f.refuseUnknownKeys();
  // Refusing unknown keys does not turn off case-insensitive matching: "Name" still finds "name".
  EXPECT_TRUE(f.decodeText(R"({"Name":"a"})").ok());
  EXPECT_FALSE(f.decodeText(R"({"name":"a","other":1})").ok());
}

TEST(JsonFields, CustomFieldSeesRawToken) {
  std::string raw;
  bool sawNull = false;
  Fields f;
  // The handler gets the undecoded token and is also called for null, whereas the built-in text
  // field keeps its old value then.
  f.custom("button", [&](const Value& v) {
    raw = std::string(v.raw);
    sawNull = v.isNull();
    return true;
  });
  ASSERT_TRUE(f.decodeText(R"({"button": "le\u0066t" })").ok());
  EXPECT_EQ(raw, R"("le\u0066t")");
  ASSERT_TRUE(f.decodeText(R"({"button":null})").ok());
  EXPECT_TRUE(sawNull);
}

TEST(JsonWrite, EscapesAndOrder) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"sesi\xC3\xB3n", "\"sesi\xC3\xB3n\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"/", R"("/")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  std::string line;
  // Members appear in call order, and close() adds the final brace.
  ObjectWriter(line)
      .text("kind", "x")
      .integer("size", -3)
      .unsignedInteger("id", 18446744073709551615ull)
      .boolean("ok", true)
      .number("ms", 12.5)
      .textList("l", {"a"})
      .raw("r", "{}")
      .close();
  EXPECT_EQ(line, R"({"kind":"x","size":-3,"id":18446744073709551615,"ok":true,"ms":12.5,"l":["a"],"r":{}})");
}

TEST(JsonWrite, NumbersShortestWithoutExponent) {
  struct Case {
    double v;
    std::string want;
  };
  // Plain decimals are used from 1e-6 up to, but not including, 1e21; beyond that an exponent
  // appears. Two to the 55th is 36028797018963968, but the 16 digits 3602879701896397 already read
  // back to it, so the last place is filled with a zero.
  const Case cases[] = {
      {12.5, "12.5"},
      {0.042, "0.042"},
      {100, "100"},
      {0, "0"},
      {-1.25, "-1.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234567.891, "1234567.891"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.001234, "0.001234"},
      {-0.0, "-0"},
      {std::ldexp(1.0, 55), "36028797018963970"},
      {999999999999999868928.0, "999999999999999900000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {123e-20, "1.23e-18"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendNumber(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
    double back = 0;
    Value v;
    ASSERT_TRUE(parse(out, &v).ok());
    ASSERT_TRUE(toDouble(v, &back));
    // This comparison treats -0.0 and 0.0 as equal; in this table only the text check tells them
    // apart.
    EXPECT_EQ(back, c.v);
  }
  std::string nan;
  // JSON has no form for NaN, so null is written in its place.
  appendNumber(nan, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan, "null");
}

// The C++ library's shortest round-trip digits, the reference where the
// library has them: macOS's has floating-point to_chars only from 13.3 on
// (which is why the writer does without), so a Mac build checks the round
// trip alone.
#if !defined(__APPLE__)
#define KV_REFERENCE_DIGITS 1
// A number text's significant digits: no sign, point, exponent, nor leading
// or trailing zeros.
std::string significantDigits(std::string_view text) {
  // A zero is dropped while no other digit has been seen, and trailing zeros are removed
  // afterwards: "-0.00120e5" gives "12", and any zero gives an empty string.
  std::string digits;
  for (const char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits.push_back(c);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// Without a precision argument, to_chars gives the shortest digits that read back. Only digits are
// compared here; a misplaced point or exponent is caught by the read-back check.
std::string shortestDigitsByToChars(double v) {
  char buf[64];
  return significantDigits(
      std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr));
}
#endif

TEST(JsonWrite, NumbersAreTheShortestTextThatReadsBack) {
  // These sit at the edges: the zeros, the range limits and both sides of the switches to exponent
  // form. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself is
  // rounded.
  std::vector<double> values = {
      0.0,
      -0.0,
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::epsilon(),
      1e-6,
      std::nextafter(1e-6, 0.0),
      1e21,
      std::nextafter(1e21, 0.0),
      9007199254740993.0,
      5e-324,
      2.2250738585072009e-308,
  };
  // Powers of two have unevenly spaced neighbours, where the correctly
  // rounded digits at a precision can miss while a neighbour reads back.
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
  for (int e = -30; e <= 30; ++e) values.push_back(std::pow(10.0, e));
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(20261217);
  for (int i = 0; i < 50000; ++i) {
    // Random bit patterns spread over all exponents, which a uniform range would not. Infinities
    // and NaN are left out because they cannot read back as numbers.
    const std::uint64_t bits = random();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    // Values of everyday size (coordinates, milliseconds) as well.
    values.push_back(std::uniform_real_distribution<double>(-1e4, 1e4)(random));
  }
  int mismatches = 0;
  for (const double v : values) {
    std::string out;
    appendNumber(out, v);
#if KV_REFERENCE_DIGITS
    const std::string want = shortestDigitsByToChars(v);
    // The counter goes up only when the digits differ, and only the first ten mismatches are
    // printed. The final check on the count still sees the rest.
    if (significantDigits(out) != want && ++mismatches <= 10) ADD_FAILURE() << out << " has other digits than " << want;
#endif
    Value parsed;
    double back = 0;
    // The signs are compared separately because -0.0 == 0.0 holds, so a lost minus on zero would
    // go unnoticed.
    if (!parse(out, &parsed).ok() || !toDouble(parsed, &back) || back != v || std::signbit(back) != std::signbit(v)) {
      if (++mismatches <= 10) ADD_FAILURE() << out << " does not read back";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kv::json
