// Dynamic scheduling while models are registered, stopped, restarted and unbound.
#include <algorithm>
#include <string>
#include <tuple>

#include "gateway/dynamic_fixture.h"

namespace bkx::test {
namespace {

class DynamicLifecycle : public DynamicTest {
protected:
    // Unbinds the input of `old`, which ends its registration, and registers a new model on its queues.
    const Model& HeirOf(const Model& old) {
        Unbind(old, 0);
        const Model& heir = NewRoutes({1});
        EXPECT_EQ(Client().InitDynamicSched(old.Record(heir.id)), BKX_OK);
        return heir;
    }
};

// ---- Registration ----

TEST_F(DynamicLifecycle, RefusedRegistrationLeavesNothingBehindAndBuffersWaitForTheNext) {
    Start();
    const Model& model = NewRoutes();
    ASSERT_TRUE(Send(model.sources[0], {1}));
    EXPECT_TRUE(Log().Shows("Root model info has not been added, rootModelId=1."));
    EXPECT_TRUE(BecomesIdle());

    DynamicSchedRecord record = model.Record(model.id);
    record.responseQueue.queueId = QUEUE_ID_LIMIT - 1;
    EXPECT_EQ(Client().InitDynamicSched(record), BKX_DRIVER_ERROR);
    EXPECT_TRUE(Log().Contains("Fail to attach queue[8191], device[0], ret[11]"));

    const Queue unserved(1, SECOND_DEVICE);
    EXPECT_EQ(Client().InitDynamicSched(model.id, model.requests, unserved), BKX_INNER_ERROR);
    EXPECT_TRUE(Log().Contains("Failed to find subscribeManager for isLocalQ:1, device: 1, resIndex: 0"));
    {
        const DriverFault fault("halQueueSubEvent", DRV_NO_RESOURCE);
        EXPECT_EQ(Client().InitDynamicSched(model.Record(model.id)), BKX_INNER_ERROR);
    }
    EXPECT_TRUE(StaysEmpty(model.requests));

    Register(model);
    EXPECT_EQ(model.responses.Info().workMode, QUEUE_MODE_PUSH);
    const Peer usurper;
    EXPECT_EQ(Client().InitDynamicSched(usurper.Record(model.id)), BKX_DYNAMIC_SCHED_REFUSED);
    EXPECT_TRUE(Log().Contains("Fail to add dynamic sched config, rootModelId[1], ret[4]"));
    model.Respond(Choose(model.NextRequest(), 2));
    EXPECT_TRUE(Receives(model.members[2], {1}));
}

TEST_F(DynamicLifecycle, RegistrationOnTheSecondDeviceRunsBesideItsTraffic) {
    Start(TwoDevices());
    ModelShape shape;
    shape.deviceId = SECOND_DEVICE;
    const Model& model = NewModel(shape);
    model.Respond(ChooseForGood(model.Ask(1), 1));
    auto sender = SendInBackground(model.sources[0], Sequence(2, 5000));
    auto receiver = ReceiveInBackground(model.members[1], Sequence(1, 5001));

    for (uint32_t i = 0; i < 20; ++i) {
        shape.deviceId = i % 2 == 0 ? MAIN_DEVICE : SECOND_DEVICE;
        const Model& added = NewModel(shape);
        EXPECT_EQ(Client().InitDynamicSched(added.Record(added.id)), BKX_DYNAMIC_SCHED_REFUSED);
        added.Respond(Choose(added.Ask(1), 2));
        EXPECT_TRUE(Receives(added.members[2], {1}));
    }
}

TEST_F(DynamicLifecycle, NewRegistrationIsAskedAboutBuffersThatStillWaitAndInheritsNoCache) {
    Start();
    const Model& model = NewModel({3});
    model.Respond(ChooseForGood(model.Ask(9, 2), 0));
    ASSERT_TRUE(Receives(model.members[0], {9}));
    model.AskUntilBusy(1);
    ASSERT_TRUE(Send(model.sources[1], {5}));
    ASSERT_TRUE(BecomesIdle());
    Unbind(model, 0);

    const Peer successor;
    ASSERT_EQ(Client().InitDynamicSched(successor.Record(model.id)), BKX_OK);
    const Entries request = successor.NextRequest();
    EXPECT_EQ(TransIdsOf(request), Sequence(1, 5));
    successor.Respond(Choose(request, 1));
    EXPECT_TRUE(Receives(model.members[1], Sequence(1, 5)));

    ASSERT_TRUE(Send(model.sources[2], {10}));
    successor.Respond(Choose(successor.NextRequest(), 2));
    EXPECT_TRUE(Receives(model.members[2], {10}));
}

TEST_F(DynamicLifecycle, LibraryStopFreesWaitingBuffersAndTheNextStartKnowsNoModel) {
    Start();
    const Model& old = NewModel();
    old.AskUntilBusy();
    ASSERT_TRUE(Send(old.sources[0], {5}));
    ASSERT_TRUE(ComesToHold(old.sources[0], 0));
    Stop();
    EXPECT_EQ(LiveBuffers(), 0U);

    Start();
    Register(old);
    NewModel().AskUntilBusy();
}

// ---- Stop, restart and unbind with requests in flight ----

TEST_F(DynamicLifecycle, StopOfOneModelLeavesAnotherItsDecisions) {
    Start();
    const Model& stopped = NewModel();
    const Model& running = NewModel();
    const Entries unread = stopped.Ask(1);
    const Entries first = running.Ask(1);
    running.Ask(2);
    StopModel(stopped);

    stopped.Respond(Choose(unread, 0));
    running.Respond(ChooseForGood(first, 1));
    EXPECT_TRUE(Receives(running.members[1], {1, 2}));
    EXPECT_TRUE(StaysEmpty(stopped.members[0]));
    EXPECT_EQ(stopped.responses.Size(), 1U);

    RestartModel(stopped);
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

enum class Upset { RESTART, RESTART_WITHOUT_STOP, REBIND, REGISTER_ANEW, HEIR };

// A model whose peer has read four requests and answered none, with two more buffers deferred behind them, and the
// upsets that leave those requests stale.
class UpsetModel : public DynamicTest {
protected:
    void Prepare(Upset upset) {
        upset_ = upset;
        Start();
        model_ = &NewModel();
        abandoned_ = model_->AskUntilBusy(Source());
        ASSERT_TRUE(Send(model_->sources[Source()], {5, 6}));
        ASSERT_TRUE(BecomesIdle());
    }

    uint32_t Source() const { return upset_ == Upset::REBIND ? 1 : 0; }
    bool Unbinds() const { return upset_ != Upset::RESTART && upset_ != Upset::RESTART_WITHOUT_STOP; }

    void TakeDown() {
        if (Unbinds()) Unbind(*model_, Source());
        if (upset_ == Upset::RESTART) StopModel(*model_);
        if (upset_ == Upset::RESTART_WITHOUT_STOP) RestartModel(*model_);
    }

    // An heir has routes of its own, with the same global ids, and is registered on the model's queues.
    void BringUp() {
        if (upset_ == Upset::HEIR) {
            heir_ = &NewRoutes({1});
            EXPECT_EQ(Client().InitDynamicSched(model_->Record(heir_->id)), BKX_OK);
            return;
        }
        if (upset_ == Upset::REGISTER_ANEW) Register(*model_);
        if (Unbinds()) Bind(*model_, Source());
        if (upset_ == Upset::RESTART) RestartModel(*model_);
    }

    Upset upset_ = Upset::RESTART;
    const Model* model_ = nullptr;
    const Model* heir_ = nullptr;
    std::vector<Entries> abandoned_;  // the requests in flight
};

class DynamicUpset : public UpsetModel, public testing::WithParamInterface<Upset> {
protected:
    void SetUp() override { Prepare(GetParam()); }
};

TEST_P(DynamicUpset, GivesAllSlotsBackThoughThePeerIsSilent) {
    const Model& other = NewModel();
    ASSERT_TRUE(Send(other.sources[0], {9}));
    ASSERT_TRUE(StaysEmpty(other.requests));
    TakeDown();
    other.Respond(Choose(other.NextRequest(), 1));
    EXPECT_TRUE(Receives(other.members[1], {9}));

    // Late responses free no slot a second time.
    other.AskUntilBusy();
    for (const Entries& request : abandoned_) model_->Respond(Choose(request, 0));
    if (GetParam() == Upset::RESTART) BringUp();
    ASSERT_TRUE(Send(other.sources[0], {5}));
    EXPECT_TRUE(StaysEmpty(other.requests));
    EXPECT_EQ(LiveBuffers(), 5U) << "only the other model's buffers are left";
}

TEST_P(DynamicUpset, LateAnswersSteerOnlyBuffersOfTheIdsTheyName) {
    TakeDown();
    model_->Respond(Choose(abandoned_[0], 0));
    BringUp();
    const Entries fresh = model_->Ask(7, Source());
    model_->Respond(Choose(abandoned_[1], 0));
    model_->Respond(ChooseForGood(abandoned_[2], 0));
    EXPECT_TRUE(StaysEmpty(model_->members[0]));

    // One that names no id is taken for the buffer that waits, whose own answer then comes late.
    abandoned_[3][0].transId = 0;
    model_->Respond(Choose(abandoned_[3], 2));
    model_->Respond(Choose(fresh, 1));
    EXPECT_TRUE(Receives(model_->members[2], {7}));
    EXPECT_TRUE(StaysEmpty(model_->members[1]));
    EXPECT_TRUE(LiveBuffersComeTo(0));
    EXPECT_EQ(Log().Text(), "");
}

TEST_P(DynamicUpset, PeerThatDroppedTheOldRequestsIsStillHeard) {
    TakeDown();
    BringUp();
    // In time the new stream comes to the transaction ids of the dropped requests.
    for (const uint64_t number : {10, 11, 1, 2, 3, 4, 5, 6}) {
        model_->Respond(Choose(model_->Ask(number, Source()), 1));
        ASSERT_TRUE(Receives(model_->members[1], {number}));
    }
    EXPECT_TRUE(BecomesIdle());
}

TEST_P(DynamicUpset, PeerThatDropsTheOldRequestsAgainAndAgainLeavesNoneOwed) {
    constexpr uint64_t ROUNDS = 10;
    for (uint64_t round = 1; round <= ROUNDS; ++round) {
        TakeDown();
        BringUp();
        const uint64_t fresh = 1000 + round;
        model_->Respond(Choose(model_->Ask(fresh, Source()), 1));
        ASSERT_TRUE(Receives(model_->members[1], {fresh}));
        if (round == ROUNDS) break;
        for (uint64_t number = 1; number <= REQUEST_SLOTS; ++number) model_->Ask(100 * round + number, Source());
    }
    // The library reads responses only while it is owed some: every request that it still remembered would take one.
    ASSERT_TRUE(BecomesIdle());
    const size_t stray = ROUNDS * REQUEST_SLOTS;
    for (size_t i = 0; i < stray; ++i) model_->Respond(Entries{});
    ASSERT_TRUE(BecomesIdle());
    EXPECT_EQ(model_->responses.Size(), stray);
    EXPECT_EQ(LiveBuffers(), stray) << "only the unread responses are left";
}

constexpr const char* UPSET_NAMES[] = {"Restart", "RestartWithoutStop", "Rebind", "RegisterAnew", "Heir"};

INSTANTIATE_TEST_SUITE_P(, DynamicUpset,
                         testing::Values(Upset::RESTART, Upset::RESTART_WITHOUT_STOP, Upset::REBIND,
                                         Upset::REGISTER_ANEW),
                         [](const auto& row) { return UPSET_NAMES[row.index]; });

// ---- Peers across an upset ----

// Whether the peer kept the abandoned requests or dropped them, the wire cannot tell. The new buffers of the source
// repeat their transaction ids.
class DynamicPeer : public UpsetModel, public testing::WithParamInterface<std::tuple<Upset, bool>> {
protected:
    void SetUp() override {
        Prepare(std::get<0>(GetParam()));
        other_ = &NewModel();
    }

    static bool EchoesTransId() { return std::get<1>(GetParam()); }

    // No member is chosen for two of the ids 1, 2 and 3.
    static uint32_t MemberFor(uint64_t number) { return number % MEMBER_COUNT; }

    Entries Answer(Entries entries, bool needCache = false) const {
        for (SchedEntry& entry : entries) {
            entry.chosenIndex = MemberFor(entry.transId);
            entry.needCache = needCache;
            if (!EchoesTransId()) entry.transId = 0;
        }
        return entries;
    }

    // Sends a buffer of the served source, and takes the request that it causes.
    Entries Ask(uint64_t number) const {
        EXPECT_TRUE(Send(Served().sources[ServedSource()], {number}));
        return model_->NextRequest();
    }

    // The routes that the peer's decisions are for after the upset.
    const Model& Served() const { return heir_ != nullptr ? *heir_ : *model_; }
    uint32_t ServedSource() const { return heir_ != nullptr ? 0 : Source(); }

    // The model of the same resource index is answered through all of it.
    void ServeTheOther(uint64_t number) const {
        other_->Respond(Choose(other_->Ask(number), 2));
        EXPECT_TRUE(Receives(other_->members[2], {number}));
    }

    // Four requests go out, and no more. Answers still unread would hold the fourth back until the other's own come.
    void ExpectEverySlotFree() const {
        ASSERT_TRUE(BecomesIdle());
        other_->AskUntilBusy();
        ASSERT_TRUE(Send(other_->sources[0], {5}));
        EXPECT_TRUE(StaysEmpty(other_->requests));
    }

    const Model* other_ = nullptr;
};

TEST_P(DynamicPeer, ThatForgotAndCountsFromOneAgainHasItsBuffersSteeredAndHoldsNoSlot) {
    TakeDown();
    BringUp();
    // Each request that kept its slot would shut out one more, and by the fifth none could go.
    for (uint64_t number = 1; number <= 2 * REQUEST_SLOTS; ++number) {
        const Entries request = Ask(number);
        ASSERT_EQ(TransIdsOf(request), Numbers{number});
        model_->Respond(Answer(request));
        ASSERT_TRUE(Receives(Served().members[MemberFor(number)], {number}));
        ServeTheOther(number);
    }
    // A decision for good serves the second buffer too, whose request is still out. Its answer must free the slot,
    // though a request from before the upset asked about that id as well.
    const Entries first = Ask(1);
    const Entries second = Ask(2);
    model_->Respond(Answer(first, true));
    EXPECT_TRUE(Receives(Served().members[MemberFor(1)], {1, 2}));
    model_->Respond(Answer(second));
    ExpectEverySlotFree();
    EXPECT_EQ(Log().Text(), "");
}

TEST_P(DynamicPeer, ThatForgotAndSendsAnUnusableAnswerHoldsNoSlot) {
    TakeDown();
    BringUp();
    Ask(1);
    model_->Respond(Entries{});
    // The waiting buffer takes the next decision for its source and group, whatever id it names.
    model_->Respond(Answer(Ask(2)));
    EXPECT_TRUE(Receives(Served().members[MemberFor(2)], {1}));
    ExpectEverySlotFree();
}

TEST_P(DynamicPeer, ThatAnswersLateAndInOrderLosesNothingAndStallsNothing) {
    TakeDown();
    BringUp();
    // Ids of the abandoned requests in another order: a decision that went to the oldest buffer of another id shows.
    const Numbers fresh{3, 1, 2};
    ASSERT_TRUE(Send(Served().sources[ServedSource()], fresh));
    std::vector<Entries> asked;
    for (size_t i = 0; i < fresh.size(); ++i) asked.push_back(model_->NextRequest());
    for (const Entries& request : abandoned_) model_->Respond(Answer(request));
    ServeTheOther(1);
    for (const Entries& request : asked) model_->Respond(Answer(request));

    ASSERT_TRUE(BecomesIdle());
    Numbers got;
    for (uint32_t member = 0; member < MEMBER_COUNT; ++member) {
        for (Buffer buffer = Served().members[member].TryReceive(); buffer;
             buffer = Served().members[member].TryReceive()) {
            got.push_back(buffer.TransId());
            // Without an id, a decision names only the source and the group.
            if (EchoesTransId()) {
                EXPECT_EQ(MemberFor(buffer.TransId()), member) << buffer.TransId();
            }
        }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, Sequence(1, 3));
    ExpectEverySlotFree();
    EXPECT_EQ(Log().Text(), "");
}

std::string PeerCaseName(const testing::TestParamInfo<std::tuple<Upset, bool>>& row) {
    const bool echoesTransId = std::get<1>(row.param);
    return std::string(UPSET_NAMES[static_cast<int>(std::get<0>(row.param))]) + (echoesTransId ? "" : "WithoutIds");
}

INSTANTIATE_TEST_SUITE_P(, DynamicPeer,
                         testing::Combine(testing::Values(Upset::RESTART, Upset::RESTART_WITHOUT_STOP, Upset::REBIND,
                                                          Upset::REGISTER_ANEW, Upset::HEIR),
                                          testing::Bool()),
                         PeerCaseName);

TEST_F(DynamicLifecycle, RestartDropsTheBufferWhoseRequestFoundNoRoom) {
    Start();
    const Model& model = NewModel({1, 1});
    ASSERT_TRUE(Send(model.sources[0], {1, 2, 3}));
    ASSERT_TRUE(BecomesIdle());

    RestartModel(model);
    model.Respond(Choose(model.NextRequest(), 0));
    EXPECT_TRUE(StaysEmpty(model.requests));
    EXPECT_EQ(LiveBuffers(), 0U);

    model.Respond(Choose(model.Ask(4), 0));
    EXPECT_TRUE(Receives(model.members[0], {4}));
}

TEST_F(DynamicLifecycle, ModelThatInheritsTheQueuesIgnoresAnswersOwedToItsPredecessor) {
    Start();
    const Model& old = NewModel({1});
    const Entries late = old.Ask(1);
    const Model& heir = HeirOf(old);

    // Not the id of the predecessor's buffer: an answer that named that could be for either.
    ASSERT_TRUE(Send(heir.sources[0], {2}));
    const Entries fresh = old.NextRequest();
    old.Respond(Choose(late, 0));
    old.Respond(Choose(fresh, 1));
    EXPECT_TRUE(Receives(heir.members[1], {2}));
}

TEST_F(DynamicLifecycle, AnswerOwedToThePredecessorIsKnownForLateAfterTheHeirsOwn) {
    Start();
    const Model& old = NewModel({1});
    const Entries late = old.Ask(1);
    const Model& heir = HeirOf(old);

    // The heir's own answer comes before the predecessor's, which must still steer no later buffer of the heir.
    ASSERT_TRUE(Send(heir.sources[0], {2}));
    old.Respond(Choose(old.NextRequest(), 1));
    ASSERT_TRUE(Receives(heir.members[1], {2}));
    old.Respond(Choose(late, 0));
    ASSERT_TRUE(Send(heir.sources[0], {3}));
    old.Respond(Choose(old.NextRequest(), 2));
    EXPECT_TRUE(Receives(heir.members[2], {3}));
    EXPECT_TRUE(StaysEmpty(heir.members[0]));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// The queues go to the heir and back. The first model's own answer to a fresh request shows that it dropped the
// requests it sent before it lost the queues; only those that the heir sent may still be answered.
TEST_F(DynamicLifecycle, ModelThatTakesItsQueuesBackForgetsWhatItsOwnAnswerShowsItDropped) {
    Start();
    const Model& first = NewModel({1});
    const Model& heir = NewRoutes({1});
    uint64_t number = 0;
    for (const Model* asking : {&first, &heir}) {
        for (uint32_t slot = 0; slot < REQUEST_SLOTS; ++slot) {
            ASSERT_TRUE(Send(asking->sources[0], {++number}));
            first.NextRequest();
        }
        Unbind(*asking, 0);
        const Model& next = asking == &first ? heir : first;
        if (asking == &heir) Bind(first, 0);
        ASSERT_EQ(Client().InitDynamicSched(first.Record(next.id)), BKX_OK);
    }
    ASSERT_TRUE(Send(first.sources[0], {++number}));
    first.Respond(Choose(first.NextRequest(), 1));
    ASSERT_TRUE(Receives(first.members[1], {number}));

    // The library reads responses only while it is owed some: every request that it still remembered would take one.
    ASSERT_TRUE(BecomesIdle());
    const size_t stray = 2 * REQUEST_SLOTS;
    for (size_t i = 0; i < stray; ++i) first.Respond(Entries{});
    ASSERT_TRUE(BecomesIdle());
    EXPECT_EQ(first.responses.Size(), stray - REQUEST_SLOTS) << "only the heir's requests may be owed";
}

TEST_F(DynamicLifecycle, HeirOfTheQueuesLeavesThePredecessorsWaitingBuffersToItsNextRegistration) {
    Start();
    const Model& old = NewModel();
    const Entries late = old.Ask(1, 1);
    const Model& heir = HeirOf(old);

    // The predecessor's late answer comes first, and steers no buffer of either model.
    ASSERT_TRUE(Send(heir.sources[0], {3}));
    const Entries heirs = old.NextRequest();
    old.Respond(Choose(late, 1));
    old.Respond(Choose(heirs, 0));
    EXPECT_TRUE(Receives(heir.members[0], {3}));

    const Peer fresh;
    ASSERT_EQ(Client().InitDynamicSched(fresh.Record(old.id)), BKX_OK);
    const Entries first = fresh.NextRequest();
    EXPECT_EQ(TransIdsOf(first), Numbers{1});
    ASSERT_TRUE(Send(old.sources[1], {2}));
    const Entries second = fresh.NextRequest();
    EXPECT_EQ(TransIdsOf(second), Numbers{2});
    fresh.Respond(Choose(first, 2));
    fresh.Respond(Choose(second, 0));
    EXPECT_TRUE(Receives(old.members[2], {1}));
    EXPECT_TRUE(Receives(old.members[0], {2}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
    EXPECT_EQ(Log().Text(), "");
}

TEST_F(DynamicLifecycle, ModelWhoseResponseQueueIsDestroyedBlocksNoOther) {
    Start();
    Model& broken = NewModel();
    const Model& other = NewModel();
    broken.AskUntilBusy();
    broken.responses.Destroy();
    other.Respond(Choose(other.Ask(1), 1));
    EXPECT_TRUE(Receives(other.members[1], {1}));
    EXPECT_TRUE(BecomesIdle());

    // Many passes later the lost queue has been read once, and the broken model, asked nothing, holds no slot.
    ASSERT_TRUE(Send(broken.sources[1], {5}));
    other.Respond(ChooseForGood(other.Ask(2), 1));
    ASSERT_TRUE(Receives(other.members[1], {2}));
    ASSERT_TRUE(Send(other.sources[0], Sequence(3, 300)));
    EXPECT_TRUE(Receives(other.members[1], Sequence(3, 300)));
    for (const Entries& request : other.AskUntilBusy(1)) other.Respond(Choose(request, 2));
    EXPECT_TRUE(Receives(other.members[2], Sequence(1, 4)));
    EXPECT_TRUE(StaysEmpty(broken.requests));
    EXPECT_EQ(Log().Count("failed to dequeue"), 1U);

    Unbind(broken, 0);
    const Peer fresh;
    ASSERT_EQ(Client().InitDynamicSched(fresh.Record(broken.id)), BKX_OK);
    const Entries asked = fresh.NextRequest();
    EXPECT_EQ(TransIdsOf(asked), Numbers{5}) << "the buffers of the unbound source are gone";
    fresh.Respond(Choose(asked, 0));
    EXPECT_TRUE(Receives(broken.members[0], {5}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(DynamicLifecycle, BrokenMemberEndsItsRoutesAndLeavesNoBufferAndNoSlot) {
    Start();
    Model& broken = NewModel();
    const Model& other = NewModel();
    const std::vector<Entries> asked = broken.AskUntilBusy(1);
    broken.members[1].Destroy();
    broken.Respond(Choose(asked[0], 1));
    EXPECT_TRUE(LiveBuffersComeTo(0));
    EXPECT_THAT(AbnormalRoutes(), testing::Not(testing::IsEmpty()));
    other.AskUntilBusy();
}

}  // namespace
}  // namespace bkx::test
