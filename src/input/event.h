#pragma once

// One input action as the host application sends it: a JSON object per line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::input {

// A mouse button: 0 left, 1 middle, 2 right; -1 when the JSON value named no
// button. Decoded from the value's token exactly as written, so only the
// numbers 0, 1, 2 and the strings "", "left", "middle", "right" name one.
using MouseButton = std::int32_t;

MouseButton buttonFromToken(std::string_view rawToken);

// The "type" of an event, decoded once. Unknown stands for any other text
// (and for a missing type); no mode accepts it.
enum class EventType { Unknown, Move, Down, Up, KeyDown, KeyUp, Scroll, Click, Drag, Key, Type };

EventType eventTypeFromName(std::string_view name);
// The name as sent ("keyDown"); "" for Unknown.
std::string_view eventTypeName(EventType type);

struct Event {
  EventType Type = EventType::Unknown;
  double X = 0;
  double Y = 0;
  MouseButton Button = 0;
  std::int64_t Delta = 0;
  std::string Code;
  std::string Text;
  std::string Reason;  // carried along; nothing reads it
  double X2 = 0;
  double Y2 = 0;
  std::int64_t Count = 0;
  std::vector<std::string> Modifiers;
};

// Decodes one line (without its line end) holding exactly one JSON value.
// Keys match ignoring letter case and the later duplicate wins; a value of
// the wrong kind, a non-object other than null, a syntax error or trailing
// text fails. Invalid UTF-8 in strings becomes U+FFFD.
bool decodeEvent(std::string_view line, Event* out);

}  // namespace kv::input
