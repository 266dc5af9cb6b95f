// The dynamic-scheduling client's table of root models, without a running library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "gateway/dynamic_sched_mgr.h"
#include "gateway/schedule_config.h"
#include "veltra/hal.h"

namespace tvr {
namespace {

constexpr uint32_t RES_INDEX = 0;
constexpr uint32_t LIVE_ID = 1;
constexpr uint32_t FIRST_PASSING_ID = 100;
constexpr uint32_t REGISTRATIONS = 100'000;
constexpr uint32_t DEVICE = 0;
constexpr uint32_t SOURCE_GLOBAL_ID = 7;
constexpr uint32_t GROUP_GLOBAL_ID = 8;

DynamicSchedMgr::RootModelInfo Info(uint32_t rootModelId, uint32_t queueId) {
    DynamicSchedMgr::RootModelInfo info;
    info.rootModelId = rootModelId;
    info.requestQueue.queueId = queueId;
    info.responseQueue.queueId = queueId + 1;
    return info;
}

std::vector<uint32_t> ModelsToServe(const DynamicSchedMgr& client) {
    std::vector<uint32_t> ids;
    client.GetModelsToServe(ids);
    return ids;
}

// A daemon registers new ids for the whole of its life, on queues of their own or on those of the one before, one or
// many at a time. What it keeps, and what a pass looks at, are the models that are registered.
TEST(DynamicModels, ThatHaveEndedLeaveNothingBehindWhateverTheirQueues) {
    struct Row {
        const char* name;
        bool sharesQueues;
        uint32_t atOnce;
    };
    for (const Row& row : {Row{"own queues", false, 1}, Row{"queues of the one before", true, 1},
                           Row{"many at once", false, 1'000}, Row{"many at once on the same queues", true, 1'000}}) {
        SCOPED_TRACE(row.name);
        ScheduleConfig& config = ScheduleConfig::GetInstance();
        config.Reset();
        DynamicSchedMgr client(RES_INDEX);
        // As the command that registers a model does.
        const auto add = [&](const DynamicSchedMgr::RootModelInfo& info) {
            const FsmStatus added = client.AddRootModelInfo(info);
            config.AddDynamicSchedConfig(info.rootModelId, info.requestQueue, info.responseQueue);
            return added;
        };
        ASSERT_EQ(add(Info(LIVE_ID, 2)), FsmStatus::FSM_SUCCESS);
        for (uint32_t first = FIRST_PASSING_ID; first < FIRST_PASSING_ID + REGISTRATIONS; first += row.atOnce) {
            for (uint32_t id = first; id < first + row.atOnce; ++id) {
                const uint32_t queueId = row.sharesQueues ? 10 : 10 + 2 * id;
                ASSERT_EQ(add(Info(id, queueId)), FsmStatus::FSM_SUCCESS);
            }
            ASSERT_EQ(client.KeptModels(), row.atOnce + 1) << first;
            for (uint32_t id = first; id < first + row.atOnce; ++id) client.RemoveRootModelInfo(id);
        }
        EXPECT_EQ(client.KeptModels(), 1U);
        EXPECT_LE(client.KeptBuckets(), 16U);
        EXPECT_EQ(ModelsToServe(client), std::vector<uint32_t>{LIVE_ID});
        EXPECT_EQ(config.GetDynamicSchedKeys(), std::unordered_set<uint32_t>{LIVE_ID});
    }
    ScheduleConfig::GetInstance().Reset();
}

// A client whose models send their requests to one queue, which the peer reads without answering.
class UnansweredModels {
public:
    UnansweredModels() {
        QueueCreateAttr attr{};
        attr.depth = 4;
        EXPECT_EQ(halQueueCreate(DEVICE, &attr, &requestQueue_), DRV_OK);
        EXPECT_EQ(client.AddRootModelInfo(Info(LIVE_ID, 2)), FsmStatus::FSM_SUCCESS);
    }
    ~UnansweredModels() { EXPECT_EQ(halQueueDestroy(DEVICE, requestQueue_), DRV_OK); }
    UnansweredModels(const UnansweredModels&) = delete;
    UnansweredModels& operator=(const UnansweredModels&) = delete;

    // Registers the model and asks about one buffer. Answers whether the request went out.
    bool Ask(uint32_t rootModelId, uint32_t responseQueue) {
        DynamicSchedMgr::RootModelInfo info = Info(rootModelId, requestQueue_);
        info.responseQueue.queueId = responseQueue;
        DynamicSchedMgr::RequestInfo record;
        record.logicId = SOURCE_GLOBAL_ID;
        record.groups = {GROUP_GLOBAL_ID};
        record.buffers = {{1, 0}};
        if (client.AddRootModelInfo(info) != FsmStatus::FSM_SUCCESS) return false;
        if (client.SendRequest(rootModelId, {record}) != FsmStatus::FSM_SUCCESS) return false;
        Mbuf* sent = nullptr;
        if (halQueueDeQueue(DEVICE, requestQueue_, &sent) != DRV_OK) return false;
        return halMbufFree(sent) == DRV_OK;
    }

    // The buffer is gone before the registration ends, or after.
    void End(uint32_t rootModelId, bool unboundFirst) {
        if (unboundFirst) client.ForgetRequests(rootModelId, SOURCE_GLOBAL_ID, GROUP_GLOBAL_ID);
        client.RemoveRootModelInfo(rootModelId);
        if (!unboundFirst) client.ForgetRequests(rootModelId, SOURCE_GLOBAL_ID, GROUP_GLOBAL_ID);
    }

