// The session report's reading and drawing, and the live view's server.
#include "web/live_places.h"
#include "web/session_report.h"
#include "web/state_slot.h"
#include "web/stretch_drawing.h"
#include "web/web_view.h"
#include "wire/packet_fields.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(SessionReportTest, ReadsEachColumnAsTheDatagramHeldIt)
{
    // Columns in another order than the report's, with one it does not draw.
    const std::string header =
        "sender,corner_heave_3,corner_heave_2,corner_heave_1,corner_heave_0,impact,bank,brake,throttle,yaw_rate,"
        "body_accel_z,body_accel_y,body_accel_x,roll,pitch,yaw,flags,sequence,time\n";
    // The cell goes in the column yaw; the time goes on a second a row.
    const struct {
        std::string cell;
        double yaw;  // a single precision column; NaN for a gap
    } cases[] = {
        {"0.1", 0.1F},
        {"010", 10},
        {"0x1p-3", 0.125},
        {"1e60", NAN},  // beyond single precision: a gap, not an
                        // infinity
        {"1e999", NAN},
        {"inf", NAN},
        {"nan", NAN},
        {"", NAN},
        {"x", NAN},
    };
    std::string csv = header;
    for (std::size_t row = 0; row < std::size(cases); ++row)
        csv += "127.0.0.1:5000,1,2,3,4,0,0,0,0.5,0,0,0,0,0,0," + cases[row].cell + ",15," + std::to_string(row) + "," +
               std::to_string(row) + "\n";
    // Time is a double precision column.
    csv += "127.0.0.1:5000,1,2,3,4,0,0,0,0.5,0,0,0,0,0,0,0,15,9,10.1\n";
    csv += "127.0.0.1:5000,1,2,3,4,0,0,0,0.5,0,0,0,0,0,0,0,15,10,1e60\n";
    std::istringstream in(csv);
    rig_tools::Session session;
    std::string error;
    ASSERT_TRUE(rig_tools::read_session(in, session, error)) << error;
    ASSERT_EQ(session.rows, std::size(cases) + 2);
    EXPECT_EQ(session.datagrams, session.rows);
    const auto column = [&](const std::string& name) -> const rig_tools::SessionColumn& {
        const auto found = std::find_if(session.columns.begin(), session.columns.end(),
                                        [&](const rig_tools::SessionColumn& c) { return c.name == name; });
        if (found == session.columns.end()) throw std::out_of_range(name);
        return *found;
    };
    EXPECT_TRUE(column("yaw").single);
    EXPECT_FALSE(column("time").single);
    EXPECT_EQ(column("corner_heave_2").values[0], 2);
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        SCOPED_TRACE(cases[row].cell);
        const double read = column("yaw").values[row];
        EXPECT_TRUE(std::isnan(cases[row].yaw) ? std::isnan(read) : read == cases[row].yaw) << read;
    }
    EXPECT_EQ(column("time").values[std::size(cases)], 10.1);
    EXPECT_EQ(column("time").values[std::size(cases) + 1], 1e60);

    for (const auto& [text, says] : {std::pair{"", "is empty"}, std::pair{header.c_str(), "holds no datagrams"},
                                     std::pair{"time,yaw\n1,2\n", "has no column sequence"}}) {
        std::istringstream refused(text);
        EXPECT_FALSE(rig_tools::read_session(refused, session, error));
        EXPECT_NE(error.find(says), std::string::npos) << error;
    }
}

