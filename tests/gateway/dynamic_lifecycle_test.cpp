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

enum class Upset { RESTART, RESTART_WITHOUT_STOP, REBIND, REGISTER_ANEW, HEIR, HAND_BACK };

// A model whose peer has read four requests and answered none, with two more buffers deferred behind them, and the
// upsets that leave those requests stale.
class UpsetModel : public DynamicTest {
protected:
    void Prepare(Upset upset) {
        upset_ = upset;
        Start();
        model_ = &NewModel();
        holders_.push_back(model_);
        abandoned_ = model_->AskUntilBusy(Source());
        ASSERT_TRUE(Send(model_->sources[Source()], {5, 6}));
        ASSERT_TRUE(BecomesIdle());
    }

    uint32_t Source() const { return upset_ == Upset::REBIND ? 1 : 0; }
    bool Unbinds() const { return upset_ != Upset::RESTART && upset_ != Upset::RESTART_WITHOUT_STOP; }
    bool TakesOver() const { return upset_ == Upset::HEIR || upset_ == Upset::HAND_BACK; }

    // The routes that the peer's decisions are for. Requests and responses always pass through the model's queues.
    const Model& Served() const { return *holders_[holder_]; }
    uint32_t ServedSource() const { return holder_ == 0 ? Source() : 0; }

    void TakeDown() {
        if (Unbinds()) Unbind(Served(), ServedSource());
        if (upset_ == Upset::RESTART) StopModel(*model_);
        if (upset_ == Upset::RESTART_WITHOUT_STOP) RestartModel(*model_);
    }

    // An heir has routes of its own, with the same global ids, and is registered on the model's queues. Three models
    // take the queues over in turn; handed back, they go to one heir and back.
    void BringUp() {
        if (TakesOver()) {
            holder_ = (holder_ + 1) % (upset_ == Upset::HEIR ? 3 : 2);
            if (holder_ == holders_.size()) {
                holders_.push_back(&NewRoutes({1}));
            } else {
                Bind(Served(), ServedSource());
            }
            EXPECT_EQ(Client().InitDynamicSched(model_->Record(Served().id)), BKX_OK);
            return;
        }
        if (upset_ == Upset::REGISTER_ANEW) Register(*model_);
        if (Unbinds()) Bind(*model_, Source());
        if (upset_ == Upset::RESTART) RestartModel(*model_);
    }

    // A request of the served source, and no more: it causes no other.
    Entries AskServed(uint64_t number) const {
        EXPECT_TRUE(Send(Served().sources[ServedSource()], {number}));
        return model_->NextRequest();
    }

    // The requests that the model's line holds for answers still to come, stale or not. The library reads responses
    // only while it is owed some, so each takes one of these.
    size_t Remembered() const {
        constexpr size_t STRAY = 4 * REQUEST_SLOTS;
        EXPECT_TRUE(BecomesIdle());
        const size_t unread = model_->responses.Size();
        for (size_t i = 0; i < STRAY; ++i) model_->Respond(Entries{});
        EXPECT_TRUE(BecomesIdle());
        return unread + STRAY - model_->responses.Size();
    }

    Upset upset_ = Upset::RESTART;
    const Model* model_ = nullptr;
    std::vector<const Model*> holders_;  // the models that have had the queues, the first one first
    size_t holder_ = 0;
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
    const Entries fresh = AskServed(7);
    model_->Respond(Choose(abandoned_[1], 0));
    model_->Respond(ChooseForGood(abandoned_[2], 0));
    EXPECT_TRUE(StaysEmpty(Served().members[0]));

    // One that names no id is taken for the buffer that waits, whose own answer then comes late.
    abandoned_[3][0].transId = 0;
    model_->Respond(Choose(abandoned_[3], 2));
    model_->Respond(Choose(fresh, 1));
    EXPECT_TRUE(Receives(Served().members[2], {7}));
    EXPECT_TRUE(StaysEmpty(Served().members[1]));
    EXPECT_TRUE(LiveBuffersComeTo(0));
    EXPECT_EQ(Log().Text(), "");
}

TEST_P(DynamicUpset, PeerThatDroppedTheOldRequestsIsStillHeard) {
    TakeDown();
    BringUp();
    // In time the new stream comes to the transaction ids of the dropped requests.
    for (const uint64_t number : {10, 11, 1, 2, 3, 4, 5, 6}) {
        model_->Respond(Choose(AskServed(number), 1));
        ASSERT_TRUE(Receives(Served().members[1], {number}));
    }
    EXPECT_TRUE(BecomesIdle());
}

