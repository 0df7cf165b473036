// The bridge's policy page must state exactly what the bridge does: its
// four tables are read back and held to the code, the words it quotes
// included. The tables of the rig's states are held to rig_states.h; the
// rules a datagram passes and the drain, to what the receive step does.
#include "bridge/bridge_policy.h"
#include "bridge/freshness.h"
#include "bridge/rig_states.h"
#include "relay/receive_step.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using rig_tools::BridgeSend;
using rig_tools::Held;
using rig_tools::RigEvent;
using rig_tools::RigState;
using rig_tools::Told;
using rig_tools::ToRig;
using rig_tools::When;

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Every row of the page's tables, as its cells.
std::vector<std::vector<std::string>> table_rows()
{
    std::ifstream in(BRIDGE_POLICY_DOC);
    EXPECT_TRUE(in.good()) << BRIDGE_POLICY_DOC;
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| ", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream cells_in(line.substr(1));
        for (std::string cell; std::getline(cells_in, cell, '|');) cells.push_back(trim(cell));
        rows.push_back(cells);
    }
    return rows;
}

// The rows of the table whose heading row starts with `first_heading`.
std::vector<std::vector<std::string>> table(const std::string& first_heading, std::size_t columns)
{
    std::vector<std::vector<std::string>> found;
    bool in_table = false;
    for (const auto& cells : table_rows()) {
        if (!cells.empty() && cells[0].rfind("---", 0) == 0) continue;
        if (cells.size() == columns && cells[0] == first_heading) {
            in_table = true;
            continue;
        }
        if (in_table && cells.size() != columns) break;
        if (in_table) found.push_back(cells);
    }
    EXPECT_FALSE(found.empty()) << "no table headed \"" << first_heading << "\" with " << columns << " columns";
    return found;
}

const std::string limit = rig_tools::seconds_text(rig_tools::Freshness::limit);

const std::map<std::string, RigState> states = {
    {"parked", RigState::parked},
    {"moving", RigState::moving},
    {"parked by silence", RigState::parked_by_silence},
    {"parked by the owner", RigState::parked_by_owner},
    {"stopped", RigState::stopped},
};

using Row = std::tuple<RigState, RigEvent, RigState, ToRig, Held, Told>;

TEST(PolicyDocTest, TheEventTableIsTheBridgesTable)
{
    const std::map<std::string, RigEvent> events = {
        {"a datagram", RigEvent::datagram},
        {"a datagram while a backlog is drained", RigEvent::drained_datagram},
        {rig_tools::seconds_text(rig_tools::BridgePolicy::rest_time) + " of silence", RigEvent::silence},
        {"the owner parks", RigEvent::owner_parks},
        {"the owner lets go", RigEvent::owner_lets_go},
        {"the monitor stops", RigEvent::stop},
    };
    const std::map<std::string, ToRig> sent = {
        {"it", ToRig::it},
        {"nothing", ToRig::nothing},
        {"the rest form " + std::to_string(rig_tools::BridgePolicy::rest_copies) + " times",
         ToRig::rest_form_three_times},
    };
    const std::map<std::string, Held> held = {
        {"", Held::kept},
        {"it, in place of one held before", Held::it},
        {"dropped", Held::dropped},
    };
    // Each note by the words it starts with, as the page quotes it.
    const std::vector<std::pair<std::string, Told>> notes = {
        {"", Told::nothing},
        {"\"the owner parked the rig from the live view: ", Told::owner_parked},
        {"\"no telemetry for " + rig_tools::seconds_text(rig_tools::BridgePolicy::rest_time) + ": ", Told::silence},
        {"\"telemetry is back: ", Told::back},
        {"\"the owner let the rig move again from the live view\"", Told::owner_let_go},
    };
    std::vector<Row> documented;
    for (const auto& cells : table("state", 6)) {
        SCOPED_TRACE(cells[0] + " | " + cells[1]);
        ASSERT_TRUE(events.count(cells[1]));
        ASSERT_TRUE(states.count(cells[2]));
        ASSERT_TRUE(sent.count(cells[3]));
        ASSERT_TRUE(held.count(cells[4])) << cells[4];
        std::optional<Told> told;
        for (const auto& [words, note] : notes)
            if ((words.empty() && cells[5].empty()) || (!words.empty() && cells[5].rfind(words, 0) == 0)) told = note;
        ASSERT_TRUE(told) << cells[5];
        std::vector<RigState> from;
        if (cells[0] == "any but stopped") {
            for (const auto& [name, state] : states)
                if (state != RigState::stopped) from.push_back(state);
        } else {
            ASSERT_TRUE(states.count(cells[0]));
            from.push_back(states.at(cells[0]));
        }
        for (const RigState state : from)
            documented.emplace_back(state, events.at(cells[1]), states.at(cells[2]), sent.at(cells[3]),
                                    held.at(cells[4]), *told);
    }
    std::vector<Row> coded;
    for (const rig_tools::RigRule& rule : rig_tools::rig_rules)
        coded.emplace_back(rule.state, rule.event, rule.next, rule.to_rig, rule.held, rule.told);
    std::sort(documented.begin(), documented.end());
    std::sort(coded.begin(), coded.end());
    EXPECT_EQ(documented, coded) << "the page and rig_states.h list different rows";
}

