/*
 * Picks the one sender whose datagrams drive the rig and queues a note when that changes. choose()
 * compares against the time set by heard() but never sets it, so the caller must call heard() once
 * a datagram is taken. A switch can be undone by take_back() until keep_switch().
 */
#include "sender_choice.h"

namespace rig_tools {

SenderChoice::Choice SenderChoice::choose(host_os::Endpoint sender, Clock::time_point now)
{
    if (game_address_ != 0 && sender.address != game_address_) {
        if (!foreign_noted_)
            notes_.push_back("the bridge follows only the game at " + host_os::address_text(game_address_) + "; " +
                             host_os::endpoint_text(sender) + " is recorded, not bridged");
        foreign_noted_ = true;
        return Choice::other;
    }
    if (following_ && sender == followed_) return Choice::followed;
    // At exactly 500 ms the followed sender already counts as silent.
    if (following_ && now - last_heard_ < silence) {
        if (!other_noted_)
            notes_.push_back("the bridge follows " + host_os::endpoint_text(followed_) + "; " +
                             host_os::endpoint_text(sender) + " is recorded, not bridged");
        other_noted_ = true;
        return Choice::other;
    }
    notes_.push_back(std::string(following_ ? "the bridge now follows " : "the bridge follows ") +
                     host_os::endpoint_text(sender) +
                     (following_ ? " (" + host_os::endpoint_text(followed_) + " fell silent)" : std::string()));
    // The first sender followed replaces nobody, so there is nothing to take back.
    switched_ = following_;
    before_ = followed_;
    heard_before_ = last_heard_;
    following_ = true;
    followed_ = sender;
    other_noted_ = false;
    return Choice::new_one;
}

bool SenderChoice::take_back(host_os::Endpoint sender)
{
    if (!switched_ || sender != before_) return false;
    notes_.push_back("the bridge follows " + host_os::endpoint_text(sender) +
                     " again: its datagrams had waited behind " + host_os::endpoint_text(followed_) +
                     "'s while the monitor was held up");
    followed_ = sender;
    // With its own older time restored, the sender can be replaced at once unless heard() is
    // called.
    last_heard_ = heard_before_;
    switched_ = false;
    other_noted_ = false;
    return true;
}

void SenderChoice::take_notes(std::vector<std::string>& notes)
{
    for (std::string& note : notes_) notes.push_back(std::move(note));
    notes_.clear();
}

}  // namespace rig_tools