TEST_P(DynamicUpset, PeerThatDropsTheOldRequestsAgainAndAgainLeavesNoneOwed) {
    constexpr uint64_t ROUNDS = 10;
    for (uint64_t round = 1; round <= ROUNDS; ++round) {
        TakeDown();
        BringUp();
        const uint64_t fresh = 1000 + round;
        model_->Respond(Choose(AskServed(fresh), 1));
        ASSERT_TRUE(Receives(Served().members[1], {fresh}));
        if (round == ROUNDS) break;
        for (uint64_t number = 1; number <= REQUEST_SLOTS; ++number) AskServed(100 * round + number);
    }
    // An answer of the model's own shows that it dropped its own requests. Those that an earlier holder of the queues
    // asked may still be answered in that holder's stream, and are kept for a while.
    EXPECT_LE(Remembered(), TakesOver() ? 2 * REQUEST_SLOTS : 0U);
}

constexpr const char* UPSET_NAMES[] = {"Restart", "RestartWithoutStop", "Rebind", "RegisterAnew", "Heir", "HandBack"};
const auto EVERY_UPSET = testing::Values(Upset::RESTART, Upset::RESTART_WITHOUT_STOP, Upset::REBIND,
                                         Upset::REGISTER_ANEW, Upset::HEIR, Upset::HAND_BACK);

INSTANTIATE_TEST_SUITE_P(, DynamicUpset, EVERY_UPSET, [](const auto& row) { return UPSET_NAMES[row.index]; });

// ---- Peers across an upset ----

// Whether the peer kept the abandoned requests or dropped them, the wire cannot tell. The new buffers of the source
// repeat their transaction ids.
class PeerModel : public UpsetModel {
protected:
    void Prepare(Upset upset, bool echoesTransId) {
        echoesTransId_ = echoesTransId;
        UpsetModel::Prepare(upset);
        other_ = &NewModel();
    }

    bool EchoesTransId() const { return echoesTransId_; }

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
    Entries Ask(uint64_t number) const { return AskServed(number); }

    // Answers whatever requests come, in order, until no more do.
    void AnswerUntilQuiet() const {
        ASSERT_TRUE(BecomesIdle());
        while (const Buffer request = model_->requests.TryReceive()) {
            model_->Respond(Answer(client::DecodeSchedRequest(request.Contents()).entries));
            ASSERT_TRUE(BecomesIdle());
        }
    }

    // Each buffer reached the served members once, and from `steeredFrom` on the member that its answer chose, where
    // that named its id.
    void ExpectDelivered(const Numbers& numbers, uint64_t steeredFrom = 0) const {
        ASSERT_TRUE(BecomesIdle());
        Numbers got;
        for (uint32_t member = 0; member < MEMBER_COUNT; ++member) {
            for (Buffer buffer = Served().members[member].TryReceive(); buffer;
                 buffer = Served().members[member].TryReceive()) {
                got.push_back(buffer.TransId());
                // Without an id, a decision names only the source and the group.
                if (EchoesTransId() && buffer.TransId() >= steeredFrom) {
                    EXPECT_EQ(MemberFor(buffer.TransId()), member) << buffer.TransId();
                }
            }
        }
        std::sort(got.begin(), got.end());
        Numbers expected = numbers;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }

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
    bool echoesTransId_ = true;
};

