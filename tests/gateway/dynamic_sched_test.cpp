// Dynamic scheduling while routes and models stay as they are.
#include <google/protobuf/descriptor.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include "gateway/dynamic_fixture.h"
#include "support/call_gate.h"

namespace bkx::test {
namespace {

using DynamicSched = DynamicTest;

TEST(MessageSchemas, AreRegisteredWhenTheLibraryIsLoaded) {
    const google::protobuf::DescriptorPool& pool = *google::protobuf::DescriptorPool::generated_pool();
    for (const auto& [name, fieldCount] : {std::pair("bkx.BKXMsg", 6), std::pair("dynamic.QueueInfo", 10)}) {
        const google::protobuf::Descriptor* message = pool.FindMessageTypeByName(name);
        ASSERT_NE(message, nullptr) << name;
        EXPECT_EQ(message->field_count(), fieldCount);
    }
}

// ---- Streams ----

struct StreamCase {
    const char* name;
    ModelShape shape;
    std::chrono::microseconds thinkTime{0};
    uint64_t perSource = 1000;
};

class DynamicStream : public DynamicTest, public testing::WithParamInterface<StreamCase> {
protected:
    static constexpr uint64_t SOURCE_STRIDE = 1'000'000;

    // No pattern that a decision given to a neighbouring buffer would fit.
    static uint32_t MemberFor(uint64_t number) { return (number * 0x9E3779B97F4A7C15 >> 40) % MEMBER_COUNT; }
    static Numbers StreamOf(uint32_t source) { return Sequence(source * SOURCE_STRIDE + 1, GetParam().perSource); }

    static void Decide(const Model& model) {
        for (uint64_t decided = 0; decided < model.sources.size() * GetParam().perSource;) {
            Entries entries = model.NextRequest();
            for (SchedEntry& entry : entries) entry.chosenIndex = MemberFor(entry.transId);
            decided += entries.size();
            std::this_thread::sleep_for(GetParam().thinkTime);
            model.Respond(entries);
        }
    }

