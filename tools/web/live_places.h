// The live view's places for streams: a stream holds one from its upgrade
// until its connection closes. A stream's object may outlive its connection
// for as long as a write is pending (under Wine, a write to a browser that
// stopped reading can stay pending after the close); its place goes with the
// connection, so such a stream never keeps the owner's browser out.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace rig_tools {

// `Stream::is_open()` tells whether its connection is open.
template <typename Stream>
class LivePlaces {
public:
    void take(std::weak_ptr<Stream> stream) { streams_.push_back(std::move(stream)); }

    // The places that open connections hold.
    std::size_t taken()
    {
        forget_closed();
        return streams_.size();
    }

    // Calls `visit` with each stream whose connection is open.
    template <typename Visit>
    void each_open(const Visit& visit)
    {
        forget_closed();
        for (const std::weak_ptr<Stream>& stream : streams_)
            if (const std::shared_ptr<Stream> open = stream.lock()) visit(open);
    }

private:
    void forget_closed()
    {
        std::erase_if(streams_, [](const std::weak_ptr<Stream>& stream) {
            const std::shared_ptr<Stream> open = stream.lock();
            return !open || !open->is_open();
        });
    }

    std::vector<std::weak_ptr<Stream>> streams_;
};

}  // namespace rig_tools