class DynamicPeer : public PeerModel, public testing::WithParamInterface<std::tuple<Upset, bool>> {
protected:
    void SetUp() override { Prepare(std::get<0>(GetParam()), std::get<1>(GetParam())); }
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

// The empty answer is taken for the one that the oldest stale request is owed. Later answers show that it was not:
// with ids, once one fits no stale request; without, never, and each decision then steers the buffer asked about
// before its own, the newest waiting until the next comes.
TEST_P(DynamicPeer, ThatForgotAndSendsAnUnusableAnswerLosesNoBufferAndHoldsNoSlotOnceItAnswersMore) {
    constexpr uint64_t LAST = 2 * REQUEST_SLOTS;
    TakeDown();
    BringUp();
    Ask(1);
    model_->Respond(Entries{});
    for (uint64_t number = 2; number <= LAST; ++number) {
        model_->Respond(Answer(Ask(number)));
        ASSERT_TRUE(BecomesIdle());
    }
    AnswerUntilQuiet();
    if (EchoesTransId()) {
        ExpectDelivered(Sequence(1, LAST), UINT64_MAX);
        EXPECT_TRUE(LiveBuffersComeTo(0));
        ExpectEverySlotFree();
        return;
    }
    ExpectDelivered(Sequence(1, LAST - 1), UINT64_MAX);
    model_->Respond(Answer(Ask(LAST + 1)));
    ExpectDelivered({LAST}, UINT64_MAX);
    EXPECT_TRUE(LiveBuffersComeTo(1));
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

    ExpectDelivered(fresh);
    ExpectEverySlotFree();
    EXPECT_EQ(Log().Text(), "");
}

// An empty answer carries no decision, but answers the oldest request all the same.
TEST_P(DynamicPeer, ThatAnswersAnOldRequestWithNothingStillSteersEachNewBuffer) {
    TakeDown();
    BringUp();
    const Entries fifth = Ask(5);
    model_->Respond(Entries{});
    for (size_t i = 1; i < abandoned_.size(); ++i) model_->Respond(Answer(abandoned_[i]));
    model_->Respond(Answer(fifth));
    model_->Respond(Answer(Ask(6)));
    ExpectDelivered({5, 6});
    model_->Respond(Answer(Ask(7)));
    ExpectDelivered({7});
    ExpectEverySlotFree();
    EXPECT_EQ(Log().Text(), "");
}

// The peer breaks the order once: that costs the two buffers it swapped, and no slot.
TEST_P(DynamicPeer, ThatSwapsTwoAnswersAfterTheUpsetHoldsNoSlotAndStallsNothing) {
    constexpr uint64_t LAST = 30;
    TakeDown();
    BringUp();
    const Entries first = Ask(1);
    const Entries second = Ask(2);
    model_->Respond(Answer(second));
    model_->Respond(Answer(first));
    for (uint64_t number = 3; number <= LAST; ++number) {
        model_->Respond(Answer(Ask(number)));
        if (number % REQUEST_SLOTS == 0) ServeTheOther(number);
    }
    AnswerUntilQuiet();
    ExpectDelivered(Sequence(1, LAST), 2 * REQUEST_SLOTS);
    ExpectEverySlotFree();
}

// After any number of upsets at which the peer drops what it read, and whatever ids it then uses, only the requests
// of the last few upsets are kept.
TEST_P(DynamicPeer, ThatDropsWhatItReadAtEveryUpsetLeavesFewRequestsRemembered) {
    constexpr uint32_t UPSETS = 1000;
    for (uint32_t upset = 1; upset <= UPSETS; ++upset) {
        TakeDown();
        BringUp();
        model_->Respond(Answer(Ask(1)));
        ASSERT_TRUE(Receives(Served().members[MemberFor(1)], {1}));
        for (uint64_t number = 1; number <= REQUEST_SLOTS; ++number) Ask(number);
    }
    TakeDown();
    BringUp();
    EXPECT_LE(Remembered(), 2 * REQUEST_SLOTS);
    ExpectEverySlotFree();
}

std::string PeerCaseName(const testing::TestParamInfo<std::tuple<Upset, bool>>& row) {
    const bool echoesTransId = std::get<1>(row.param);
    return std::string(UPSET_NAMES[static_cast<int>(std::get<0>(row.param))]) + (echoesTransId ? "" : "WithoutIds");
}

INSTANTIATE_TEST_SUITE_P(, DynamicPeer, testing::Combine(EVERY_UPSET, testing::Bool()), PeerCaseName);

// A peer that was only paused reads four requests before each of a number of upsets, and answers them all late and in
// order, then the new ones. The library remembers the requests of the last two upsets only.
class DynamicLaggingPeer : public PeerModel, public testing::WithParamInterface<std::tuple<Upset, bool, uint64_t>> {
protected:
    static constexpr uint64_t FRESH = 100'000;

    void SetUp() override { Prepare(std::get<0>(GetParam()), std::get<1>(GetParam())); }

    static uint64_t Upsets() { return std::get<2>(GetParam()); }

    // Without ids, answers tell which request they are for only within the requests remembered.
    static bool AnswersTell() { return std::get<1>(GetParam()) || Upsets() <= 2; }