TEST(PolicyDocTest, TheStateTableSaysWhenTheRestFormRepeatsAndWhenSilenceIsJudged)
{
    const std::map<std::string, When> when = {
        {"no", When::never},
        {"always", When::always},
        {"while a sender is followed and nothing is drained", When::while_following},
    };
    std::set<RigState> documented;
    for (const auto& cells : table("state", 4)) {
        SCOPED_TRACE(cells[0]);
        ASSERT_TRUE(states.count(cells[0]));
        ASSERT_TRUE(when.count(cells[2])) << cells[2];
        ASSERT_TRUE(when.count(cells[3])) << cells[3];
        const rig_tools::StateRule rule = rig_tools::state_rule(states.at(cells[0]));
        EXPECT_EQ(when.at(cells[2]), rule.rest_repeats);
        EXPECT_EQ(when.at(cells[3]), rule.silence_judged);
        documented.insert(states.at(cells[0]));
    }
    EXPECT_EQ(documented.size(), states.size());
}

// The receive step with a bridge target (and a plain one), on a clock of
// its own, with what it sent and told.
class Monitor {
public:
    static constexpr host_os::Endpoint game{0x7F000001, 40000};

    explicit Monitor(std::uint32_t game_address = 0, bool relaying = true)
        : step_(rig_tools::BridgePolicy(rig_tools::default_full_scale_g, game_address), relaying,
                rig_tools::Bridging::targets)
    {
    }

    // A pass at `seconds` that takes these datagrams.
    void pass(double seconds, const std::vector<rig_tools::Received>& batch = {})
    {
        step_.pass(batch.data(), batch.size(), at(seconds), false, out_);
        for (const rig_tools::Bridged& bridged : out_.bridged) bridged_.push_back(bridged.send);
        for (const std::string& note : out_.notes) notes_.push_back(note);
    }
    // A pass that takes one datagram from `sender`.
    void datagram(double seconds, host_os::Endpoint sender, std::uint32_t sequence, double waited = -1)
    {
        packets_.push_back(test_support::telemetry(sequence, seconds));
        pass(seconds, {{reinterpret_cast<const std::uint8_t*>(&packets_.back()), sizeof(tarn::TelemetryPacket), sender,
                        waited}});
    }
    std::vector<std::string> take_notes() { return std::exchange(notes_, {}); }
    // The datagrams whose motion reached the rig since the last call, by sequence number.
    std::vector<std::uint32_t> take_motion()
    {
        std::vector<std::uint32_t> motion;
        for (const BridgeSend& send : bridged_)
            if (send.what == BridgeSend::What::motion) motion.push_back(send.packet.sequence);
        bridged_.clear();
        return motion;
    }
    const rig_tools::ReceiveStep& step() const { return step_; }

private:
    static rig_tools::Clock::time_point at(double seconds)
    {
        return rig_tools::Clock::time_point(
            std::chrono::duration_cast<rig_tools::Clock::duration>(std::chrono::duration<double>(100 + seconds)));
    }

