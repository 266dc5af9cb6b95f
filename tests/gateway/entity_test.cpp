// The entity base on its own, without a running library.
#include <gtest/gtest.h>

#include <vector>

#include "gateway/simple_entity.h"

namespace tvr {
namespace {

constexpr uint32_t RES_INDEX = 0;

EntityCreateParams QueueParams(uint32_t id, Direction direction) {
    EntityCreateParams params;
    params.id = id;
    params.direction = direction;
    return params;
}

// A destination may report a record that has been withdrawn already, with the last of its receivers: the source has
// none then, and neither the report nor an offer may touch anything.
TEST(EntityBase, SourceWithoutRecordsTakesReportsAndOffersForNothing) {
    SimpleEntity source(QueueParams(5, DIRECTION_SEND), RES_INDEX);
    SimpleEntity dst(QueueParams(6, DIRECTION_RECV), RES_INDEX);
    source.Init(FSM_IDLE_STATE, DIRECTION_SEND);
    dst.Init(FSM_WAIT_PUSH_STATE, DIRECTION_RECV);
    source.AddDestination(dst);
    source.StartWaitForDecision(1);

    source.RemoveDstFromFrontSendObject(dst);
    EXPECT_FALSE(source.WaitsForDecision());
    EXPECT_EQ(source.OfferFrontSendObject(), FsmStatus::FSM_SUCCESS);

    EXPECT_EQ(source.GetSendListSize(), 0U);
    EXPECT_EQ(source.GetDestinations(), std::vector<Entity*>{&dst});
    EXPECT_TRUE(dst.GetRecvList().empty());
    EXPECT_EQ(dst.GetState(), FSM_WAIT_PUSH_STATE);
}

}  // namespace
}  // namespace tvr
