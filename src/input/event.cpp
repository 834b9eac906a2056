/*
 * Turns one line of JSON into an Event and maps type names to EventType and back. Decoding checks
 * the form of the values, not their meaning: an unknown type or button still decodes, as Unknown
 * or -1, and is left for later code to refuse.
 */
#include "input/event.h"

#include "common/json.h"

namespace kv::input {

// The token keeps its quotes, so the number 1 is the middle button while the string "1" gives -1,
// as does 1.0.
MouseButton buttonFromToken(std::string_view rawToken) {
  if (rawToken == "0" || rawToken == "\"\"" || rawToken == "\"left\"") return 0;
  if (rawToken == "1" || rawToken == "\"middle\"") return 1;
  if (rawToken == "2" || rawToken == "\"right\"") return 2;
  return -1;
}

namespace {

struct NamedType {
  std::string_view name;
  EventType type;
};
// Serves both directions of the mapping. A new EventType needs a row here, or its name decodes as
// Unknown.
constexpr NamedType kEventTypes[] = {
    {"move", EventType::Move},       {"down", EventType::Down},   {"up", EventType::Up},
    {"keyDown", EventType::KeyDown}, {"keyUp", EventType::KeyUp}, {"scroll", EventType::Scroll},
    {"click", EventType::Click},     {"drag", EventType::Drag},   {"key", EventType::Key},
    {"type", EventType::Type},
};

}  // namespace

EventType eventTypeFromName(std::string_view name) {
  for (const NamedType& entry : kEventTypes) {
    if (entry.name == name) return entry.type;
  }
  return EventType::Unknown;
}

std::string_view eventTypeName(EventType type) {
  for (const NamedType& entry : kEventTypes) {
    if (entry.type == type) return entry.name;
  }
  return {};
}

// Fills a local Event first, so *out is unchanged when decoding fails.
bool decodeEvent(std::string_view line, Event* out) {
  Event e;
  std::string typeName;
  kv::json::Fields fields;
  fields.text("type", &typeName)
      .number("x", &e.X)
      .number("y", &e.Y)
      .custom("button",
              [&e](const kv::json::Value& v) {
                e.Button = buttonFromToken(v.raw);
                // Returning true even for -1 keeps an unrecognized button from failing the whole
                // line.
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
  e.Type = eventTypeFromName(typeName);
  *out = std::move(e);
  return true;
}

}  // namespace kv::input