    // The peer has read the requests `read`, and more before each of the upsets that follow. With ids, the late answers
    // to those forgotten steer no waiting buffer, however many; without, each buffer still gets one decision.
    void ExpectEachNewBufferSteeredByItsOwnAnswer(std::vector<Entries> read) {
        constexpr uint64_t ASKED_AT_ONCE = 3;
        constexpr uint64_t ASKED_ONE_BY_ONE = 2;
        for (uint64_t upset = 1; upset < Upsets(); ++upset) {
            TakeDown();
            BringUp();
            for (uint64_t number = 1; number <= REQUEST_SLOTS; ++number) read.push_back(Ask(10 * upset + number));
        }
        TakeDown();
        BringUp();
        for (uint64_t number = 1; number <= ASKED_AT_ONCE; ++number) read.push_back(Ask(FRESH + number));
        for (const Entries& request : read) model_->Respond(Answer(request));
        AnswerUntilQuiet();
        ExpectDelivered(Sequence(FRESH + 1, ASKED_AT_ONCE));
        for (uint64_t number = FRESH + ASKED_AT_ONCE + 1; number <= FRESH + ASKED_AT_ONCE + ASKED_ONE_BY_ONE;
             ++number) {
            model_->Respond(Answer(Ask(number)));
            if (AnswersTell()) {
                EXPECT_TRUE(Receives(Served().members[MemberFor(number)], {number}));
            } else {
                ExpectDelivered({number});
            }
        }
        if (AnswersTell()) {
            EXPECT_EQ(model_->responses.Size(), 0U) << "answers left to steer later buffers";
        }
        ExpectEverySlotFree();
        EXPECT_EQ(Log().Text(), "");
    }
};

TEST_P(DynamicLaggingPeer, SteersEachNewBufferByItsOwnAnswer) {
    ExpectEachNewBufferSteeredByItsOwnAnswer(abandoned_);
}

// Before it lags, the peer drops what it read at many upsets, and the new buffers repeat the ids of the old ones: the
// stale requests that this leaves make no later answer of the peer's steer nothing.
TEST_P(DynamicLaggingPeer, ThatDroppedWhatItReadAtManyUpsetsBeforeSteersEachNewBufferByItsOwnAnswer) {
    constexpr uint64_t FORGETFUL_UPSETS = 50;
    std::vector<Entries> read;
    for (uint64_t upset = 1; upset <= FORGETFUL_UPSETS; ++upset) {
        TakeDown();
        BringUp();
        model_->Respond(Answer(Ask(1)));
        ASSERT_TRUE(Receives(Served().members[MemberFor(1)], {1}));
        read.clear();
        for (uint64_t number = 1; number <= REQUEST_SLOTS; ++number) read.push_back(Ask(number));
    }
    ExpectEachNewBufferSteeredByItsOwnAnswer(read);
}

std::string LaggingCaseName(const testing::TestParamInfo<std::tuple<Upset, bool, uint64_t>>& row) {
    const uint64_t upsets = std::get<2>(row.param);
    return PeerCaseName({{std::get<0>(row.param), std::get<1>(row.param)}, row.index}) + std::to_string(upsets) +
           "Upsets";
}

INSTANTIATE_TEST_SUITE_P(, DynamicLaggingPeer,
                         testing::Combine(EVERY_UPSET, testing::Bool(), testing::Values(uint64_t{2}, 3, 11, 100)),
                         LaggingCaseName);

// Source 1 has requests in flight when the model registers again, and the peer has dropped them with the others.
class DynamicRegisterAnew : public DynamicTest, public testing::WithParamInterface<bool> {
protected:
    static uint32_t MemberFor(uint32_t source, uint64_t number) {
        return (FIRST_SOURCE_ID + source + number) % MEMBER_COUNT;
    }
};

TEST_P(DynamicRegisterAnew, WhileAnotherSourceWaitsSteersEveryBufferOfBoth) {
    Start();
    const Model& model = NewModel();
    const std::vector<Numbers> sent{Sequence(1, 6), {1, 2}};  // the same ids from both sources
    for (const uint64_t number : sent[1]) model.Ask(number, 1);
    Unbind(model, 0);
    Register(model);
    Bind(model, 0);

    ASSERT_TRUE(Send(model.sources[0], sent[0]));
    ASSERT_TRUE(BecomesIdle());
    while (const Buffer request = model.requests.TryReceive()) {
        Entries entries = client::DecodeSchedRequest(request.Contents()).entries;
        for (SchedEntry& entry : entries) {
            entry.chosenIndex = MemberFor(entry.srcGlobalId - FIRST_SOURCE_ID, entry.transId);
            if (!GetParam()) entry.transId = 0;
        }
        model.Respond(entries);
        ASSERT_TRUE(BecomesIdle());
    }

    // Without ids a decision names only the source and the group, so each member must have the share of each source.
    std::vector<Numbers> expected(MEMBER_COUNT);
    for (uint32_t source = 0; source < sent.size(); ++source) {
        for (const uint64_t number : sent[source])
            expected[GetParam() ? MemberFor(source, number) : 0].push_back(number);
    }
    std::vector<Numbers> got(MEMBER_COUNT);
    for (uint32_t member = 0; member < MEMBER_COUNT; ++member) {
        while (const Buffer buffer = model.members[member].TryReceive()) {
            got[GetParam() ? member : 0].push_back(buffer.TransId());
        }
    }
    for (uint32_t member = 0; member < MEMBER_COUNT; ++member) {
        std::sort(got[member].begin(), got[member].end());
        std::sort(expected[member].begin(), expected[member].end());
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(LiveBuffersComeTo(0)) << "no buffer waits";
}

INSTANTIATE_TEST_SUITE_P(, DynamicRegisterAnew, testing::Bool(),
                         [](const auto& row) { return row.param ? "WithIds" : "WithoutIds"; });

// The answer that a peer without ids sends while its model is stopped is for a buffer that the restart drops: the
// restart discards it, and it steers no buffer that comes after.
TEST_F(DynamicLifecycle, RestartDiscardsTheAnswersThatCameWhileTheModelWasStopped) {
    const auto withoutIds = [](Entries entries, uint32_t member) {
        for (SchedEntry& entry : entries) entry.transId = 0;
        return Choose(std::move(entries), member);
    };
    Start();
    const Model& model = NewModel();
    const Entries old = model.Ask(1);
    StopModel(model);
    model.Respond(withoutIds(old, 0));
    ASSERT_TRUE(BecomesIdle());
    RestartModel(model);
    EXPECT_EQ(model.responses.Size(), 0U);

    model.Respond(withoutIds(model.Ask(2), 1));
    EXPECT_TRUE(Receives(model.members[1], {2}));
    EXPECT_TRUE(StaysEmpty(model.members[0]));
}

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

// A model that registers on the queues of one that is still registered takes them over: the requests of the first give
// their slots back, and another model on the device is asked at once.
TEST_F(DynamicLifecycle, ModelThatTakesTheQueuesOfARegisteredOneTakesNoneOfItsSlots) {
    Start();
    const Model& first = NewModel({1});
    const Model& second = NewRoutes({1});
    first.AskUntilBusy();
    ASSERT_EQ(Client().InitDynamicSched(first.Record(second.id)), BKX_OK);
    const Model& other = NewModel();
    for (const Entries& request : other.AskUntilBusy()) other.Respond(Choose(request, 1));
    EXPECT_TRUE(Receives(other.members[1], Sequence(1, REQUEST_SLOTS)));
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

// An id of 0 reads as none, so the late answer for a buffer numbered 0 fits a new buffer of its source and group too,
// and steers it. The new buffer's own answer is then known for late by its id, and the next buffer takes its own.
TEST_F(DynamicLifecycle, LateAnswerForABufferNumberedZeroSteersOneNewBufferInItsPlace) {
    Start();
    const Model& model = NewModel();
    const Entries old = model.Ask(0);
    StopModel(model);
    RestartModel(model);
    const Entries fresh = model.Ask(7);
    model.Respond(Choose(old, 0));
    model.Respond(Choose(fresh, 1));
    EXPECT_TRUE(Receives(model.members[0], {7}));
    model.Respond(Choose(model.Ask(8), 2));
    EXPECT_TRUE(Receives(model.members[2], {8}));
    EXPECT_TRUE(StaysEmpty(model.members[1]));
    EXPECT_TRUE(LiveBuffersComeTo(0));
    EXPECT_EQ(Log().Text(), "");
}

// A buffer whose decision was unusable waits for the next of its source and group, also across the end of the model's
// registration, whether the unusable one came before that end or after.
TEST_F(DynamicLifecycle, BufferWhoseDecisionWasUnusableTakesTheFirstOfTheNextRegistration) {
    for (const bool answeredFirst : {true, false}) {
        SCOPED_TRACE(answeredFirst ? "answered, then unbound" : "unbound, then answered");
        Start();
        const Model& model = NewModel();
        const Entries asked = model.Ask(1, 1);
        if (!answeredFirst) Unbind(model, 0);
        model.Respond(Choose(asked, MEMBER_COUNT));
        ASSERT_TRUE(Log().Shows("is larger than group size[3]"));
        if (answeredFirst) Unbind(model, 0);
        ASSERT_TRUE(BecomesIdle());

        Register(model);
        model.Respond(Choose(asked, 2));
        EXPECT_TRUE(Receives(model.members[2], {1}));
        EXPECT_EQ(model.responses.Size(), 0U);
        EXPECT_TRUE(LiveBuffersComeTo(0));
        Stop();
    }
}

// The model waited for a slot, and ends once its buffers are gone: the models behind it in the line are served.
TEST_F(DynamicLifecycle, ModelThatEndsWhileWaitingForASlotLeavesTheOthersTheirTurn) {
    Start();
    const Model& busy = NewModel();
    const Model& leaving = NewModel();
    const Model& next = NewModel();
    const std::vector<Entries> asked = busy.AskUntilBusy();
    ASSERT_TRUE(Send(leaving.sources[1], {1}));
    ASSERT_TRUE(Send(next.sources[0], {2}));
    ASSERT_TRUE(BecomesIdle());
    Unbind(leaving, 1);
    Unbind(leaving, 0);
    ASSERT_TRUE(BecomesIdle());

    busy.Respond(Choose(asked[0], 0));
    EXPECT_TRUE(Receives(busy.members[0], {1}));
    next.Respond(Choose(next.NextRequest(), 1));
    EXPECT_TRUE(Receives(next.members[1], {2}));
    EXPECT_TRUE(StaysEmpty(leaving.requests));
    EXPECT_EQ(Log().Text(), "");
}

// The predecessor's request is forgotten behind the heir's stale ones, while its buffer waits for a slot to be asked
// about again. The late answer names that buffer's id, and steers it no more than any other late answer.
TEST_F(DynamicLifecycle, LateAnswerToAForgottenRequestLeavesItsBufferToItsNewOne) {
    constexpr uint32_t HEIRS_SOURCE = 2;
    Start();
    const Model& busy = NewModel();
    const Model& old = NewModel();
    const Entries late = old.Ask(1, 1);
    Unbind(old, 0);
    const Model& heir = NewRoutes({3});
    ASSERT_EQ(Client().InitDynamicSched(old.Record(heir.id)), BKX_OK);
    for (uint64_t round = 1; round <= 3; ++round) {
        if (round > 1) Bind(heir, HEIRS_SOURCE);
        for (uint64_t number = 1; number <= REQUEST_SLOTS; ++number) {
            ASSERT_TRUE(Send(heir.sources[HEIRS_SOURCE], {10 * round + number}));
            old.NextRequest();
        }
        Unbind(heir, HEIRS_SOURCE);
    }
    Unbind(heir, 0);
    const std::vector<Entries> held = busy.AskUntilBusy();
    Register(old);
    old.Respond(Choose(late, 0));
    ASSERT_TRUE(BecomesIdle());
    EXPECT_TRUE(StaysEmpty(old.members[0]));

    busy.Respond(Choose(held[0], 0));
    EXPECT_TRUE(Receives(busy.members[0], {1}));
    const Entries again = old.NextRequest();
    EXPECT_EQ(TransIdsOf(again), Numbers{1});
    old.Respond(Choose(again, 2));
    EXPECT_TRUE(Receives(old.members[2], {1}));
    EXPECT_EQ(Log().Text(), "");
}

// The peer reads a request and stalls while its model ends, and then other models of the device end the same way. Its
// model registers again on the same queues, or an heir does, and the peer answers the old request and then each new
// one, echoing their ids. However many ended in between, the old answer steers nothing and each new one its own buffer.
class DynamicPeerBehindEndedModels : public DynamicTest,
                                     public testing::WithParamInterface<std::tuple<uint32_t, bool, uint32_t>> {
protected:
    static constexpr size_t REMEMBERED_ENDED = 8;
};

TEST_P(DynamicPeerBehindEndedModels, ThatEchoesTheIdsSteersEachNewBufferByItsOwnAnswer) {
    const auto [endedBetween, heir, device] = GetParam();
    Start(TwoDevices());
    ModelShape shape{1};
    shape.deviceId = device;
    const Model& first = NewModel(shape);
    const Entries old = first.Ask(1);
    Unbind(first, 0);
    std::vector<std::pair<const Model*, Entries>> ended;
    for (uint32_t count = 0; count < endedBetween; ++count) {
        const Model& next = NewModel(shape);
        ended.emplace_back(&next, next.Ask(1));
        Unbind(next, 0);
    }
    ASSERT_TRUE(BecomesIdle());
    const Model* served = &first;
    if (heir) {
        served = &NewRoutes(shape);
        ASSERT_EQ(Client().InitDynamicSched(first.Record(served->id)), BKX_OK);
    } else {
        Bind(first, 0);
        Register(first);
    }

    ASSERT_TRUE(Send(served->sources[0], {1001}));
    const Entries fresh = first.NextRequest();
    ASSERT_EQ(TransIdsOf(fresh), Numbers{1001});
    first.Respond(Choose(old, 0));
    first.Respond(Choose(fresh, 1));
    for (uint64_t number = 1002; number <= 1004; ++number) {
        ASSERT_TRUE(Send(served->sources[0], {number}));
        first.Respond(Choose(first.NextRequest(), number % MEMBER_COUNT));
    }
    EXPECT_TRUE(Receives(served->members[0], {1002}));
    EXPECT_TRUE(Receives(served->members[1], {1001, 1003}));
    EXPECT_TRUE(Receives(served->members[2], {1004}));
    ASSERT_TRUE(BecomesIdle());
    EXPECT_EQ(first.responses.Size(), 0U) << "an answer left over steers the next buffer";

    // The last eight models that ended so read the late answers of their own peers; those of models before them wait
    // in their queues for the next model registered there.
    for (const auto& [model, request] : ended) model->Respond(Choose(request, 0));
    ASSERT_TRUE(BecomesIdle());
    for (size_t index = 0; index < ended.size(); ++index) {
        EXPECT_TRUE(StaysEmpty(ended[index].first->members[0]));
        if (index + REMEMBERED_ENDED >= ended.size()) {
            EXPECT_EQ(ended[index].first->responses.Size(), 0U) << index;
        }
    }
    EXPECT_EQ(LiveBuffers(), ended.size() < REMEMBERED_ENDED ? 0U : ended.size() - REMEMBERED_ENDED);
}

INSTANTIATE_TEST_SUITE_P(, DynamicPeerBehindEndedModels,
                         testing::Combine(testing::Values(0U, 7U, 8U, 20U), testing::Bool(),
                                          testing::Values(MAIN_DEVICE, SECOND_DEVICE)),
                         [](const auto& row) {
                             return std::to_string(std::get<0>(row.param)) + "Ended" +
                                    (std::get<1>(row.param) ? "Heir" : "SameId") + "OnDevice" +
                                    std::to_string(std::get<2>(row.param));
                         });

// A peer that echoes the ids lags three restarts behind, more than its queue remembers. Its model reads the late
// answers that it remembers and ends; the later ones come after, and are still known for late when the model registers
// again: the new buffer takes its own answer.
TEST_F(DynamicLifecycle, LateAnswersBeyondThoseRememberedSteerNothingAfterTheModelEndsAndComesBack) {
    constexpr uint64_t ROUNDS = 3;  // the stale requests of the last one are beyond those remembered
    Start();
    const Model& model = NewModel({1});
    std::vector<Entries> asked;
    for (uint64_t round = 1; round <= ROUNDS; ++round) {
        for (uint64_t slot = 1; slot <= REQUEST_SLOTS; ++slot) asked.push_back(model.Ask(100 * round + slot));
        StopModel(model);
        RestartModel(model);
    }
    const size_t remembered = (ROUNDS - 1) * REQUEST_SLOTS;
    for (size_t index = 0; index < remembered; ++index) model.Respond(Choose(asked[index], 0));
    ASSERT_TRUE(Eventually([&] { return model.responses.Size() == 0; }));
    Unbind(model, 0);
    ASSERT_TRUE(BecomesIdle());
    for (size_t index = remembered; index < asked.size(); ++index) model.Respond(Choose(asked[index], 0));

    Bind(model, 0);
    Register(model);
    ASSERT_TRUE(Send(model.sources[0], {1001}));
    const Entries fresh = model.NextRequest();
    ASSERT_EQ(TransIdsOf(fresh), Numbers{1001});
    model.Respond(Choose(fresh, 1));
    EXPECT_TRUE(Receives(model.members[1], {1001}));
    EXPECT_TRUE(StaysEmpty(model.members[0]));
    EXPECT_EQ(model.responses.Size(), 0U);
}

// A peer with ids of its own takes over the queues of one that echoed them. Its answers are taken for late, but each
// gives a slot back: another model on the device is asked as often as it has slots.
TEST_F(DynamicLifecycle, PeerWithIdsOfItsOwnOnAQueueWhoseAnswersNamedIdsHoldsNoSlot) {
    constexpr uint64_t OWN_ID_OFFSET = 1000;
    Start();
    const Model& first = NewModel({1});
    first.Respond(Choose(first.Ask(1), 1));
    ASSERT_TRUE(Receives(first.members[1], {1}));
    Unbind(first, 0);
    const Model& heir = NewRoutes({REQUEST_SLOTS});
    ASSERT_EQ(Client().InitDynamicSched(first.Record(heir.id)), BKX_OK);
    for (uint32_t source = 0; source < REQUEST_SLOTS; ++source) {
        ASSERT_TRUE(Send(heir.sources[source], {source + 1}));
        Entries answer = Choose(first.NextRequest(), 1);
        for (SchedEntry& entry : answer) entry.transId += OWN_ID_OFFSET;
        first.Respond(answer);
    }
    ASSERT_TRUE(Eventually([&] { return first.responses.Size() == 0; }));

    const Model& other = NewModel();
    for (const Entries& request : other.AskUntilBusy()) other.Respond(Choose(request, 2));
    EXPECT_TRUE(Receives(other.members[2], Sequence(1, REQUEST_SLOTS)));
}

// A peer that answers with ids of its own after a restart: the first answer is taken for the late one of the request
// from before, and each later one steers the buffer before its own, in order. Its model holds no slot that it has been
// answered for, so another model on the device is asked as often as it has slots.
TEST_F(DynamicLifecycle, PeerWithIdsOfItsOwnIsServedInOrderAfterARestartAndHoldsNoSlot) {
    constexpr uint64_t OWN_ID_OFFSET = 1000;
    constexpr uint64_t LAST = 7;
    Start();
    const Model& model = NewModel();
    const Model& other = NewModel();
    model.Ask(1);
    StopModel(model);
    RestartModel(model);
    for (uint64_t number = 2; number <= LAST; ++number) {
        Entries answer = Choose(model.Ask(number), 1);
        for (SchedEntry& entry : answer) entry.transId += OWN_ID_OFFSET;
        model.Respond(answer);
    }
    EXPECT_TRUE(Receives(model.members[1], Sequence(2, LAST - 2)));
    for (const Entries& request : other.AskUntilBusy()) other.Respond(Choose(request, 2));
    EXPECT_TRUE(Receives(other.members[2], Sequence(1, REQUEST_SLOTS)));
    ASSERT_TRUE(BecomesIdle());
    other.AskUntilBusy();
    ASSERT_TRUE(Send(other.sources[0], {5}));
    EXPECT_TRUE(StaysEmpty(other.requests)) << "four requests of the other model go out, and no more";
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

// The buffer asked about on a queue that is destroyed meanwhile waits for the model's next registration, and is asked
// about there.
TEST_F(DynamicLifecycle, BufferAskedAboutOnALostQueueIsAskedAboutByTheNextRegistration) {
    Start();
    Model& broken = NewModel();
    const Model& other = NewModel();
    broken.Ask(1, 1);
    broken.responses.Destroy();
    other.Respond(Choose(other.Ask(1), 1));
    ASSERT_TRUE(Receives(other.members[1], {1}));
    ASSERT_TRUE(Log().Shows("failed to dequeue"));

    Unbind(broken, 0);
    const Peer fresh;
    ASSERT_EQ(Client().InitDynamicSched(fresh.Record(broken.id)), BKX_OK);
    const Entries asked = fresh.NextRequest();
    EXPECT_EQ(TransIdsOf(asked), Numbers{1});
    fresh.Respond(Choose(asked, 2));
    EXPECT_TRUE(Receives(broken.members[2], {1}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// A source whose request finds its model's queue full keeps the buffer. Once the model's responses cannot be read its
// questions wait instead, and the buffer goes on to its other destination. The pass that finds the queue gone has
// served the source already, and no event of the full request queue is to come.
TEST_F(DynamicLifecycle, SourceRefusedForRoomMovesOnOnceItsModelsResponseQueueIsLost) {
    Start();
    Model& broken = NewModel({2, 1});
    const Queue plain;
    ASSERT_EQ(Client().AddRoute(broken.Source(0), broken.Named(plain, GROUP_ID + 1)), BKX_OK);
    ASSERT_TRUE(Send(broken.sources[1], {100}));
    ASSERT_TRUE(ComesToHold(broken.requests, 1)) << "the request queue is full, as its model reads none";
    ASSERT_TRUE(Send(broken.sources[0], {1}));
    ASSERT_TRUE(ComesToHold(broken.sources[0], 0));
    ASSERT_TRUE(StaysEmpty(plain)) << "the source holds its buffer, refused for room";

    broken.responses.Destroy();
    ASSERT_EQ(Client().DeleteGroup(0), BKX_OK);  // no such group: only a pass, which finds the queue gone
    EXPECT_TRUE(Receives(plain, {1}));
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
