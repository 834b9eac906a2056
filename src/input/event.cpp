#include "input/event.h"

#include "common/json.h"

namespace kv::input {

MouseButton buttonFromToken(std::string_view rawToken) {
  if (rawToken == "0" || rawToken == "\"\"" || rawToken == "\"left\"") return 0;
  if (rawToken == "1" || rawToken == "\"middle\"") return 1;
  if (rawToken == "2" || rawToken == "\"right\"") return 2;
  return -1;
}

bool decodeEvent(std::string_view line, Event* out) {
  Event e;
  kv::json::Fields fields;
  fields.text("type", &e.Type)
      .number("x", &e.X)
      .number("y", &e.Y)
      .custom("button",
              [&e](const kv::json::Value& v) {
                e.Button = buttonFromToken(v.raw);
                return true;
              })
      .int64("delta", &e.Delta)
      .text("code", &e.Code)
      .text("text", &e.Text)
      .text("reason", &e.Reason)
      .number("x2", &e.X2)
      .number("y2", &e.Y2)
      .int64("count", &e.Count)
      .textList("modifiers", &e.Modifiers);
  if (!fields.decodeText(line).ok()) return false;
  *out = std::move(e);
  return true;
}

}  // namespace kv::input
