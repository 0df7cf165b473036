// The rig's state as the bridge drives it, and the table of what each event
// does to it: the tables of docs/bridge-policy.md, row for row (a test holds
// the page to them).
#pragma once

namespace rig_tools {

enum class RigState {
    parked,             // nothing moved the rig yet, or the owner let it move again
    moving,             // each fresh datagram of the followed sender goes on
    parked_by_silence,  // the followed sender fell silent
    parked_by_owner,    // the live view's Park button holds the rig
    stopped,            // the monitor stops
};

enum class RigEvent {
    datagram,  // a datagram of the followed sender that passed every rule
    silence,   // the followed sender sent nothing for the rest time
    owner_parks,
    owner_lets_go,
    stop,
};

enum class ToRig {
    nothing,
    it,                     // the datagram's motion, or the rest form when the game is not driving
    rest_form_three_times,  // each a millisecond newer than the one before
};

enum class Told { nothing, owner_parked, silence, back, owner_let_go };

struct RigRule {
    RigState state;
    RigEvent event;
    RigState next;
    ToRig to_rig;
    Told told;
};

inline constexpr RigRule rig_rules[] = {
    {RigState::parked, RigEvent::datagram, RigState::moving, ToRig::it, Told::nothing},
    {RigState::parked, RigEvent::owner_parks, RigState::parked_by_owner, ToRig::rest_form_three_times,
     Told::owner_parked},
    {RigState::moving, RigEvent::datagram, RigState::moving, ToRig::it, Told::nothing},
    {RigState::moving, RigEvent::silence, RigState::parked_by_silence, ToRig::rest_form_three_times, Told::silence},
    {RigState::moving, RigEvent::owner_parks, RigState::parked_by_owner, ToRig::rest_form_three_times,
     Told::owner_parked},
    {RigState::parked_by_silence, RigEvent::datagram, RigState::moving, ToRig::it, Told::back},
    {RigState::parked_by_silence, RigEvent::owner_parks, RigState::parked_by_owner, ToRig::rest_form_three_times,
     Told::owner_parked},
    {RigState::parked_by_owner, RigEvent::datagram, RigState::parked_by_owner, ToRig::nothing, Told::nothing},
    {RigState::parked_by_owner, RigEvent::owner_lets_go, RigState::parked, ToRig::nothing, Told::owner_let_go},
    {RigState::parked, RigEvent::stop, RigState::stopped, ToRig::rest_form_three_times, Told::nothing},
    {RigState::moving, RigEvent::stop, RigState::stopped, ToRig::rest_form_three_times, Told::nothing},
    {RigState::parked_by_silence, RigEvent::stop, RigState::stopped, ToRig::rest_form_three_times, Told::nothing},
    {RigState::parked_by_owner, RigEvent::stop, RigState::stopped, ToRig::rest_form_three_times, Told::nothing},
};

// The row for `event` in `state`: a pair without one changes nothing and
// sends nothing.
constexpr RigRule rig_rule(RigState state, RigEvent event)
{
    for (const RigRule& rule : rig_rules)
        if (rule.state == state && rule.event == event) return rule;
    return {state, event, state, ToRig::nothing, Told::nothing};
}

enum class RestRepeat {
    never,
    while_following,  // while a sender is followed and nothing is drained
    always,
};

// Whether the rest form goes every repeat time in `state`.
constexpr RestRepeat rest_repeat_in(RigState state)
{
    switch (state) {
        case RigState::parked:
        case RigState::parked_by_silence:
            return RestRepeat::while_following;
        case RigState::parked_by_owner:
            return RestRepeat::always;
        case RigState::moving:
        case RigState::stopped:
            return RestRepeat::never;
    }
    return RestRepeat::never;
}

}  // namespace rig_tools
