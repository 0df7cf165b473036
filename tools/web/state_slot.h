// What one browser's stream sends next: one state being written at most, and
// the newest one waiting. A newer state replaces the waiting one, so a slow
// browser only misses states and nothing queues.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace rig_tools {

class StateSlot {
public:
    using State = std::shared_ptr<const std::string>;

    // A new state: true when it is to be written now (nothing is being written).
    bool offer(State state)
    {
        if (writing_) {
            waiting_ = std::move(state);
            return false;
        }
        writing_ = true;
        return true;
    }

    // Nothing may be written yet: states wait as if one were being written,
    // until `written()`.
    void hold() { writing_ = true; }

    // The write finished (or the hold ended): the state to write next, or none.
    State written()
    {
        State next = std::move(waiting_);
        waiting_.reset();
        writing_ = next != nullptr;
        return next;
    }

    bool writing() const { return writing_; }

private:
    bool writing_ = false;
    State waiting_;
};

}  // namespace rig_tools
