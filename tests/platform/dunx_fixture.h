// Drives the collective library by its events alone, so that a lost wake-up fails whichever test meets it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "veltra/dunx.h"
#include "veltra/hal.h"

namespace bkx::test {

// The tests wait through Await, which sleeps on an event group and asks the library again only
// after an event. An event that is not raised therefore ends in a failure after DEADLINE_MS
// instead of being hidden by polling.
class DunxTest : public testing::Test {
protected:
    static constexpr uint32_t DEVICE = 3;
    static constexpr uint32_t TAG = 7;
    static constexpr int32_t DEADLINE_MS = 30000;

    // A message taken by a probe, and its size in bytes, since the count is asked for in
    // DUNX_TYPE_BYTE.
    struct Match {
        DunxMessage message;
        int32_t count;
    };

    // One group for each event, numbered like it: waiting for one kind uses up no other.
    void SetUp() override {
        for (const EventId event : {EVENT_RECV_REQUEST, EVENT_SEND_COMPLETION, EVENT_RECV_COMPLETION}) {
            Subscribe(DEVICE, event, EventBit(event));
        }
    }

    void TearDown() override {
        // Also reaches handles that the test has finalised itself; their refusal is ignored. The
        // device is detached last, because finalising may still raise events on it.
        for (const DunxComm comm : comms_) DunxFinalizeComm(comm);
        DunxSetGrpIdCallback(nullptr);
        halEschedDettachDevice(DEVICE);
    }

    static void Subscribe(uint32_t device, uint32_t group, uint64_t events) {
        // Not checked, as SetUp subscribes three groups on the same device and only the first call
        // finds it unattached.
        halEschedAttachDevice(device);
        ASSERT_EQ(halEschedCreateGrp(device, group, EVENT_GROUP_ANY_CPU), DRV_OK);
        ASSERT_EQ(halEschedSubscribeEvent(device, group, 0, events), DRV_OK);
    }

    static std::optional<uint32_t> NextEvent(uint32_t device, uint32_t group, int32_t timeout = DEADLINE_MS) {
        event_info info{};
        if (halEschedWaitEvent(device, group, 0, timeout, &info) != DRV_OK) return std::nullopt;
        return info.eventId;
    }

    static bool Await(EventId event, const std::function<bool()>& condition) {
        // The condition is asked before each wait, since the result may be there already. An event
        // is only a hint: one left over from earlier work costs another turn of the loop. The
        // deadline applies to each event, not to the whole wait.
        while (!condition()) {
            if (NextEvent(DEVICE, event)) continue;
            ADD_FAILURE() << "event " << event << " did not come";
            return false;
        }
        return true;
    }

    DunxComm Start(uint32_t rank, uint32_t device = DEVICE) {
        const DunxCommAttr attr{0, device};
        DunxComm comm = 0;
        EXPECT_EQ(DunxInitComm(table_.c_str(), rank, &attr, &comm), DUNX_OK);
        // Kept for TearDown. table_ is read at the moment of the call, so a test that wants other
        // addresses has to replace it before.
        return comms_.emplace_back(comm);
    }

    // The text must stay until the request has completed.
    static DunxRequest Send(DunxComm comm, uint32_t rank, std::string_view text, uint32_t tag = TAG) {
        DunxRequest request = 0;
        EXPECT_EQ(DunxIsend(text.data(), text.size(), DUNX_TYPE_BYTE, rank, tag, comm, &request), DUNX_OK);
        return request;
    }

    static std::optional<Match> TryProbe(DunxComm comm, uint32_t rank, uint32_t tag = TAG) {
        int32_t flag = 0;
        Match match{};
        DunxStatus status{};
        // A hit takes the message out of the matching, so the next probe with the same rank and
        // tag finds the one behind it. The caller has to receive what it was given.
        EXPECT_EQ(DunxImprobe(rank, tag, comm, &flag, &match.message, &status), DUNX_OK);
        if (flag == 0) return std::nullopt;
        EXPECT_EQ(DunxGetCount(&status, DUNX_TYPE_BYTE, &match.count), DUNX_OK);
        return match;
    }

    static Match Probe(DunxComm comm, uint32_t rank, uint32_t tag = TAG) {
        std::optional<Match> match;
        Await(EVENT_RECV_REQUEST, [&] { return (match = TryProbe(comm, rank, tag)).has_value(); });
        // After a timeout, which Await has already recorded as a failure, the match is empty
        // instead of undefined.
        return match.value_or(Match{});
    }

    // Takes the match by value, because the library gets a pointer to the handle. The caller's
    // copy keeps the old number, which one test uses to offer a consumed message again.
    static std::string Receive(Match match) {
        std::string text(match.count, '\0');
        DunxRequest request = 0;
        EXPECT_EQ(DunxImrecv(text.data(), text.size(), DUNX_TYPE_BYTE, &match.message, &request), DUNX_OK);
        // The library writes into text until the receive has completed, so the wait has to come
        // before the return.
        EXPECT_EQ(Outcome(request, EVENT_RECV_COMPLETION), DUNX_OK);
        return text;
    }

    // The error in the request's status; none while it is outstanding.
    static std::optional<int32_t> TryOutcome(DunxRequest request) {
        int32_t completed = 0;
        int32_t index = 0;
        DunxStatus status{};
        // Works on a copy of the request, so the caller's handle keeps its number even when the
        // library clears the one it was given.
        const int32_t ret = DunxTestSome(1, &request, &completed, &index, &status);
        // A lost peer shows in the result of the call as well as in the status. Other errors, such
        // as DUNX_TRUNCATED, stand in the status only.
        EXPECT_EQ(ret, status.error == DUNX_PEER_LOST ? DUNX_UNREACHABLE : DUNX_OK);
        if (completed == 0) return std::nullopt;
        return status.error;
    }

    static std::optional<int32_t> Outcome(DunxRequest request, EventId event = EVENT_SEND_COMPLETION) {
        std::optional<int32_t> outcome;
        Await(event, [&] { return (outcome = TryOutcome(request)).has_value(); });
        return outcome;
    }

    // One full round: send, probe, receive, and the completion at the sender. It leaves no request
    // open, so it can stand between other steps as a proof that the link works.
    static void ExpectDelivery(DunxComm from, uint32_t fromRank, DunxComm to, uint32_t toRank, uint32_t tag = TAG) {
        const DunxRequest request = Send(from, toRank, "delivered", tag);
        EXPECT_EQ(Receive(Probe(to, fromRank, tag)), "delivered");
        EXPECT_EQ(Outcome(request), DUNX_OK);
    }

    // Three ranks on the loopback interface. Not all of them need to be started; some tests rely
    // on a rank that is missing.
    std::string table_ = LoopbackRankTable(3);

private:
    std::vector<DunxComm> comms_;
};

}  // namespace bkx::test