    DynamicSchedMgr client{RES_INDEX};

private:
    uint32_t requestQueue_ = 0;
};

// Each model ends with a request that the peer has read but not answered, and whose buffer is gone. Its late answer
// must still be known for what it is by the next model on the response queue, which keeps the request; only the last
// few models that ended so are kept to read such answers, whether or not an heir comes, and a queue that no model
// reads only while the driver knows it: these never existed.
TEST(DynamicModels, ThatEndWithRequestsUnansweredLeaveOnlyTheLastFewBehind) {
    struct Row {
        const char* name;
        bool sharesQueues;
        bool unboundFirst;
        size_t kept;  // the models kept besides the live one, at each registration
    };
    const size_t bound = DynamicSchedMgr::EndedModelsKept();
    for (const Row& row : {Row{"own queues", false, true, bound}, Row{"own queues, ended first", false, false, bound},
                           Row{"queues of the one before", true, true, 1}}) {
        SCOPED_TRACE(row.name);
        UnansweredModels models;
        size_t mostQueues = 0;
        for (uint32_t id = FIRST_PASSING_ID; id < FIRST_PASSING_ID + REGISTRATIONS; ++id) {
            ASSERT_TRUE(models.Ask(id, row.sharesQueues ? 10 : 10 + id)) << id;
            models.End(id, row.unboundFirst);
            const size_t ended = id - FIRST_PASSING_ID + 1;
            ASSERT_EQ(models.client.KeptModels(), 1 + std::min(ended, row.kept)) << id;
            mostQueues = std::max(mostQueues, models.client.KeptQueues());
        }
        EXPECT_LE(models.client.KeptBuckets(), 64U);
        EXPECT_LE(mostQueues, 64U);
        const std::vector<uint32_t> served = ModelsToServe(models.client);
        ASSERT_EQ(served.size(), 1 + row.kept);
        EXPECT_EQ(served.front(), LIVE_ID);
        EXPECT_EQ(served.back(), FIRST_PASSING_ID + REGISTRATIONS - 1) << "the last to end is kept";
    }
}

// A model that was kept for its late answers and registers again is no longer one of those that the oldest is
// forgotten of.
TEST(DynamicModels, ThatEndedAndCameBackOutliveTheModelsThatEndLater) {
    constexpr uint32_t BACK_ID = 50;
    UnansweredModels models;
    ASSERT_TRUE(models.Ask(BACK_ID, 10));
    models.End(BACK_ID, true);
    ASSERT_EQ(models.client.KeptModels(), 2U);
    ASSERT_TRUE(models.Ask(BACK_ID, 10));
    const auto ending = static_cast<uint32_t>(2 * DynamicSchedMgr::EndedModelsKept());
    for (uint32_t id = FIRST_PASSING_ID; id < FIRST_PASSING_ID + ending; ++id) {
        ASSERT_TRUE(models.Ask(id, 10 + id)) << id;
        models.End(id, true);
    }
    EXPECT_EQ(models.client.KeptModels(), 2 + DynamicSchedMgr::EndedModelsKept());
    const std::vector<uint32_t> served = ModelsToServe(models.client);
    EXPECT_EQ(std::count(served.begin(), served.end(), BACK_ID), 1);
}

// A model that ends while one of its buffers waits is kept for it; once the buffer is gone, by an unbind of its source
// or a restart of the model, it is forgotten by then or by the next pass, and no later pass visits it.
TEST(DynamicModels, ThatEndWhileABufferWaitsAreForgottenOnceItIsGone) {
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "restarted" : "unbound");
        UnansweredModels models;
        ASSERT_TRUE(models.Ask(FIRST_PASSING_ID, 10));
        models.client.RemoveRootModelInfo(FIRST_PASSING_ID);
        ASSERT_EQ(ModelsToServe(models.client), (std::vector<uint32_t>{LIVE_ID, FIRST_PASSING_ID}));
        if (restarted) {
            models.client.DiscardPending(FIRST_PASSING_ID);
        } else {
            models.client.ForgetRequests(FIRST_PASSING_ID, SOURCE_GLOBAL_ID, GROUP_GLOBAL_ID);
        }
        for (const uint32_t id : ModelsToServe(models.client)) {
            std::vector<DynamicSchedMgr::ResponseInfo> responses;
            bool dequeued = false;
            models.client.GetResponse(id, responses, dequeued);
        }
        EXPECT_EQ(ModelsToServe(models.client), std::vector<uint32_t>{LIVE_ID});
    }
}

// Those that end in another order than they came leave the order of the others as it was.
TEST(DynamicModels, ThatEndInAnyOrderLeaveTheOthersInTheOrderTheyCame) {
    DynamicSchedMgr client(RES_INDEX);
    for (uint32_t id = 1; id <= 5; ++id) ASSERT_EQ(client.AddRootModelInfo(Info(id, 10 * id)), FsmStatus::FSM_SUCCESS);
    client.RemoveRootModelInfo(4);
    client.RemoveRootModelInfo(1);
    EXPECT_EQ(ModelsToServe(client), (std::vector<uint32_t>{2, 3, 5}));
    ASSERT_EQ(client.AddRootModelInfo(Info(1, 10)), FsmStatus::FSM_SUCCESS);
    EXPECT_EQ(ModelsToServe(client), (std::vector<uint32_t>{2, 3, 5, 1}));
    EXPECT_EQ(client.AddRootModelInfo(Info(1, 10)), FsmStatus::FSM_FAILED) << "registered already";
    EXPECT_EQ(client.KeptModels(), 4U);
}

}  // namespace
}  // namespace tvr