TEST(StretchDrawingTest, KeepsEverySeriesExtremesInBoundedRoomAndEveryRowWhileTheyFit)
{
    // Two series: a slow wave with one spike each way, and a ramp with gaps.
    const auto row = [](int n) {
        const float wave = n == 700 ? 55.0F : n == 1900 ? -48.0F : static_cast<float>(std::sin(n / 50.0));
        return std::array<float, 2>{wave, n % 7 == 3 ? NAN : static_cast<float>(n)};
    };
    for (const int rows : {1, 15, 16, 17, 3000}) {
        SCOPED_TRACE(rows);
        rig_tools::StretchDrawing drawing(2, 8);
        for (int n = 0; n < rows; ++n) drawing.add(n / 60.0, row(n).data());
        std::vector<double> times;
        std::vector<std::vector<float>> series;
        drawing.drawn(times, series);
        EXPECT_LE(times.size(), 16u);
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_EQ(times.front(), 0.0);
        EXPECT_EQ(times.back(), (rows - 1) / 60.0);
        for (std::size_t s = 0; s < 2; ++s) {
            std::vector<float> real;
            for (int n = 0; n < rows; ++n)
                if (!std::isnan(row(n)[s])) real.push_back(row(n)[s]);
            std::vector<float> drawn;
            for (const float value : series[s])
                if (!std::isnan(value)) drawn.push_back(value);
            EXPECT_EQ(*std::min_element(drawn.begin(), drawn.end()), *std::min_element(real.begin(), real.end()));
            EXPECT_EQ(*std::max_element(drawn.begin(), drawn.end()), *std::max_element(real.begin(), real.end()));
            if (rows <= 16 && s == 0) {
                EXPECT_EQ(drawn, real);  // while the rows fit, every value as it came
            }
        }
    }
}

TEST(SessionReportTest, ARestartFollowsTheSessionBeforeAndCountsStayExactInBoundedRoom)
{
    const std::string header =
        "time,sequence,flags,yaw,pitch,roll,body_accel_x,body_accel_y,body_accel_z,yaw_rate,"
        "throttle,brake,bank,impact,corner_heave_0,corner_heave_1,corner_heave_2,"
        "corner_heave_3\n";
    // Two sessions of 20 s, the game's clock starting again at 10 s; in each,
    // a pause every 5 s, an impact every 4 s, and 3 datagrams lost every 2 s.
    std::string csv = header;
    for (int session = 0; session < 2; ++session)
        for (int n = 0; n < 1200; ++n) {
            if (n % 120 == 60) n += 3;
            const int flags = n % 300 < 30 ? 2 : 15;
            const int impact = n % 240 < 5 ? 1 : 0;
            csv += rig_wire::real_text(10 + n / 60.0) + "," + std::to_string(n) + "," + std::to_string(flags) +
                   ",0,0,0,0,0,0,0,0,0,0," + std::to_string(impact) + ",0,0,0,0\n";
        }
    for (const std::size_t stretches : {std::size_t{4096}, std::size_t{16}}) {
        SCOPED_TRACE(stretches);
        std::istringstream in(csv);
        rig_tools::Session session;
        std::string error;
        ASSERT_TRUE(rig_tools::read_session(in, session, error, stretches)) << error;
        EXPECT_EQ(session.datagrams, 2u * 1170);
        EXPECT_NEAR(session.seconds, 2 * 1199 / 60.0 + 1 / 60.0, 1e-9);
        EXPECT_EQ(session.lost, 2u * 10 * 3);
        EXPECT_EQ(session.restarts.count(), 1u);
        EXPECT_EQ(session.paused.count(), 2u * 4);
        EXPECT_EQ(session.impacts.count(), 2u * 5);
        EXPECT_EQ(session.gaps.count(), 2u * 10);
        const std::vector<double>& times = session.columns[0].values;
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_LE(session.rows, 2 * stretches);
        ASSERT_FALSE(session.restarts.marks().empty());
        EXPECT_NEAR(session.restarts.marks()[0].from, 10 + 1199 / 60.0 + 1 / 60.0, 1e-9);
        for (const rig_tools::Marks* marks : {&session.paused, &session.gaps, &session.impacts}) {
            EXPECT_LE(marks->marks().size(), marks->count());
            EXPECT_LE(marks->marks().size(), stretches + 1);
        }
        if (stretches == 4096) {
            EXPECT_EQ(session.paused.marks().size(), 8u);  // drawn whole: every pause apart
        }
    }
    // A session that ends paused ends with that pause marked, to its last row.
    {
        std::string paused_at_end = header;
        for (int n = 0; n < 10; ++n)
            paused_at_end += rig_wire::real_text(n / 60.0) + "," + std::to_string(n) + "," +
                             std::to_string(n < 6 ? 15 : 2) + ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n";
        std::istringstream in(paused_at_end);
        rig_tools::Session session;
        std::string error;
        ASSERT_TRUE(rig_tools::read_session(in, session, error)) << error;
        EXPECT_EQ(session.paused.count(), 1u);
        ASSERT_EQ(session.paused.marks().size(), 1u);
        EXPECT_EQ(session.paused.marks()[0].first_row, 6u);
        EXPECT_EQ(session.paused.marks()[0].last_row, 9u);
        EXPECT_EQ(session.paused.marks()[0].to, 9 / 60.0);
    }
    // A restart tells nothing of datagrams lost, whichever way its sequence
    // goes: a game started afresh, its clock back at 0, a sender's count on.
    {
        std::istringstream restarted(
            header + "30,7,15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n0,5000,15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n");
        rig_tools::Session session;
        std::string error;
        ASSERT_TRUE(rig_tools::read_session(restarted, session, error)) << error;
        EXPECT_EQ(session.restarts.count(), 1u);
        EXPECT_EQ(session.lost, 0u);
        EXPECT_EQ(session.gaps.count(), 0u);
    }
    // A sequence counts in 32 bits: the largest step within them is a loss.
    for (const auto& [sequence, lost] : {std::pair{"4294967295", 4294967294u}, std::pair{"5", 4u}}) {
        SCOPED_TRACE(sequence);
        std::istringstream stepped(header + "0,0,15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n0.1," + sequence +
                                   ",15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n");
        rig_tools::Session session;
        std::string error;
        ASSERT_TRUE(rig_tools::read_session(stepped, session, error)) << error;
        EXPECT_EQ(session.lost, lost);
    }
}

