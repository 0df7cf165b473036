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
    datagram,          // a datagram of the followed sender that passed every rule
    drained_datagram,  // such a datagram, taken while a backlog is drained
    silence,           // the followed sender sent nothing for the rest time
    owner_parks,
    owner_lets_go,
    stop,
};

enum class ToRig {
    nothing,
    it,                     // the datagram's motion, or the rest form when the game is not driving
    rest_form_three_times,  // each a millisecond newer than the one before
};

// What becomes of the datagram held through a drain (the newest of a backlog).
enum class Held {
    kept,
    it,       // the event's datagram is held instead; one held before is left out as old
    dropped,  // never sent
};

enum class Told { nothing, owner_parked, silence, back, owner_let_go };

struct RigRule {
    RigState state;
    RigEvent event;
    RigState next;
    ToRig to_rig;
    Held held;
    Told told;
};

inline constexpr RigRule rig_rules[] = {
    // clang-format off
    {RigState::parked, RigEvent::datagram, RigState::moving, ToRig::it, Held::kept, Told::nothing},
    {RigState::parked, RigEvent::drained_datagram, RigState::parked, ToRig::nothing, Held::it, Told::nothing},
    {RigState::parked, RigEvent::owner_parks, RigState::parked_by_owner, ToRig::rest_form_three_times, Held::dropped, Told::owner_parked},
    {RigState::moving, RigEvent::datagram, RigState::moving, ToRig::it, Held::kept, Told::nothing},
    {RigState::moving, RigEvent::drained_datagram, RigState::moving, ToRig::nothing, Held::it, Told::nothing},
    {RigState::moving, RigEvent::silence, RigState::parked_by_silence, ToRig::rest_form_three_times, Held::dropped, Told::silence},
    {RigState::moving, RigEvent::owner_parks, RigState::parked_by_owner, ToRig::rest_form_three_times, Held::dropped, Told::owner_parked},
    {RigState::parked_by_silence, RigEvent::datagram, RigState::moving, ToRig::it, Held::kept, Told::back},
    {RigState::parked_by_silence, RigEvent::drained_datagram, RigState::parked_by_silence, ToRig::nothing, Held::it, Told::nothing},
    {RigState::parked_by_silence, RigEvent::owner_parks, RigState::parked_by_owner, ToRig::rest_form_three_times, Held::dropped, Told::owner_parked},
    {RigState::parked_by_owner, RigEvent::datagram, RigState::parked_by_owner, ToRig::nothing, Held::kept, Told::nothing},
    {RigState::parked_by_owner, RigEvent::drained_datagram, RigState::parked_by_owner, ToRig::nothing, Held::kept, Told::nothing},
    {RigState::parked_by_owner, RigEvent::owner_lets_go, RigState::parked, ToRig::nothing, Held::kept, Told::owner_let_go},
    {RigState::parked, RigEvent::stop, RigState::stopped, ToRig::rest_form_three_times, Held::dropped, Told::nothing},
    {RigState::moving, RigEvent::stop, RigState::stopped, ToRig::rest_form_three_times, Held::dropped, Told::nothing},
    {RigState::parked_by_silence, RigEvent::stop, RigState::stopped, ToRig::rest_form_three_times, Held::dropped, Told::nothing},
    {RigState::parked_by_owner, RigEvent::stop, RigState::stopped, ToRig::rest_form_three_times, Held::dropped, Told::nothing},
    // clang-format on
};

// The row for `event` in `state`: a pair without one changes nothing and
// sends nothing.
constexpr RigRule rig_rule(RigState state, RigEvent event)
{
    for (const RigRule& rule : rig_rules)
        if (rule.state == state && rule.event == event) return rule;
    return {state, event, state, ToRig::nothing, Held::kept, Told::nothing};
}

// When something is done in a state, by the time alone.
enum class When {
    never,
    while_following,  // while a sender is followed and nothing is drained
    always,
};

struct StateRule {
    RigState state;
    When rest_repeats;    // the rest form every repeat time
    When silence_judged;  // whether the followed sender's silence is the silence event
};

inline constexpr StateRule state_rules[] = {
    {RigState::parked, When::while_following, When::never},
    {RigState::moving, When::never, When::while_following},
    {RigState::parked_by_silence, When::while_following, When::never},
    {RigState::parked_by_owner, When::always, When::never},
    {RigState::stopped, When::never, When::never},
};

constexpr StateRule state_rule(RigState state)
{
    for (const StateRule& rule : state_rules)
        if (rule.state == state) return rule;
    return {state, When::never, When::never};
}

}  // namespace rig_tools
