// Channels to a second process, which sends every buffer back.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "common/tracto_manager.h"
#include "gateway/channel/channel_fixture.h"
#include "gateway/channel/echo_peer.h"

namespace bkx::test {
namespace {

// The thread sanitizer takes seconds to shadow a large buffer, and learns nothing from its size.
#ifdef __SANITIZE_THREAD__
constexpr uint64_t LONGEST = 1 << 20;
#else
constexpr uint64_t LONGEST = 16 << 20;
#endif

// What is put into `out` comes back into `in`.
struct Lane {
    Queue out;
    Queue in;
    // The outward route comes first, then the return route. They are kept so that a test can
    // remove both.
    std::vector<Route> routes;
};

class TwoProcesses : public ChannelTest {
protected:
    // Short, so that a consumer that stops reading soon fills the whole way back to the sender.
    static constexpr uint32_t QUEUE_DEPTH = 8;

    Lane OpenLane(uint32_t number, uint32_t depth, uint32_t device = MAIN_DEVICE) {
        Lane lane{Queue(QUEUE_DEPTH, device), Queue(QUEUE_DEPTH, device), {}};
        // Lane n sends on tag 2n and gets its buffers back on tag 2n + 1, as the peer binds them:
        // lane 1 uses tags 2 and 3. The peer must be started with the same depth and with at least
        // n + 1 lanes.
        lane.routes = {{lane.out, ToRankOne(depth, 2 * number).OnDevice(device)},
                       {FromRankOne(depth, 2 * number + 1).OnDevice(device), lane.in}};
        EXPECT_EQ(Client().AddRoutes(lane.routes).result, BKX_OK);
        return lane;
    }

