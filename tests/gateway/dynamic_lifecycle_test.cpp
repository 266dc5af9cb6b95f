// Dynamic scheduling while models are registered, stopped, restarted and unbound.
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

enum class Upset { RESTART, RESTART_WITHOUT_STOP, REBIND, REGISTER_ANEW };

class DynamicUpset : public DynamicTest, public testing::WithParamInterface<Upset> {
protected:
    void SetUp() override {
        Start();
        model_ = &NewModel();
        abandoned_ = model_->AskUntilBusy(Source());
        ASSERT_TRUE(Send(model_->sources[Source()], {5, 6}));
        ASSERT_TRUE(BecomesIdle());
    }

    static uint32_t Source() { return GetParam() == Upset::REBIND ? 1 : 0; }
    static bool Unbinds() { return GetParam() == Upset::REBIND || GetParam() == Upset::REGISTER_ANEW; }

    void TakeDown() {
        if (Unbinds()) Unbind(*model_, Source());
        if (GetParam() == Upset::RESTART) StopModel(*model_);
        if (GetParam() == Upset::RESTART_WITHOUT_STOP) RestartModel(*model_);
    }

    void BringUp() {
        if (GetParam() == Upset::REGISTER_ANEW) Register(*model_);
        if (Unbinds()) Bind(*model_, Source());
        if (GetParam() == Upset::RESTART) RestartModel(*model_);
    }

    const Model* model_ = nullptr;
    std::vector<Entries> abandoned_;  // the requests in flight; two more buffers are deferred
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

TEST_P(DynamicUpset, LateAnswersSteerNoNewBuffer) {
    TakeDown();
    model_->Respond(Choose(abandoned_[0], 0));
    BringUp();
    // It even has the transaction id of an abandoned one.
    const Entries fresh = model_->Ask(2, Source());
    model_->Respond(Choose(abandoned_[1], 0));
    model_->Respond(ChooseForGood(abandoned_[2], 0));
    abandoned_[3][0].transId = 0;
    model_->Respond(Choose(abandoned_[3], 0));
    EXPECT_TRUE(StaysEmpty(model_->members[0]));

    model_->Respond(Choose(fresh, 1));
    EXPECT_TRUE(Receives(model_->members[1], {2}));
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

constexpr const char* UPSET_NAMES[] = {"Restart", "RestartWithoutStop", "Rebind", "RegisterAnew"};

INSTANTIATE_TEST_SUITE_P(, DynamicUpset,
                         testing::Values(Upset::RESTART, Upset::RESTART_WITHOUT_STOP, Upset::REBIND,
                                         Upset::REGISTER_ANEW),
                         [](const auto& row) { return UPSET_NAMES[row.index]; });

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

    ASSERT_TRUE(Send(heir.sources[0], {1}));
    const Entries fresh = old.NextRequest();
    old.Respond(Choose(late, 0));
    old.Respond(Choose(fresh, 1));
    EXPECT_TRUE(Receives(heir.members[1], {1}));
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