TEST(SessionReportTest, RowsThatSayNothingOfTheirDatagramAreRefusedNeverReadAsInactive)
{
    const std::string header =
        "time,sequence,flags,yaw,pitch,roll,body_accel_x,body_accel_y,body_accel_z,yaw_rate,"
        "throttle,brake,bank,impact,corner_heave_0,corner_heave_1,corner_heave_2,"
        "corner_heave_3\n";
    const std::string good = "0.5,7,15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n";
    // Each column in its field's own form, as rig-replay reads it: a sequence
    // and flags in whole numbers within their bits, flags of telemetry.
    for (const auto& [bad, words] :
         {std::pair{"nan,7,15", "has a time that is not a number on line 3"},
          std::pair{"inf,7,15", "has a time that is not a number on line 3"},
          std::pair{",7,15", "has a bad time on line 3"}, std::pair{"0.5,nan,15", "has a bad sequence on line 3"},
          std::pair{"0.5,7.0,15", "has a bad sequence on line 3"},
          std::pair{"0.5,1e10,15", "has a bad sequence on line 3"},
          std::pair{"0.5,4294967296,15", "has a bad sequence on line 3"},
          std::pair{"0.5,-1,15", "has a bad sequence on line 3"}, std::pair{"0.5,7,x", "has a bad flags on line 3"},
          std::pair{"0.5,7,15.0", "has a bad flags on line 3"}, std::pair{"0.5,7,65536", "has a bad flags on line 3"},
          std::pair{"0.5,7,3", "has a row on line 3 that is no telemetry datagram"}}) {
        SCOPED_TRACE(bad);
        std::istringstream in(header + good + bad + ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n");
        rig_tools::Session session;
        std::string error;
        EXPECT_FALSE(rig_tools::read_session(in, session, error));
        EXPECT_NE(error.find(words), std::string::npos) << error;
    }
}

TEST(StateSlotTest, ASlowBrowserGetsTheNewestStateNextAndNothingQueues)
{
    rig_tools::StateSlot slot;
    const auto state = [](const char* text) { return std::make_shared<const std::string>(text); };
    EXPECT_TRUE(slot.offer(state("first")));  // written at once
    EXPECT_FALSE(slot.offer(state("second")));
    EXPECT_FALSE(slot.offer(state("third")));
    EXPECT_FALSE(slot.offer(state("fourth")));
    const rig_tools::StateSlot::State next = slot.written();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "fourth");
    EXPECT_TRUE(slot.writing());
    EXPECT_FALSE(slot.written());  // nothing else waited
    EXPECT_FALSE(slot.writing());
    EXPECT_TRUE(slot.offer(state("fifth")));
}

