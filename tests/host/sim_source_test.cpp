// The simulated data source that the demo and the host tests drive the
// module with.
#include "sim_source.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

int ignore(int, const StreamPacket*) {
    return 0;
}

// However far off a producer's next packet is due (in an hour, or so far
// that the time does not fit the clock), stop() ends the run at once with
// just the first packet sent. A producer that slept until the due time would
// hold stop() until the test's timeout.
TEST(SimSource, StopWakesAProducerWaitingForItsNextPacket) {
    for (const double packetsPerSecond : {1.0 / 3600, 1e-300}) {
        qss::sim::SourceOptions options;
        options.producers = 1;
        options.packetsPerSecond = packetsPerSecond;
        qss::sim::Source source(&ignore, options);
        while (source.sentTotal() == 0) std::this_thread::yield();
        source.stop();
        EXPECT_EQ(source.sentTotal(), 1u) << packetsPerSecond;
        EXPECT_TRUE(source.finished()) << packetsPerSecond;
    }
}

}  // namespace