    // The member gets just its share, and that of each source in order.
    static void ExpectShare(const Model& model, uint32_t member) {
        Numbers expected;
        for (uint32_t source = 0; source < model.sources.size(); ++source) {
            for (const uint64_t number : StreamOf(source)) {
                if (MemberFor(number) == member) expected.push_back(number);
            }
        }
        Numbers got = ReceiveNumbers(model.members[member], expected.size());
        std::stable_sort(got.begin(), got.end(), [](auto a, auto b) { return a / SOURCE_STRIDE < b / SOURCE_STRIDE; });
        EXPECT_EQ(got, expected);
        EXPECT_EQ(model.members[member].Size(), 0U);
    }
};

TEST_P(DynamicStream, EachBufferOfTwoModelsReachesTheChosenMemberInOrder) {
    Start(GetParam().shape.deviceId == SECOND_DEVICE ? TwoDevices() : OneDevice());
    std::vector<std::future<void>> tasks;
    for (const Model* model : {&NewModel(GetParam().shape), &NewModel(GetParam().shape)}) {
        tasks.push_back(std::async(std::launch::async, Decide, std::cref(*model)));
        for (uint32_t member = 0; member < MEMBER_COUNT; ++member) {
            tasks.push_back(std::async(std::launch::async, ExpectShare, std::cref(*model), member));
        }
        for (uint32_t source = 0; source < model->sources.size(); ++source) {
            tasks.push_back(SendInBackground(model->sources[source], StreamOf(source)));
        }
    }
    for (std::future<void>& task : tasks) task.get();
    EXPECT_TRUE(BecomesIdle());
    EXPECT_EQ(Log().Text(), "");
}

INSTANTIATE_TEST_SUITE_P(, DynamicStream,
                         testing::Values(StreamCase{"Plain", {3}},
                                         StreamCase{"SlowPeer", {3}, std::chrono::milliseconds(2)},
                                         StreamCase{"RequestQueueOfDepthOne", {3, 1}},
                                         StreamCase{"FullMembers", {3, 64, 1}},
                                         StreamCase{"ClientQueueSources", {3, 1, 2, true}, {}, 150},
                                         StreamCase{"SecondDevice", {3, 2, 2, false, SECOND_DEVICE}}),
                         [](const auto& row) { return row.param.name; });

// ---- Requests ----

// The base-128 form in which the wire carries a whole number, low group first.
Bytes Varint(uint64_t value) {
    constexpr unsigned GROUP_BITS = 7;
    constexpr uint64_t GROUP_MASK = 0x7F;
    constexpr uint8_t MORE_FOLLOWS = 0x80;
    Bytes bytes;
    for (; value > GROUP_MASK; value >>= GROUP_BITS) {
        bytes.push_back(static_cast<uint8_t>((value & GROUP_MASK) | MORE_FOLLOWS));
    }
    bytes.push_back(static_cast<uint8_t>(value));
    return bytes;
}

struct TransIdCase {
    uint64_t transId;
    Bytes lowHalf;  // signed, so a negative one is widened to ten bytes
    Bytes full;
};

TEST_F(DynamicSched, RequestHasTheAgreedBytes) {
    Start();
    const Model& model = NewModel({1});
    const Queue source;
    ASSERT_EQ(Client().AddRoute(model.Named(source, 11).WithModelUuid(77), model.Group()), BKX_OK);
    const TransIdCase cases[] = {
        {(uint64_t{1} << 32) + 5, {0x05}, {0x85, 0x80, 0x80, 0x80, 0x10}},
        {(uint64_t{1} << 31) + 5,
         {0x85, 0x80, 0x80, 0x80, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         {0x85, 0x80, 0x80, 0x80, 0x08}},
    };
    for (const TransIdCase& row : cases) {
        Buffer buffer = Numbered(row.transId);
        buffer.SetRouteLabel(9);
        ASSERT_TRUE(source.Send(std::move(buffer)));
        const Buffer request = model.requests.Receive();
        ASSERT_TRUE(request);

        const Bytes attrs = client::Join(Bytes{0x08}, Varint(source.Id()), Bytes{0x20, 11});  // the source
        const Bytes entry = client::Join(
            Bytes{0x0A}, Varint(attrs.size()), attrs, Bytes{0x10, GROUP_ID, 0x18, 77},  // group, model uuid
            Bytes{0x20}, row.lowHalf, Bytes{0x28, 9},  // transaction id and label; no model id
            Bytes{0x48}, row.full, Bytes{0x50, 9});    // both in full
        EXPECT_EQ(request.Contents(), client::Join(Bytes{0x10, FIRST_SOURCE_ID, 0x1A}, Varint(entry.size()), entry))
            << "input index and one entry, for transaction id " << row.transId;
    }
}

TEST_F(DynamicSched, QuestionsBeyondFourRequestsWaitAsleepAndLeaveTogether) {
    Start();
    const Model& model = NewModel();
    const std::vector<Entries> asked = model.AskUntilBusy();
    auto sender = SendInBackground(model.sources[0], Sequence(5, 150));
    ASSERT_TRUE(ComesToHold(model.sources[0], 53)) << "a source holds 101 undecided buffers";
    EXPECT_TRUE(StaysEmpty(model.requests));

    for (const Entries& request : asked) model.Respond(Choose(request, 1));
    Numbers seen;
    size_t largest = 0;
    while (seen.size() < 150) {
        const Entries request = model.NextRequest();
        for (const SchedEntry& entry : request) seen.push_back(entry.transId);
        largest = std::max(largest, request.size());
        model.Respond(Choose(request, 1));
    }
    EXPECT_EQ(seen, Sequence(5, 150));
    EXPECT_GE(largest, 97U);
    EXPECT_TRUE(Receives(model.members[1], Sequence(1, 154)));
}

TEST_F(DynamicSched, OneFreeSlotIsEnoughForAnotherModel) {
    Start();
    const Model& busy = NewModel();
    const Model& other = NewModel();
    const std::vector<Entries> asked = busy.AskUntilBusy();
    ASSERT_TRUE(Send(other.sources[0], {7, 8}));
    ASSERT_TRUE(StaysEmpty(other.requests));

    busy.Respond(Choose(asked[0], 0));
    other.Respond(Choose(other.NextRequest(), 2));
    EXPECT_TRUE(Receives(other.members[2], {7, 8}));
}

// A source whose request finds its model's queue full keeps the buffer. Once the slots run out its questions wait for
// one instead, as any others do, and it takes the buffers behind. Two such sources come into one pass, which serves
// them in either order: the second takes the last slot after the first has been refused, and no event is to follow,
// as their buffers were there before their routes.
TEST_F(DynamicSched, SourceRefusedForRoomMovesOnOnceAnotherTakesTheLastSlot) {
    Start();
    const Model& busy = NewModel({1});
    busy.Ask(1);
    busy.Ask(2);  // two slots stay taken
    std::vector<Route> routes;
    std::deque<Queue> sources;
    std::deque<Queue> plains;
    for (const Model* model : {&NewRoutes({0, 1}), &NewRoutes({0, 1})}) {
        Register(*model);
        ASSERT_TRUE(Send(sources.emplace_back(), {1, 2, 3}));
        const Endpoint source = model->Named(sources.back(), FIRST_SOURCE_ID);
        routes.push_back({source, model->Group()});
        routes.push_back({source, model->Named(plains.emplace_back(), GROUP_ID + 1)});
    }
    ASSERT_EQ(Client().AddRoutes(routes).result, BKX_OK);
    for (const Queue& plain : plains) EXPECT_TRUE(Receives(plain, {1}));
    for (const Queue& source : sources) EXPECT_TRUE(ComesToHold(source, 0));
}

TEST_F(DynamicSched, DecidedBufferLeavesWhileItsSuccessorFindsTheRequestQueueFull) {
    Start();
    const Model& model = NewModel({1, 1});
    const Entries first = model.Ask(1);
    ASSERT_TRUE(Send(model.sources[0], {2, 3}));
    ASSERT_TRUE(BecomesIdle());

    model.Respond(Choose(first, 0));
    EXPECT_TRUE(Receives(model.members[0], {1}));
    // However often it was refused, the third buffer is asked about once and gets one decision.
    model.Respond(Choose(model.NextRequest(), 1));
    model.Respond(ChooseForGood(model.NextRequest(), 2));
    EXPECT_TRUE(Receives(model.members[1], {2}));
    EXPECT_TRUE(Receives(model.members[2], {3}));
    EXPECT_TRUE(StaysEmpty(model.requests));
    EXPECT_EQ(Log().Text(), "");
}

TEST_F(DynamicSched, DecidedBufferLeavesWhileItsSuccessorIsStillBeingCopied) {
    Start();
    ModelShape shape;
    shape.clientSources = true;
    const Model& model = NewModel(shape);
    const Entries first = model.Ask(1);
    CallGate gate(DriverCall::COPY_OUT, model.sources[0], Moment::BEFORE);
    ASSERT_TRUE(Send(model.sources[0], {2}));
    ASSERT_TRUE(gate.Catches());

    model.Respond(Choose(first, 0));
    EXPECT_TRUE(Receives(model.members[0], {1}));
}

TEST_F(DynamicSched, DynamicSourceGroupTakesWhatComesAndIsAskedAboutUnderItsOwnId) {
    constexpr uint32_t MERGED_ID = 20;
    Start();
    const Model& model = NewModel({1});
    const Queue plain, copied;
    const uint32_t merged = NewGroup({plain, Endpoint::ClientQueue(copied)});
    const Endpoint source = model.Named(Endpoint::Group(merged, GroupPolicy::DYNAMIC), MERGED_ID);
    ASSERT_EQ(Client().AddRoute(source, model.Group()), BKX_OK);

    for (const auto& [member, number] : {std::pair{&plain, 9U}, {&copied, 3U}, {&plain, 2U}}) {
        ASSERT_TRUE(Send(*member, {number}));
        const Entries request = model.NextRequest();
        ASSERT_EQ(TransIdsOf(request), Numbers{number});
        EXPECT_EQ(request[0].srcGlobalId, MERGED_ID);
        model.Respond(Choose(request, 1));
    }
    EXPECT_TRUE(Receives(model.members[1], {9, 3, 2}));
}

TEST_F(DynamicSched, BufferForTwoGroupsAndAQueueReachesAllThree) {
    Start();
    const Model& model = NewModel({1});
    const std::vector<Queue> others = MakeQueues(2);
    const Queue plain;
    const Endpoint otherGroup = Endpoint::Group(NewGroup(EndpointsOf(others)), GroupPolicy::DYNAMIC);
    ASSERT_EQ(Client().AddRoute(model.Source(0), model.Named(otherGroup, GROUP_ID + 1)), BKX_OK);
    ASSERT_EQ(Client().AddRoute(model.Source(0), model.Named(plain, GROUP_ID + 2)), BKX_OK);

    ASSERT_TRUE(Send(model.sources[0], Sequence(1, 20)));
    for (uint32_t decided = 0; decided < 20;) {
        Entries entries = model.NextRequest();
        for (SchedEntry& entry : entries) {
            entry.needCache = entry.groupGlobalId == GROUP_ID;
            entry.chosenIndex = entry.needCache ? 2 : entry.transId % 2;
            decided += entry.needCache ? 0 : 1;
        }
        model.Respond(entries);
    }
    EXPECT_TRUE(Receives(plain, Sequence(1, 20)));
    EXPECT_TRUE(Receives(model.members[2], Sequence(1, 20)));
    EXPECT_TRUE(Receives(others[0], Sequence(2, 10, 2)));
    EXPECT_TRUE(Receives(others[1], Sequence(1, 10, 2)));
}

// ---- The cache ----

TEST_F(DynamicSched, CachedDecisionServesWaitingAndLaterBuffersOnceEach) {
    Start();
    const Model& model = NewModel();
    const std::vector<Entries> asked = model.AskUntilBusy();
    ASSERT_TRUE(Send(model.sources[0], {5}));
    model.Respond(Choose(asked[0], 0));
    model.Respond(ChooseForGood(asked[1], 1));
    EXPECT_TRUE(Receives(model.members[0], {1}));
    EXPECT_TRUE(Receives(model.members[1], Sequence(2, 4)));

    auto sender = SendInBackground(model.sources[0], Sequence(6, 1000));
    EXPECT_TRUE(Receives(model.members[1], Sequence(6, 1000)));
    EXPECT_TRUE(StaysEmpty(model.requests));

    // Any stop empties the cache. The answers for buffers 3 and 4 come only now, and must not steer the new one.
    ASSERT_EQ(Client().StopModels({}), BKX_OK);
    const Entries fresh = model.Ask(2000);
    model.Respond(Choose(asked[2], 0));
    model.Respond(ChooseForGood(asked[3], 0));
    model.Respond(Choose(fresh, 2));
    EXPECT_TRUE(Receives(model.members[2], {2000}));
    EXPECT_EQ(Log().Text(), "");
}

TEST_F(DynamicSched, CachedDecisionHoldsForOneSourceOfOneModel) {
    Start();
    const Model& first = NewModel();
    const Model& second = NewModel();
    first.Respond(ChooseForGood(first.Ask(1), 0));
    ASSERT_TRUE(Receives(first.members[0], {1}));
    first.Respond(ChooseForGood(first.Ask(1, 1), 1));
    second.Respond(ChooseForGood(second.Ask(1), 2));

    ASSERT_TRUE(Send(first.sources[0], Sequence(2, 50)));
    ASSERT_TRUE(Send(first.sources[1], Sequence(2, 50)));
    ASSERT_TRUE(Send(second.sources[0], Sequence(2, 50)));
    EXPECT_TRUE(Receives(first.members[0], Sequence(2, 50)));
    EXPECT_TRUE(Receives(first.members[1], Sequence(1, 51)));
    EXPECT_TRUE(Receives(second.members[2], Sequence(1, 51)));
}

// ---- Responses that are of no use ----

TEST_F(DynamicSched, BadResponseIsDroppedAndItsBufferTakesALaterDecision) {
    Start();
    const Model& model = NewModel();
    const auto answer = [](uint32_t source, uint32_t group, uint32_t member, bool needCache = false) {
        return client::EncodeSchedResponse({{0, source, group, 0, 0, 0, member, needCache}});
    };
    const std::pair<Bytes, const char*> cases[] = {
        {{0xFF, 0xFF, 0xFF}, "Response ParseFromZeroCopyStream failed"},
        {client::Join(answer(FIRST_SOURCE_ID, GROUP_ID, 0), Bytes{0x0A, 0x7F}), "ParseFromZeroCopyStream failed"},
        {{0x0A, 0}, "Can't get entity by key[1], globalId[0]"},
        {answer(99, GROUP_ID, 0), "Can't get entity by key[1], globalId[99]"},
        {answer(FIRST_SOURCE_ID, 98, 0), "Can't get entity by key[1], globalId[98]"},
        {answer(FIRST_SOURCE_ID, FIRST_MEMBER_ID, 0), "index[0] is larger than group size[0]"},
        {answer(FIRST_SOURCE_ID + 1, GROUP_ID, 0), "Invalid UpdateSendObject"},
        {answer(FIRST_SOURCE_ID, GROUP_ID, MEMBER_COUNT), "index[3] is larger than group size[3]"},
        {answer(FIRST_SOURCE_ID, GROUP_ID, UINT32_MAX, true), "index[4294967295] is larger than group size[3]"},
    };
    uint64_t number = 0;
    for (const auto& [response, logLine] : cases) {
        SCOPED_TRACE(logLine);
        Log().Clear();
        const Entries request = model.Ask(++number);
        model.Respond(response);
        EXPECT_TRUE(Log().Shows(logLine));
        EXPECT_TRUE(BecomesIdle());
        EXPECT_EQ(LiveBuffers(), 1U);
        model.Respond(Choose(request, 1));
        ASSERT_TRUE(Receives(model.members[1], {number}));
    }
}

TEST_F(DynamicSched, OneEventServesResponsesBehindUselessOnesAndBeyondTheBudget) {
    Start();
    const Model& chatty = NewModel();
    const Model& other = NewModel();
    const Entries chattyRequest = chatty.Ask(1);
    const Entries otherRequest = other.Ask(2);
    ASSERT_TRUE(BecomesIdle());
    Log().SetLevel(DLOG_INFO);

    const QueueSubscriber workers{MAIN_DEVICE, static_cast<uint32_t>(getpid()), 0, DEFAULT_ENQUE_GROUP_ID};
    ASSERT_EQ(halQueueCtrlEvent(&workers, QUE_PAUSE_EVENT), DRV_OK);
    for (uint32_t i = 0; i < 250; ++i) chatty.Respond(i % 2 == 0 ? client::EncodeSchedResponse({}) : Bytes{0xFF});
    chatty.Respond(Choose(chattyRequest, 1));
    other.Respond(Choose(otherRequest, 2));
    ASSERT_EQ(halQueueCtrlEvent(&workers, QUE_RESUME_EVENT), DRV_OK);

    EXPECT_TRUE(Receives(chatty.members[1], {1}));
    EXPECT_TRUE(Receives(other.members[2], {2}));
    const std::string log = Log().Text();
    EXPECT_LT(log.find("choose_logic_id=2"), log.find("choose_logic_id=1")) << "the other model had to wait its turn";
}

TEST_F(DynamicSched, ResponseThatNobodyAskedForDelaysNoLaterOne) {
    Start();
    const Model& model = NewModel();
    model.Respond(Entries{});
    for (uint64_t number = 1; number <= 2 * REQUEST_SLOTS; ++number) {
        model.Respond(Choose(model.Ask(number), 1));
        ASSERT_TRUE(Receives(model.members[1], {number}));
    }
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// The peer never answers the second request, whose buffer the decision for good has served. Its answer to a later one
// shows that, and the slot comes back.
TEST_F(DynamicSched, RequestThatThePeerSkipsHoldsNoSlotOnceALaterOneIsAnswered) {
    Start();
    const Model& model = NewModel();
    const Model& other = NewModel();
    const Entries first = model.Ask(1);
    model.Ask(2);
    const Entries later = model.Ask(7, 1);
    model.Respond(ChooseForGood(first, 0));
    ASSERT_TRUE(Receives(model.members[0], {1, 2}));
    model.Respond(Choose(later, 1));
    ASSERT_TRUE(Receives(model.members[1], {7}));

    ASSERT_TRUE(BecomesIdle());
    other.AskUntilBusy();
    ASSERT_TRUE(Send(other.sources[0], {5}));
    EXPECT_TRUE(StaysEmpty(other.requests));
    EXPECT_EQ(Log().Text(), "");
}

// A peer that names transaction ids of its own, with no upset before, has each answer settle its oldest request: its
// buffers get their decisions, and it holds no slot that another model on the device waits for.
TEST_F(DynamicSched, PeerThatAnswersWithIdsOfItsOwnHoldsNoSlotThatAnotherModelNeeds) {
    constexpr uint64_t OWN_ID_OFFSET = 1000;
    Start();
    const Model& own = NewModel();
    const Model& faithful = NewModel();
    for (const Entries& request : own.AskUntilBusy()) {
        Entries answer = Choose(request, 1);
        for (SchedEntry& entry : answer) entry.transId += OWN_ID_OFFSET;
        own.Respond(answer);
    }
    ASSERT_TRUE(Receives(own.members[1], Sequence(1, REQUEST_SLOTS)));
    for (uint64_t number = 1; number <= 2 * REQUEST_SLOTS; ++number) {
        faithful.Respond(Choose(faithful.Ask(number), 2));
        ASSERT_TRUE(Receives(faithful.members[2], {number}));
    }
    EXPECT_TRUE(LiveBuffersComeTo(0));
    EXPECT_EQ(Log().Text(), "");
}

TEST_F(DynamicSched, MoreModelsThanTheBudgetNeitherSpinNorStarve) {
    Start();
    const std::deque<Peer> idle(120);
    uint32_t id = 100;
    for (const Peer& peer : idle) ASSERT_EQ(Client().InitDynamicSched(peer.Record(++id)), BKX_OK);
    const Model& model = NewModel();
    model.Respond(Choose(model.Ask(1), 1));
    EXPECT_TRUE(Receives(model.members[1], {1}));
    EXPECT_TRUE(BecomesIdle());
}

// ---- A driver that fails ----

TEST_F(DynamicSched, RequestThatTheDriverRefusesOnceIsRepeatedAtOnce) {
    Start();
    const Model& model = NewModel();
    const std::pair<const char*, const char*> cases[] = {
        {"halMbufAlloc", "halMbufAlloc failed, drvRet=6"},
        {"halMbufSetDataLen", "halMbufSetDataLen failed, drvRet=6"},
        {"halMbufGetBuffAddr", "Failed to get buff addr, ret[6]."},
        {"halQueueEnQueue", "Failed to enqueue mbuf, ret[6]."},
    };
    for (const auto& [function, logLine] : cases) {
        SCOPED_TRACE(function);
        Buffer buffer = Numbered(1);
        ASSERT_TRUE(BecomesIdle());
        const uint32_t ownCalls = std::string_view(function) == "halQueueEnQueue" ? 1 : 0;
        const DriverFault fault(function, DRV_NO_MEMORY, 1, ownCalls);
        ASSERT_TRUE(model.sources[0].Send(std::move(buffer)));
        model.Respond(Choose(model.NextRequest(), 1));
        EXPECT_TRUE(Receives(model.members[1], {1}));
        EXPECT_TRUE(Log().Contains(logLine));
    }
}

// The answers to the model's requests give their slots to the deferred question, whose request then fails in the driver
// while no other event comes: it goes out once the fault has passed.
TEST_F(DynamicSched, DeferredRequestThatTheDriverRefusesGoesOutOnceTheFaultHasPassed) {
    constexpr uint64_t PAST_THE_QUICK_RETRIES = 4;
    Start();
    const Model& model = NewModel();
    const std::vector<Entries> asked = model.AskUntilBusy();
    ASSERT_TRUE(Send(model.sources[0], {REQUEST_SLOTS + 1}));
    ASSERT_TRUE(BecomesIdle());
    {
        const DriverFault fault("halMbufSetDataLen", DRV_NO_RESOURCE);
        const bool spared = hostSpareThread(true);
        for (const Entries& request : asked) model.Respond(Choose(request, 1));
        hostSpareThread(spared);
        ASSERT_TRUE(Eventually([&] { return fault.Hits() >= PAST_THE_QUICK_RETRIES; }));
    }
    const Entries deferred = model.NextRequest();
    EXPECT_EQ(TransIdsOf(deferred), Numbers{REQUEST_SLOTS + 1});
    model.Respond(Choose(deferred, 1));
    EXPECT_TRUE(Receives(model.members[1], Sequence(1, REQUEST_SLOTS + 1)));
    EXPECT_TRUE(Log().Contains("halMbufSetDataLen failed"));
}

// A cycle looks for wake-up tokens first: the take of a token fails too, whose retry brings a cycle of its own, or the
// read of the response fails alone.
TEST_F(DynamicSched, ResponseThatTheDriverRefusesIsFetchedAgainAtOnce) {
    Start();
    const Model& model = NewModel();
    for (const auto& [count, skip] : {std::pair{2U, 0U}, std::pair{1U, 1U}}) {
        SCOPED_TRACE(count);
        const Entries request = model.Ask(count);
        ASSERT_TRUE(BecomesIdle());
        const size_t told = Log().Count("failed to dequeue, device_id = 0");
        {
            const DriverFault fault("halQueueDeQueue", DRV_TRY_AGAIN, count, skip);
            model.Respond(Choose(request, 1));
            EXPECT_TRUE(ComesToHold(model.members[1], 1));
        }
        EXPECT_TRUE(Receives(model.members[1], {count}));
        EXPECT_EQ(Log().Count("failed to dequeue, device_id = 0"), told + 1) << "the read of the response failed";
    }
}

TEST_F(DynamicSched, SourceThatWaitsForADecisionHearsOfNewBuffersWhileAPlainDestinationIsFull) {
    Start();  // a full destination pauses its senders
    const Model& model = NewModel({1});
    const Queue full(1);
    ASSERT_TRUE(Send(full, {0}));
    ASSERT_EQ(Client().AddRoute(model.Source(0), model.Named(full, GROUP_ID + 1)), BKX_OK);

    const Entries first = model.Ask(1);
    ASSERT_TRUE(Send(model.sources[0], {2, 3}));
    const Entries second = model.NextRequest();
    const Entries third = model.NextRequest();
    EXPECT_EQ(TransIdsOf(second), Numbers{2});
    EXPECT_EQ(TransIdsOf(third), Numbers{3});

    // The buffers still leave in order: the first waits for room in the full queue, and the others behind it.
    for (const Entries& request : {first, second, third}) model.Respond(Choose(request, 1));
    EXPECT_TRUE(Receives(model.members[1], {1}));
    EXPECT_TRUE(Receives(full, {0, 1, 2, 3}));
    EXPECT_TRUE(Receives(model.members[1], {2, 3}));
}

// ---- A driver call that keeps failing ----

struct LastingFault {
    const char* name;
    const char* function;
    const char* errorLine;  // told once when the failures begin
};

class DynamicCallFault : public DynamicTest, public testing::WithParamInterface<LastingFault> {};

INSTANTIATE_TEST_SUITE_P(, DynamicCallFault,
                         testing::Values(LastingFault{"RequestEnqueue", "halQueueEnQueue", "Failed to enqueue mbuf"},
                                         LastingFault{"ResponseDequeue", "halQueueDeQueue", "failed to dequeue"}),
                         [](const auto& test) { return test.param.name; });

// A producer beside the model raises an event, and so a pass, with each buffer. While the fault lasts, no pass may
// repeat the request or the read of responses before its back-off lets it; the fault hits every queue, so the
// producer's thread is spared. A buffer that comes to the model's source meanwhile asks at once, and waits for the
// request before it to be due, not asking again at every pass: each attempt leaves a line, at warning level only
// the first. Once it lifts, every buffer that waited is steered.
TEST_P(DynamicCallFault, LastingFailureKeepsTheBackOffsPaceWhileAProducerSends) {
    using std::chrono::milliseconds;
    constexpr milliseconds SETTLE{2000};  // by then the waits of the back-off are at their longest
    constexpr milliseconds WINDOW{3000};
    constexpr milliseconds LONGEST_WAIT{100};
    // The producer's route, the model's source, the wake-up tokens and the model's own call each fail about once a
    // longest wait, and twice as often leaves room for a loaded machine: a call repeated by every pass fails thousands
    // of times.
    constexpr uint64_t FAILING_CALLS = 4;
    const auto mostOver = [&](milliseconds window) { return FAILING_CALLS * 2 * (window / LONGEST_WAIT + 1); };
    constexpr uint32_t DEPTH = 8192;  // room for what the producer sends meanwhile
    const bool enqueueFails = std::string(GetParam().function) == "halQueueEnQueue";
    Start();
    Log().SetLevel(DLOG_DEBUG);
    const Model& model = NewModel();
    const Queue src(DEPTH), dst(DEPTH);
    ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);

    // The request for the last buffer waits for a slot, which the answer to the last of the others gives it.
    const std::vector<Entries> asked = model.AskUntilBusy();
    const uint64_t last = enqueueFails ? REQUEST_SLOTS + 1 : REQUEST_SLOTS;
    if (enqueueFails) {
        ASSERT_TRUE(Send(model.sources[0], {last}));
        ASSERT_TRUE(BecomesIdle());  // asked while every slot is taken, before an answer frees one
        for (size_t index = 0; index + 1 < asked.size(); ++index) model.Respond(Choose(asked[index], 0));
        ASSERT_TRUE(Receives(model.members[0], Sequence(1, REQUEST_SLOTS - 1)));
    }
    uint64_t sent = 0;
    uint64_t hits = 0;
    {
        const DriverFault fault(GetParam().function, DRV_NO_RESOURCE);
        Producer producer(src, true);
        if (enqueueFails) {
            const bool spared = hostSpareThread(true);
            model.Respond(Choose(asked.back(), 0));
            hostSpareThread(spared);
        }
        ASSERT_TRUE(Eventually([&] { return Log().Count(GetParam().errorLine) > 0; }));
        if (enqueueFails) {
            const bool spared = hostSpareThread(true);
            ASSERT_TRUE(Send(model.sources[0], {last + 1}));
            hostSpareThread(spared);
        }
        hits = fault.HitsOnceSettled(SETTLE, WINDOW);
        sent = producer.Stop();
    }
    EXPECT_LE(hits, mostOver(WINDOW)) << "calls failed in " << WINDOW.count() << " ms while " << sent
                                      << " buffers were sent";
    EXPECT_GT(hits, 0U) << "nobody tried again";
    EXPECT_EQ(Log().Count(DLOG_ERROR, GetParam().errorLine), 1U);

    if (enqueueFails) {
        // The source's attempts keep the pace of the request's back-off.
        EXPECT_LE(Log().Count("sendRequest fail"), mostOver(SETTLE + WINDOW) / FAILING_CALLS);
        EXPECT_EQ(Log().Count(DLOG_WARN, "sendRequest fail"), 1U);
        Numbers askedAfter;
        while (askedAfter.size() < 2) {
            const Entries request = model.NextRequest();
            const Numbers transIds = TransIdsOf(request);
            askedAfter.insert(askedAfter.end(), transIds.begin(), transIds.end());
            model.Respond(Choose(request, 0));
        }
        EXPECT_EQ(askedAfter, (Numbers{last, last + 1}));
        EXPECT_TRUE(Receives(model.members[0], {REQUEST_SLOTS, last, last + 1}));
    } else {
        for (const Entries& request : asked) model.Respond(Choose(request, 0));
        EXPECT_TRUE(Receives(model.members[0], Sequence(1, last)));
    }
    EXPECT_TRUE(Receives(dst, Sequence(1, sent)));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// Each run of refusals of a source's request is told once at warning level when it begins, and the attempts after it
// at debug level; the request that goes out ends the run, so that the next fault is told again.
TEST_F(DynamicSched, SourceWarnsOnceForEachRunOfRefusedRequests) {
    constexpr uint64_t ATTEMPTS = 4;  // of the source in each run, the quick retries among them
    Start();
    Log().SetLevel(DLOG_DEBUG);
    const Model& model = NewModel();
    for (uint64_t number = 1; number <= 2; ++number) {
        SCOPED_TRACE(number);
        ASSERT_TRUE(BecomesIdle());
        {
            const DriverFault fault("halQueueEnQueue", DRV_NO_RESOURCE);
            const bool spared = hostSpareThread(true);
            ASSERT_TRUE(model.sources[0].Send(Numbered(number)));
            hostSpareThread(spared);
            ASSERT_TRUE(Eventually([&] { return fault.Hits() >= ATTEMPTS; }));
        }
        model.Respond(Choose(model.NextRequest(), 1));
        EXPECT_TRUE(Receives(model.members[1], {number}));
        EXPECT_EQ(Log().Count(DLOG_WARN, "sendRequest fail"), number);
        EXPECT_GE(Log().Count(DLOG_DEBUG, "sendRequest fail"), number * (ATTEMPTS - 1));
    }
}

}  // namespace
}  // namespace bkx::test