// A stream whose connection closed frees its place although its object
// lives on (a write still pending holds it), and is offered nothing more.
TEST(LivePlacesTest, AClosedConnectionFreesItsPlaceWhileItsStreamLivesOn)
{
    struct Stream {
        bool open = true;
        int offered = 0;
        bool is_open() const { return open; }
    };
    rig_tools::LivePlaces<Stream> places;
    const auto reading = std::make_shared<Stream>(), stalled = std::make_shared<Stream>();
    places.take(reading);
    places.take(stalled);
    places.take(std::make_shared<Stream>());  // ended at once
    EXPECT_EQ(places.taken(), 2u);
    stalled->open = false;
    EXPECT_EQ(places.taken(), 1u);
    places.each_open([](const std::shared_ptr<Stream>& stream) { ++stream->offered; });
    EXPECT_EQ(reading->offered, 1);
    EXPECT_EQ(stalled->offered, 0);
}

// States keep coming while a browser's upgrade is answered; none may go out
// before the answer is written, or it goes out framed as a client's (masked)
// and can cut into the answer itself, and the browser drops the connection.
TEST(WebViewTest, AStateOfferedDuringTheUpgradeWaitsForTheUpgrade)
{
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    using Browser = beast::websocket::stream<asio::ip::tcp::socket>;
    rig_tools::WebView view("127.0.0.1", 0);
    const std::string host = view.url().substr(7, view.url().size() - 8);  // http://HOST/
    const std::size_t colon = host.rfind(':');
    const asio::ip::tcp::endpoint server(asio::ip::make_address_v4(host.substr(0, colon)),
                                         static_cast<unsigned short>(std::stoi(host.substr(colon + 1))));
    asio::io_context io;
    const auto upgrade = [&](Browser& browser, beast::error_code& error) {
        browser.next_layer().connect(server, error);
        if (!error) browser.handshake(host, "/live", error);
    };
    // The watcher, a browser open (and sent a state) before the states
    // start, reads how far the server has come, so that a few dozen states
    // are always queued there and never more, however slow its thread is.
    Browser watcher(io);
    beast::error_code error;
    upgrade(watcher, error);
    beast::flat_buffer greeting;
    view.publish("0");
    if (!error) watcher.read(greeting, error);
    ASSERT_FALSE(error) << error.message();

    struct Publisher {
        rig_tools::WebView& view;
        Browser& watcher;
        std::atomic<bool> done{false}, watcher_failed{false};
        std::thread thread{[this] {
            long published = 0, seen = 0;
            beast::flat_buffer state;
            beast::error_code error;
            while (!done) {
                view.publish(std::to_string(++published));
                while (published - seen > 32 && !watcher_failed) {
                    state.clear();
                    watcher.read(state, error);
                    watcher_failed = static_cast<bool>(error);
                    if (!error) seen = std::stol(beast::buffers_to_string(state.data()));
                }
            }
        }};
        ~Publisher()
        {
            done = true;
            thread.join();
        }
    } publisher{view, watcher};

    for (int attempt = 0; attempt < 40; ++attempt) {
        Browser browser(io);
        upgrade(browser, error);
        beast::flat_buffer first;
        if (!error) browser.read(first, error);
        ASSERT_FALSE(error) << "upgrade " << attempt << ": " << error.message();
        ASSERT_FALSE(publisher.watcher_failed);
        EXPECT_GT(std::stol(beast::buffers_to_string(first.data())), 0);
        browser.close(beast::websocket::close_code::normal, error);
    }
}

}  // namespace
