// The bridge's policy page must state exactly the table the bridge follows:
// its two tables of the rig's states are read back and held to the code's.
#include "bridge_policy.h"
#include "freshness.h"
#include "rig_states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using rig_tools::RestRepeat;
using rig_tools::RigEvent;
using rig_tools::RigState;
using rig_tools::Told;
using rig_tools::ToRig;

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

const std::map<std::string, RigState> states = {
    {"parked", RigState::parked},
    {"moving", RigState::moving},
    {"parked by silence", RigState::parked_by_silence},
    {"parked by the owner", RigState::parked_by_owner},
    {"stopped", RigState::stopped},
};

using Row = std::tuple<RigState, RigEvent, RigState, ToRig, Told>;

TEST(PolicyDocTest, TheEventTableIsTheBridgesTable)
{
    const std::map<std::string, RigEvent> events = {
        {"a datagram", RigEvent::datagram},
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
    // Each note by the words it starts with, as the page quotes it.
    const std::vector<std::pair<std::string, Told>> notes = {
        {"", Told::nothing},
        {"\"the owner parked the rig from the live view: ", Told::owner_parked},
        {"\"no telemetry for " + rig_tools::seconds_text(rig_tools::BridgePolicy::rest_time) + ": ", Told::silence},
        {"\"telemetry is back: ", Told::back},
        {"\"the owner let the rig move again from the live view\"", Told::owner_let_go},
    };
    std::vector<Row> documented;
    for (const auto& cells : table_rows()) {
        if (cells.size() != 5 || events.count(cells[1]) == 0) continue;
        SCOPED_TRACE(cells[0] + " | " + cells[1]);
        ASSERT_TRUE(states.count(cells[2]));
        ASSERT_TRUE(sent.count(cells[3]));
        Told told = Told::nothing;
        bool named = false;
        for (const auto& [words, note] : notes)
            if ((words.empty() && cells[4].empty()) || (!words.empty() && cells[4].rfind(words, 0) == 0)) {
                told = note;
                named = true;
            }
        ASSERT_TRUE(named) << cells[4];
        std::vector<RigState> from;
        if (cells[0] == "any but stopped") {
            for (const auto& [name, state] : states)
                if (state != RigState::stopped) from.push_back(state);
        } else {
            ASSERT_TRUE(states.count(cells[0]));
            from.push_back(states.at(cells[0]));
        }
        for (const RigState state : from)
            documented.emplace_back(state, events.at(cells[1]), states.at(cells[2]), sent.at(cells[3]), told);
    }
    std::vector<Row> coded;
    for (const rig_tools::RigRule& rule : rig_tools::rig_rules)
        coded.emplace_back(rule.state, rule.event, rule.next, rule.to_rig, rule.told);
    std::sort(documented.begin(), documented.end());
    std::sort(coded.begin(), coded.end());
    EXPECT_EQ(documented, coded) << "the page and rig_states.h list different rows";
}

TEST(PolicyDocTest, TheStateTableSaysWhenTheRestFormRepeats)
{
    const std::map<std::string, RestRepeat> repeats = {
        {"no", RestRepeat::never},
        {"always", RestRepeat::always},
        {"while a sender is followed and nothing is drained", RestRepeat::while_following},
    };
    std::size_t documented = 0;
    for (const auto& cells : table_rows()) {
        if (cells.size() != 3 || states.count(cells[0]) == 0) continue;
        ASSERT_TRUE(repeats.count(cells[2])) << cells[2];
        EXPECT_EQ(repeats.at(cells[2]), rig_tools::rest_repeat_in(states.at(cells[0]))) << cells[0];
        ++documented;
    }
    EXPECT_EQ(documented, states.size());
}

}  // namespace
