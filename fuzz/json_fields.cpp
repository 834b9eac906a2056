// The field-table decoder. Properties: a record the table accepts, written
// back with ObjectWriter, decodes to the same record; a table that refuses
// unknown keys never accepts what the lenient one refuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz/check.h"

namespace {

struct Record {
  std::string name;
  bool flag = false;
  std::int64_t count = 0;
  std::uint64_t id = 0;
  double x = 0;
  std::optional<double> y;
  std::vector<std::string> list;
  std::string custom;  // the raw token of an accepted custom value

  bool operator==(const Record&) const = default;
};

kv::json::Fields table(Record& r) {
  kv::json::Fields f;
  f.text("name", &r.name)
      .boolean("flag", &r.flag)
      .int64("count", &r.count)
      .uint64("id", &r.id)
      .number("x", &r.x)
      .optionalNumber("y", &r.y)
      .textList("list", &r.list)
      .custom("custom", [&r](const kv::json::Value& v) {
        if (v.kind != kv::json::Kind::String) return false;
        r.custom = v.text;
        return true;
      });
  return f;
}

std::string write(const Record& r) {
  std::string out;
  kv::json::ObjectWriter w(out);
  w.text("NAME", r.name).boolean("flag", r.flag).integer("count", r.count).unsignedInteger("id", r.id);
  w.number("x", r.x);
  if (r.y) w.number("y", *r.y);
  w.textList("list", r.list).text("custom", r.custom);
  w.close();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Record strict;
  const bool strictOk = table(strict).refuseUnknownKeys().decodeText(text).ok();
  Record r;
  const bool ok = table(r).decodeText(text).ok();
  KV_FUZZ_CHECK(!strictOk || (ok && strict == r));
  if (!ok) return 0;

  const std::string written = write(r);
  Record back;
  KV_FUZZ_CHECK(table(back).refuseUnknownKeys().decodeText(written).ok());
  KV_FUZZ_CHECK(back == r);
  return 0;
}
