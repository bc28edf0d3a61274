// Interruption of long calls by their caller.
//
// The engine never looks at signals itself. A caller that wants its long calls
// to stop early (for example on Ctrl-C) passes an InterruptCheck; the long
// loops (decode steps, batch items, ranked descriptions, layers while loading)
// poll it and unwind with Interrupted when it reports a pending interruption.
// Nothing the engine keeps is changed by an interrupted call.
#pragma once

namespace tovrel {

struct InterruptCheck {
    // True when the call should stop. Called on the calling thread between
    // units of work; it may record why (the caller's own business).
    bool (*pending)(void* context) = nullptr;
    void* context = nullptr;
};

// Thrown by poll_interrupt; carries nothing (the caller knows why).
struct Interrupted {};

// Throws Interrupted when `check` is given and reports a pending interruption.
inline void poll_interrupt(const InterruptCheck* check) {
    if (check != nullptr && check->pending != nullptr && check->pending(check->context)) throw Interrupted{};
}

}  // namespace tovrel
