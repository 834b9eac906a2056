#pragma once

// Automation mode: the policy that confines events to listed applications,
// and each automation event performed as one timed sequence of native steps
// that leaves nothing held when it ends, whatever happens in between.

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "input/event.h"
#include "input/synthesis.h"
#include "input/target.h"

namespace kv::input {

// An empty identifier is never allowed; the list made of the single entry
// "*" allows every other one; otherwise entries are compared exactly.
bool allowedApplication(const std::vector<std::string>& applications, std::string_view actual);

// The frontmost application must be listed.
bool applicationCheck(Synthesizer& synth, const std::vector<std::string>& applications);

// Pointer events ("move", "click", "scroll", "drag") are also judged by what
// lies under their destination.
bool needsPointerTargetCheck(const Event& e);

// The application under the event's destination (and, for a drag, under its
// end point) must be listed. A scroll at (0, 0) means the current pointer
// position.
bool pointerTargetCheck(Synthesizer& synth, const std::vector<std::string>& applications, const Rect& target,
                        const Event& e);

// Performs one validated and checked automation event.
Status applyAutomatic(Synthesizer& synth, const Rect& target, const Event& e);

}  // namespace kv::input
