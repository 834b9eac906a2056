#pragma once

// Whether an event may reach the window system in the current mode. Decided
// before anything is posted; a refused event ends the run.

#include <string>
#include <vector>

#include "input/event.h"

namespace kv::input {

// Finite and within [0, 1].
bool unit(double fraction);

// `actions` is the action list of automation mode, empty in direct mode.
bool valid(bool automation, const std::vector<std::string>& actions, const Event& e);

// The rule for "key" events in automation mode: which keys, and which
// modifier combinations, automation may press.
bool validAutomaticKey(const std::vector<std::string>& actions, const Event& e);

}  // namespace kv::input