    // Spreads what is put into `out` over the outward tags of `lanes` lanes, and merges it back from their return tags.
    Lane OpenGroupLane(uint32_t lanes, uint32_t depth) {
        // With three lanes the outward group holds tags 0, 2 and 4 and the inward group 1, 3 and
        // 5. The members stand in the same order in both, so that the merge takes up the channels
        // in the order in which the stream was spread.
        std::vector<Endpoint> outward;
        std::vector<Endpoint> inward;
        for (uint32_t i = 0; i < lanes; ++i) {
            outward.push_back(ToRankOne(depth, 2 * i));
            inward.push_back(FromRankOne(depth, 2 * i + 1));
        }
        Lane lane{Queue(QUEUE_DEPTH), Queue(QUEUE_DEPTH), {}};
        lane.routes = {{lane.out, Endpoint::Group(NewGroup(outward))},
                       {Endpoint::Group(NewGroup(inward)).WithTransIds(1, 1), lane.in}};
        EXPECT_EQ(Client().AddRoutes(lane.routes).result, BKX_OK);
        return lane;
    }
};

// One row of the layouts: the ring depth used by both processes, the number of devices, and which
// process comes up first.
struct Layout {
    const char* name;
    uint32_t depth;
    uint32_t devices;
    bool peerStartsFirst;
    bool groups;  // the channels are members of one group each way, and make a single lane
};

class TwoProcessLayouts : public TwoProcesses, public testing::WithParamInterface<Layout> {};

TEST_P(TwoProcessLayouts, BuffersOfAllSizesCrossBothWaysOnSeveralTags) {
    constexpr uint32_t LANES = 3;
    const Layout layout = GetParam();
    // Built in place, either before or after this rank starts. Being declared ahead of the lanes
    // and streams, it is destroyed after them, and its destructor then checks that the peer ended
    // with no live buffer.
    std::optional<EchoPeer> peer;
    if (layout.peerStartsFirst) peer.emplace(rankTable_, LANES, layout.depth, layout.devices);
    StartRank(layout.devices == 2 ? TwoDevices() : WithChannels());
    std::vector<Lane> lanes;
    if (layout.groups) {
        lanes.push_back(OpenGroupLane(LANES, layout.depth));
    } else {
        for (uint32_t i = 0; i < LANES; ++i) lanes.push_back(OpenLane(i, layout.depth, i % layout.devices));
    }
    if (!layout.peerStartsFirst) {
        // Only meaningful before the peer exists, so it cannot move below the next line.
        EXPECT_EQ(Client().CheckLinks(), BKX_LINK_NOT_READY);
        peer.emplace(rankTable_, LANES, layout.depth, layout.devices);
    }
    ASSERT_TRUE(LinksComeUp());

    // That is 102 buffers at depth 1 and 1124 at depth 512, where two rounds are 1024.
    const size_t count = 100 + 2 * layout.depth;  // twice around the rings
    std::vector<std::future<void>> streams;
    // Lane 0 is left to the sizes below, and with groups it is the only lane, so nothing runs
    // here. Lane 1 counts from 1048576 and lane 2 from 2097152; with at most 1124 buffers each,
    // the ranges never meet, and a buffer that strays into another lane is noticed.
    for (uint32_t i = 1; i < lanes.size(); ++i) {
        streams.push_back(SendInBackground(lanes[i].out, Sequence(i << 20, count)));
        streams.push_back(ReceiveInBackground(lanes[i].in, Sequence(i << 20, count)));
    }
    // Seven buffers fit into a queue of depth 8, so all can be sent before the first is received.
    // The last is a short one right after the longest.
    const std::vector<uint64_t> lengths = {1, 255, MBUF_HEAD_SIZE, 257, 65536, LONGEST, 2};
    // Numbered one after another, since groups spread and merge by the number.
    for (size_t i = 0; i < lengths.size(); ++i) ASSERT_TRUE(lanes[0].out.Send(Numbered(i + 1, lengths[i])));
    for (size_t i = 0; i < lengths.size(); ++i) EXPECT_TRUE(IsNumbered(lanes[0].in.Receive(), i + 1, lengths[i]));
    if (layout.groups) {  // the members share one stream, which goes twice around each of their rings
        // Continues at 8, after the seven sizes, because a gap would upset the merge. At depth 1
        // it holds 3 * 102 = 306 buffers, 102 for each member.
        const Numbers stream = Sequence(lengths.size() + 1, LANES * count);
        streams.push_back(SendInBackground(lanes[0].out, stream));
        EXPECT_TRUE(Receives(lanes[0].in, stream));
    }
    // The background streams must be over before the buffers are counted, as a running stream
    // still holds some.
    streams.clear();
    EXPECT_TRUE(LiveBuffersComeTo(0));
    EXPECT_EQ(Log().Text(), "");
}

// Both depths occur with each start order, with two devices and with groups. Groups are not
// combined with two devices, since OpenGroupLane opens its lane on the main device.
INSTANTIATE_TEST_SUITE_P(, TwoProcessLayouts,
                         testing::Values(Layout{"ShallowPeerFirst", 1, 1, true, false},
                                         Layout{"DeepPeerLast", 512, 1, false, false},
                                         Layout{"TwoDevicesShallowPeerLast", 1, 2, false, false},
                                         Layout{"TwoDevicesDeepPeerFirst", 512, 2, true, false},
                                         Layout{"GroupsShallowPeerLast", 1, 1, false, true},
                                         Layout{"GroupsDeepPeerFirst", 512, 1, true, true}),
                         [](const auto& row) { return row.param.name; });

TEST_F(TwoProcesses, PingPongNeedsNoKeepAlive) {
    StartRank();
    const EchoPeer peer(rankTable_, 1, 4);
    const Lane lane = OpenLane(0, 4);
    // Only one buffer is under way at a time, so no later one can push it along: a wake-up lost on
    // either side shows as a buffer that does not come back.
    for (const uint64_t number : Sequence(1, 500)) {
        ASSERT_TRUE(Send(lane.out, {number}));
        ASSERT_TRUE(Receives(lane.in, {number}));
    }
    EXPECT_TRUE(BecomesIdle());
}

TEST_F(TwoProcesses, GroupsOfChannelsSpreadAStreamAndMergeItBack) {
    constexpr uint32_t LANES = 3;
    StartRank();
    const EchoPeer peer(rankTable_, LANES, 1);
    std::vector<Endpoint> outward;
    std::vector<Endpoint> inward;
    for (uint32_t i = 0; i < LANES; ++i) {
        outward.push_back(ToRankOne(1, 2 * i));
        inward.push_back(FromRankOne(1, 2 * i + 1));
    }
    const Queue out;
    const Queue in;
    ASSERT_EQ(Client().AddRoute(out, Endpoint::Group(NewGroup(outward))), BKX_OK);
    ASSERT_EQ(Client().AddRoute(Endpoint::Group(NewGroup(inward)).WithTransIds(1, 1), in), BKX_OK);

    // Sent from another thread, because 600 buffers are more than the queues and the rings of
    // depth 1 hold. They must arrive in the order of their numbers, though they travel over three
    // channels.
    const auto producer = SendInBackground(out, Sequence(1, 600));
    EXPECT_TRUE(Receives(in, Sequence(1, 600)));
}

TEST_F(TwoProcesses, ConsumerThatStopsReadingHoldsBackOnlyItsOwnTag) {
    constexpr uint32_t DEPTH = 2;
    StartRank();
    const EchoPeer peer(rankTable_, 2, DEPTH);
    const Lane stuck = OpenLane(0, DEPTH);
    const Lane flowing = OpenLane(1, DEPTH);

    const auto producer = SendInBackground(stuck.out, Sequence(1, 500));
    // The return queue fills first and then the outward one. Once both are full, the hold-up has
    // reached the sender, and only then does the other lane prove anything.
    ASSERT_TRUE(ComesToHold(stuck.in, QUEUE_DEPTH));
    ASSERT_TRUE(ComesToHold(stuck.out, QUEUE_DEPTH));
    {
        const auto other = SendInBackground(flowing.out, Sequence(1000, 300));
        EXPECT_TRUE(Receives(flowing.in, Sequence(1000, 300)));
    }
    // A held-up route must wait without spinning. The limit that follows comes to 2 * (8 + 2 + 2)
    // + 1 = 25 of the 500 buffers.
    EXPECT_TRUE(BecomesIdle());
    // Each of the two routes holds its queue, its channel's depth and up to two in hand; the producer holds one.
    EXPECT_LE(LiveBuffers(), 2 * (QUEUE_DEPTH + DEPTH + 2) + 1);
    // Reading again sets the stuck lane going, with nothing lost or reordered, and lets the
    // producer finish.
    EXPECT_TRUE(Receives(stuck.in, Sequence(1, 500)));
}

TEST_F(TwoProcesses, KilledPeerBreaksTheSendingRouteAndNoOther) {
    StartRank();
    EchoPeer peer(rankTable_, 1, 2);
    const Lane lane = OpenLane(0, 2);
    const Queue localSrc;
    const Queue localDst;
    ASSERT_EQ(Client().Bind(localSrc, localDst), BKX_OK);
    // One round trip shows that the link was up, so that what fails later is an established
    // channel.
    ASSERT_TRUE(Send(lane.out, {1}));
    ASSERT_TRUE(Receives(lane.in, {1}));

    peer.Kill();
    ASSERT_TRUE(Send(lane.out, Sequence(2, 6)));  // more than the depth, so the route waits as full
    // The return route has nothing to send and merely gets no more buffers, so it is not reported.
    ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
    EXPECT_EQ(AbnormalRoutes()[0].first, lane.out.Id());
    ASSERT_TRUE(Send(localSrc, Sequence(1, 10)));
    EXPECT_TRUE(Receives(localDst, Sequence(1, 10)));

    // The broken route can still be removed, and the handle goes after the routes that use it.
    EXPECT_EQ(Client().RemoveRoutes(lane.routes).result, BKX_OK);
    EXPECT_THAT(AbnormalRoutes(), testing::IsEmpty());
    EXPECT_EQ(Client().DestroyHandle(handle_), BKX_OK);
    // Whatever was in flight to the dead peer is freed. What remains are the buffers still waiting
    // in the test's own queue.
    EXPECT_TRUE(LiveBuffersComeTo(lane.out.Size()));
}

TEST_F(TwoProcesses, ProfilerGetsAllThreeRecordTypes) {
    InitKxParams params = WithChannels();
    params.profFlag = true;
    // The process id keeps test processes that run side by side from sharing the file.
    params.profCfgData = testing::TempDir() + "channel_profile_" + std::to_string(getpid());
    StartRank(params);
    // Buffers sent before the reporting has begun might leave no record.
    ASSERT_TRUE(Eventually([] { return BkxTractoManager::GetInstance().IsReporting(); }));
    const EchoPeer peer(rankTable_, 1, 4);
    const Lane lane = OpenLane(0, 4);
    ASSERT_TRUE(Send(lane.out, {1}));
    ASSERT_TRUE(Receives(lane.in, {1}));
    // The file is read only after the stop. The peer is still running then, and must end without
    // error although this side has gone.
    Stop();

    std::ifstream file(params.profCfgData);
    const std::string records(std::istreambuf_iterator<char>(file), {});
    std::filesystem::remove(params.profCfgData);
    for (const char* type : {"SprueDunxTransData", "SprueAlloMbuf", "SprueEnqueueData"}) {
        EXPECT_THAT(records, testing::HasSubstr(type));
    }
}

}  // namespace
}  // namespace bkx::test
