// The dynamic-scheduling client's table of root models, without a running library.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gateway/dynamic_sched_mgr.h"

namespace tvr {
namespace {

constexpr uint32_t RES_INDEX = 0;
constexpr uint32_t LIVE_ID = 1;
constexpr uint32_t FIRST_PASSING_ID = 100;
constexpr uint32_t REGISTRATIONS = 100'000;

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
        DynamicSchedMgr client(RES_INDEX);
        ASSERT_EQ(client.AddRootModelInfo(Info(LIVE_ID, 2)), FsmStatus::FSM_SUCCESS);
        for (uint32_t first = FIRST_PASSING_ID; first < FIRST_PASSING_ID + REGISTRATIONS; first += row.atOnce) {
            for (uint32_t id = first; id < first + row.atOnce; ++id) {
                const uint32_t queueId = row.sharesQueues ? 10 : 10 + 2 * id;
                ASSERT_EQ(client.AddRootModelInfo(Info(id, queueId)), FsmStatus::FSM_SUCCESS);
            }
            ASSERT_EQ(client.KeptModels(), row.atOnce + 1) << first;
            for (uint32_t id = first; id < first + row.atOnce; ++id) client.RemoveRootModelInfo(id);
        }
        EXPECT_EQ(client.KeptModels(), 1U);
        EXPECT_LE(client.KeptBuckets(), 16U);
        EXPECT_EQ(ModelsToServe(client), std::vector<uint32_t>{LIVE_ID});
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
