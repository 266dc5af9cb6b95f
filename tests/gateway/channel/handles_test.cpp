// Requests to create and destroy communication handles.
#include <cstring>

#include "gateway/channel/channel_fixture.h"

namespace bkx::test {
namespace {

using Handles = ChannelTest;

// `length` bytes that begin with the record, as far as it fits.
Bytes HandleRequest(uint64_t rankTableLen, uint64_t handle, size_t length) {
    MivoHandleInfo info{};
    info.rankTableLen = rankTableLen;
    info.handle = handle;
    // The filler makes a write past the record visible when the reply is compared with the
    // request. A length below the record's size cuts the record short, as the 6 byte request does.
    Bytes request(length, 0xEE);
    std::memcpy(request.data(), &info, std::min(length, sizeof(info)));
    return request;
}

TEST_F(Handles, MalformedRequestIsRefusedAndLeftUntouched) {
    StartRank();
    // The record takes 104 bytes, so a table length of 10 needs 114 and 113 is one too few.
    // UINT32_MAX - 91 and UINT32_MAX - 92 lie on either side of the first overflow check: the
    // larger sum stops at tempAddMivoTab, the smaller one only at cfgLen. Cut to 32 bits, 2^32 +
    // 10 would pass for 10 and fit into 200 bytes. UINT64_MAX - 50 plus 104 would wrap to 53,
    // which fits as well, so the sum must be refused before it is compared with dataLen.
    const struct {
        SubEvent subEvent;
        Bytes request;
        const char* line;
    } cases[] = {
        {SUB_EVENT_CREATE_HANDLE, HandleRequest(10, 0, 6), "dataLen[6] is invalid"},
        {SUB_EVENT_CREATE_HANDLE, HandleRequest(0, 0, 200), "Invalid rank table len[0]."},
        {SUB_EVENT_CREATE_HANDLE, HandleRequest(10, 0, 113), "dataLen[113] is invalid, cfgLen is [114]."},
        {SUB_EVENT_CREATE_HANDLE, HandleRequest(UINT32_MAX - 91, 0, 200), "tempAddMivoTab[0] is invalid."},
        {SUB_EVENT_CREATE_HANDLE, HandleRequest((uint64_t{1} << 32) + 10, 0, 200), "tempAddMivoTab[0] is invalid."},
        {SUB_EVENT_CREATE_HANDLE, HandleRequest(UINT32_MAX - 92, 0, 200), "cfgLen[0] is invalid."},
        {SUB_EVENT_DESTROY_HANDLE, HandleRequest(0, handle_, 28), "dataLen[28] is invalid"},
        {SUB_EVENT_DESTROY_HANDLE, HandleRequest(10, handle_, 113), "dataLen[113] is invalid, cfgLen is [114]."},
        {SUB_EVENT_DESTROY_HANDLE, HandleRequest(UINT64_MAX - 50, handle_, 200),
         "dataLen[200] is invalid, cfgLen is [0]."},
        {SUB_EVENT_DESTROY_HANDLE, HandleRequest(0, 0, 104), "Mivo handle is nullptr."},
    };
    for (const auto& [subEvent, request, line] : cases) {
        // Cleared for each case, so that a line logged by an earlier one cannot satisfy the check.
        Log().Clear();
        const auto [reply, contents] = Client().Exchange(subEvent, request);
        EXPECT_EQ(reply.result, BKX_PARAM_INVALID) << line;
        EXPECT_EQ(contents, request) << line;
        EXPECT_THAT(Log().Text(), testing::HasSubstr(line));
    }
    // The handle still works after the refused destroy requests, so none of them took it down
    // halfway.
    EXPECT_EQ(Client().DestroyHandle(handle_), BKX_OK);
}

TEST_F(Handles, WrongRankTableOrHandleShowsInTheResultRecord) {
    StartRank();
    // The first call has a text that is no rank table, the second a valid table of two ranks, 0
    // and 1, with rank 2, which is not in it.
    EXPECT_EQ(Client().CreateHandle(0, "no table").result, BKX_DUNX_ERROR);
    EXPECT_EQ(Client().CreateHandle(2, rankTable_).result, BKX_DUNX_ERROR);
    // The exchange itself succeeds for an unknown handle, because the request is well formed: 104
    // bytes and no rank table. The failure stands in the returned record, which is where the next
    // call finds it.
    EXPECT_EQ(Client().Exchange(SUB_EVENT_DESTROY_HANDLE, HandleRequest(0, handle_ + 1, 104)).reply.result, BKX_OK);
    EXPECT_EQ(Client().DestroyHandle(handle_ + 1), BKX_DUNX_ERROR);
    EXPECT_EQ(Client().DestroyHandle(handle_), BKX_OK);
    // Destroying is not idempotent: a second request for the same handle is answered like one for
    // a handle that never existed.
    EXPECT_EQ(Client().DestroyHandle(handle_), BKX_DUNX_ERROR);
}

TEST_F(Handles, WithoutTheCollectiveLibraryNoHandleAndNoChannelCanBeMade) {
    Start();
    const Queue src;
    const Queue dst;
    EXPECT_EQ(Client().CreateHandle(0, rankTable_).result, BKX_DUNX_ERROR);
    EXPECT_TRUE(Log().Contains("libdunx.so can't get function [DunxInitComm]"));
    EXPECT_TRUE(Log().Contains("dunx ret is[23]"));
    // No handle 1 exists here. The channel is tried once as destination and once as source, since
    // either side of a route may name one.
    EXPECT_EQ(Client().AddRoute(src, Endpoint::Channel(1, TAG, 0, 1, 1)), BKX_INNER_ERROR);
    EXPECT_EQ(Client().AddRoute(Endpoint::Channel(1, TAG, 0, 1, 1), dst), BKX_INNER_ERROR);
}

TEST_F(Handles, RegionsOfTheProcessAreQueriedOnceAndRegisteredWithEveryHandle) {
    // Three groups exist, but two regions are registered further down: the one named
    // a_svm_share_grp_0 is passed over when the library lists the groups itself.
    for (const char* group : {"first", "a_svm_share_grp_0", "second"}) hostAddMemoryGroup(group);
    Start(WithChannels());
    // One creation makes three queries, and each round lets `skip` of them pass before one fails.
    // The fault with skip 2 can strike only if the failed attempt before it left nothing behind
    // and the queries start again from the list.
    for (const uint32_t skip : {0, 1, 2}) {  // the list of groups, then each group's regions
        const DriverFault fault("halGrpQuery", DRV_NOT_PERMITTED, 1, skip);
        EXPECT_EQ(Client().CreateHandle(0, rankTable_).result, BKX_DRIVER_ERROR);
    }

    // The communicator of a failed registration is finalised, or the next one could not listen on its address.
    FailDunxCalls("DunxRegisterMemory", DUNX_INTERNAL_ERROR, 1, 1);
    // One region is already registered when the second registration fails, so there is something
    // to undo. The queries of this attempt all succeeded, and their result is what the next handle
    // uses.
    EXPECT_EQ(Client().CreateHandle(0, rankTable_).result, BKX_DUNX_ERROR);

    // From here on a query would fail, so the handle can be made only from the regions already
    // known.
    const DriverFault noMoreQueries("halGrpQuery", DRV_NOT_PERMITTED);
    Log().SetLevel(DLOG_INFO);
    const uint64_t handle = NewHandle(0);
    EXPECT_EQ(Log().Count("Register meomory size[5368709120]"), 2U);

    FailDunxCalls("DunxUnregisterMemory", DUNX_INTERNAL_ERROR);
    // A failed unregistration neither fails the request nor ends the loop over the regions: the
    // line is logged for both.
    EXPECT_EQ(Client().DestroyHandle(handle), BKX_OK);
    EXPECT_EQ(Log().Count("Failed to unRegister memory"), 2U);
}

// Groups named at the start are queried as they stand, instead of the process's own, and none is passed over.
TEST_F(Handles, GroupNamesOfTheStartAreTheOnlyOnesQueried) {
    for (const char* group : {"first", "a_svm_share_grp_0", "third"}) hostAddMemoryGroup(group);
    // As many characters as the name field has bytes, which leaves no room for the terminating
    // null.
    const std::string tooLong(GRP_NAME_SIZE, 'g');
    // The empty name between two commas is not dropped but queried like the others, and fails. The
    // rows with a bad second name register nothing, though "first" is valid: all names must be
    // queried before the first registration.
    const struct {
        std::string names;
        int32_t result;
        size_t registrations;
        const char* line;
    } cases[] = {
        {"a_svm_share_grp_0", BKX_OK, 1, "Success to create mivo handle"},
        {"third,first", BKX_OK, 2, "Success to create mivo handle"},
        {"first,,third", BKX_DRIVER_ERROR, 0, "Failed to halGrpQuery for group[], device[0]"},
        {"first,missing", BKX_DRIVER_ERROR, 0, "Failed to halGrpQuery for group[missing], device[0]"},
        {"first," + tooLong, BKX_INNER_ERROR, 0, "Failed to memcpy"},
    };
    for (const auto& [names, result, registrations, line] : cases) {
        SCOPED_TRACE(names);
        InitKxParams params = WithChannels();
        params.kxInitGroupName = names;
        Start(params);
        Log().SetLevel(DLOG_INFO);

        const auto [created, handle] = Client().CreateHandle(0, rankTable_);
        EXPECT_EQ(created, result);
        EXPECT_EQ(Log().Count("Register meomory size[5368709120]"), registrations);
        EXPECT_TRUE(Log().Contains(line));
        EXPECT_FALSE(Log().Contains("halGrpQuery of kx"));
        // A failed creation leaves no handle to destroy.
        if (created == BKX_OK) {
            EXPECT_EQ(Client().DestroyHandle(handle), BKX_OK);
        }
        // The names are read from the start parameters, so each row needs a library of its own,
        // and an empty log for its counts.
        Stop();
        Log().Clear();
    }
}

}  // namespace
}  // namespace bkx::test