    rig_tools::ReceiveStep step_;
    rig_tools::PassOut out_;
    std::deque<tarn::TelemetryPacket> packets_;  // where the batch's bytes stay put
    std::vector<BridgeSend> bridged_;
    std::vector<std::string> notes_;
};

// A quoted note of the page, its A and B the senders named and ADDRESS the
// game's: true when `note` says it (up to the page's "…").
bool says(const std::string& quoted, const std::string& note, host_os::Endpoint a, host_os::Endpoint b)
{
    std::string words = quoted.substr(1, quoted.rfind('"') - 1);
    const std::pair<std::string, std::string> names[] = {{" ADDRESS", host_os::address_text(a.address)},
                                                         {" A", host_os::endpoint_text(a)},
                                                         {" B", host_os::endpoint_text(b)}};
    for (const auto& [name, text] : names)
        for (std::size_t at = words.find(name); at != std::string::npos; at = words.find(name, at + 1))
            if (at + name.size() == words.size() ||
                std::string(";: ").find(words[at + name.size()]) != std::string::npos)
                words.replace(at + 1, name.size() - 1, text);
    if (words.size() >= 4 && words.compare(words.size() - 4, 4, " \u2026") == 0)
        return note.rfind(words.substr(0, words.size() - 4), 0) == 0;
    return note == words;
}

// Each rule of "Which datagram is a datagram", in the page's order: a
// datagram that breaks it and every rule below it that it can is left out
// with the first one's words (and told once), so the code checks them in
// that order.
TEST(PolicyDocTest, TheRulesADatagramPassesAreCheckedInThePagesOrderAndTellItsWords)
{
    const std::vector<std::vector<std::string>> rules = table("rule", 3);
    std::vector<std::string> order(rules.size());
    std::transform(rules.begin(), rules.end(), order.begin(), [](const auto& cells) { return cells[0]; });
    const std::set<std::string> known = {"in order", "fresh", "the game only", "one sender"};
    ASSERT_EQ(std::set<std::string>(order.begin(), order.end()), known);
    ASSERT_EQ(order.size(), known.size());
    const host_os::Endpoint game = Monitor::game, other_port{0x7F000001, 40001}, other_address{0x7F000002, 40001};
    for (std::size_t row = 0; row < rules.size(); ++row) {
        SCOPED_TRACE(rules[row][0]);
        const std::set<std::string> broken(order.begin() + static_cast<std::ptrdiff_t>(row), order.end());
        Monitor monitor(game.address, false);
        monitor.datagram(0.0, game, 10);  // the game is followed
        monitor.take_notes();
        monitor.take_motion();
        // One datagram that breaks as many of these rules as it can at once.
        host_os::Endpoint sender = game;
        std::uint32_t sequence = 11;
        if (broken.contains("one sender")) sender = other_port;
        if (broken.contains("the game only")) sender = other_address;
        if (broken.contains("in order")) sender = game, sequence = 10;
        const double waited = broken.contains("fresh") ? 0.6 : -1;
        for (int again = 0; again < 2; ++again, ++sequence) {
            monitor.datagram(0.01 + again * 0.01, sender, sequence, waited);
            EXPECT_TRUE(monitor.take_motion().empty()) << "left out";
            const std::vector<std::string> notes = monitor.take_notes();
            const std::string& quoted = rules[row][2];
            if (quoted.empty() || again > 0) {
                EXPECT_TRUE(notes.empty()) << (notes.empty() ? "" : notes[0]);
            } else {
                ASSERT_EQ(notes.size(), 1u);
                EXPECT_TRUE(says(quoted.substr(0, quoted.rfind('"') + 1), notes[0], game, sender)) << notes[0];
            }
            if (broken.contains("in order")) break;  // the same again is the same repeat
        }
    }
}

// Each row of the drain's table, as the step does it (with the plain relay
// held to the same rows). The backlog: the loop held up from 0.1 s to 1 s,
// while the game sent a datagram every 10 ms.
TEST(PolicyDocTest, TheDrainTableIsWhatTheStepDoes)
{
    const std::map<std::string, std::string> rows = {
        {"the loop is held up longer than " + limit + " again", "held up again"},
        {"the socket is empty, or " + std::to_string(rig_tools::Freshness::drain_limit.count()) +
             " ms of draining have passed",
         "ends"},
        {"the drain ends, and the held one has waited longer than " + limit +
             " in all (on this machine, as the system says, and since it was taken)",
         "too old"},
        {"a datagram of the sender followed before a switch made in this drain", "taken back"},
    };
    std::set<std::string> documented;
    for (const auto& cells : table("while draining", 2)) {
        ASSERT_TRUE(rows.count(cells[0])) << cells[0];
        documented.insert(rows.at(cells[0]));
    }
    EXPECT_EQ(documented.size(), rows.size());

    const host_os::Endpoint game = Monitor::game, replay{0x7F000001, 40001};
    const auto held_up = [&](Monitor& monitor, std::uint32_t first, std::uint32_t last, double now) {
        for (std::uint32_t n = first; n <= last; ++n) monitor.datagram(now, game, n);
    };
    {
        SCOPED_TRACE("the socket is empty: the newest goes on, once");
        Monitor monitor;
        for (std::uint32_t n = 0; n <= 10; ++n) monitor.datagram(n * 0.01, game, n);
        monitor.take_motion();
        held_up(monitor, 11, 100, 1.0);
        EXPECT_TRUE(monitor.take_motion().empty());
        EXPECT_TRUE(monitor.step().draining());
        monitor.pass(1.0);
        EXPECT_EQ(monitor.take_motion(), std::vector<std::uint32_t>{100});
        EXPECT_FALSE(monitor.step().draining());
    }
    {
        SCOPED_TRACE("held up again: the drain starts afresh, and what waited before is left out");
        Monitor monitor;
        for (std::uint32_t n = 0; n <= 10; ++n) monitor.datagram(n * 0.01, game, n);
        monitor.take_motion();
        held_up(monitor, 11, 50, 1.0);
        held_up(monitor, 51, 200, 2.0);
        monitor.pass(2.0);
        EXPECT_EQ(monitor.take_motion(), std::vector<std::uint32_t>{200});
    }
    {
        SCOPED_TRACE("held for longer than the limit in all: left out as old, and told");
        Monitor monitor;
        for (std::uint32_t n = 0; n <= 10; ++n) monitor.datagram(n * 0.01, game, n);
        monitor.take_motion();
        monitor.take_notes();
        monitor.datagram(1.0, game, 11, 0.45);  // it had waited 0.45 s when taken
        monitor.pass(1.06);                     // held up for 0.06 s within the drain
        EXPECT_TRUE(monitor.take_motion().empty());
        const std::vector<std::string> notes = monitor.take_notes();
        EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                [](const std::string& note) { return note.rfind("motion older than ", 0) == 0; }),
                  1);
        EXPECT_EQ(monitor.step().old_not_relayed(), 1u);  // the plain relay's too
    }
    {
        SCOPED_TRACE("the sender followed before a switch is followed again");
        Monitor monitor;
        for (std::uint32_t n = 0; n <= 10; ++n) monitor.datagram(n * 0.01, game, n);
        monitor.take_motion();
        monitor.take_notes();
        // The replay's datagram came first of what waited, the game's after it.
        monitor.datagram(1.0, replay, 500);
        monitor.datagram(1.0, game, 11);
        monitor.pass(1.0);
        EXPECT_EQ(monitor.take_motion(), std::vector<std::uint32_t>{11});
        const std::vector<std::string> notes = monitor.take_notes();
        EXPECT_NE(std::find_if(notes.begin(), notes.end(),
                               [&](const std::string& note) {
                                   return note.rfind("the bridge follows " + host_os::endpoint_text(game) + " again: ",
                                                     0) == 0;
                               }),
                  notes.end());
    }
}

}  // namespace
