// Root models for tests: their queues, their routes, and the peer's side of the exchange, played by hand.
#pragma once

#include <deque>
#include <stdexcept>

#include "client/root_model_wire.h"
#include "support/library_test.h"

namespace bkx::test {

using client::SchedEntry;
using Entries = std::vector<SchedEntry>;

// Must equal the number of requests that the library leaves unanswered at once per device,
// whichever models they belong to. Set higher, AskUntilBusy() would wait for a request that never
// comes and throw.
inline constexpr uint32_t REQUEST_SLOTS = 4;
// Valid choices are 0 to 2; tests pass MEMBER_COUNT itself as a choice that the library must
// refuse.
inline constexpr uint32_t MEMBER_COUNT = 3;

// Every model uses the same global ids. Its input is source 0, so unbinding that one ends its registration.
inline constexpr uint32_t FIRST_SOURCE_ID = 10;
inline constexpr uint32_t GROUP_ID = 50;
inline constexpr uint32_t FIRST_MEMBER_ID = 60;

// Tests fill this by position, so the order of the fields matters: {1, 1} means one source and a
// request queue with room for one.
struct ModelShape {
    uint32_t sourceCount = 2;
    uint32_t requestDepth = Queue::DEFAULT_DEPTH;
    uint32_t memberDepth = 256;
    bool clientSources = false;
    uint32_t deviceId = MAIN_DEVICE;
};

// The queues through which a root model is asked.
struct Peer {
    // Room for the late answers of a hundred upsets.
    static constexpr uint32_t RESPONSE_DEPTH = 1024;

    explicit Peer(const ModelShape& shape = {})
        : requests(shape.requestDepth, shape.deviceId), responses(RESPONSE_DEPTH, shape.deviceId) {}

    // The id is a parameter so that a test can register one model on the queues of another, as in
    // old.Record(heir.id).
    DynamicSchedRecord Record(uint32_t rootModelId) const {
        return {rootModelId,
                {requests.Id(), requests.DeviceId(), 0, 0, 0},
                {responses.Id(), responses.DeviceId(), 0, FIRST_SOURCE_ID, 0},
                {}};
    }

    // Throws if none comes.
    Entries NextRequest() const {
        const Buffer request = requests.Receive();
        // An EXPECT could not end a function that returns a value, so a missing request is thrown
        // and ends the test here.
        if (!request) throw std::runtime_error("no request came");
        return client::DecodeSchedRequest(request.Contents()).entries;
    }

    void Respond(const Bytes& response) const { EXPECT_TRUE(responses.Send(Buffer::Of(response))); }
    void Respond(const Entries& entries) const { Respond(client::EncodeSchedResponse(entries)); }

    Queue requests;
    Queue responses;
};

// Works on a copy, so a test can keep the request and answer it late or twice. The transaction ids
// stay as asked, and the member is not checked against the group.
inline Entries Choose(Entries entries, uint32_t member, bool needCache = false) {
    for (SchedEntry& entry : entries) {
        entry.chosenIndex = member;
        entry.needCache = needCache;
    }
    return entries;
}

// After this answer, later buffers of the same source go to that member without a new request, so
// Ask() would find none.
inline Entries ChooseForGood(Entries entries, uint32_t member) {
    return Choose(std::move(entries), member, true);
}

inline Numbers TransIdsOf(const Entries& entries) {
    Numbers transIds;
    for (const SchedEntry& entry : entries) transIds.push_back(entry.transId);
    return transIds;
}

// Sources that are all routed to one dynamic group.
struct Model : Peer {
    // The base is built first and so takes the parameter; the queues read the member `shape`,
    // which must stay declared before them.
    Model(uint32_t rootModelId, const ModelShape& modelShape)
        : Peer(modelShape),
          id(rootModelId),
          shape(modelShape),
          sources(MakeQueues(shape.sourceCount, Queue::DEFAULT_DEPTH, shape.deviceId)),
          members(MakeQueues(MEMBER_COUNT, shape.memberDepth, shape.deviceId)) {}

    // The model id keeps the endpoints of two models apart, though their global ids are the same.
    Endpoint Named(const Endpoint& endpoint, uint32_t globalId) const {
        return endpoint.OnDevice(shape.deviceId).InModel(id).WithGlobalId(globalId);
    }
    Endpoint Source(uint32_t index) const {
        const Queue& queue = sources[index];
        return Named(shape.clientSources ? Endpoint::ClientQueue(queue) : Endpoint(queue), FIRST_SOURCE_ID + index);
    }
    Endpoint Group() const { return Named(Endpoint::Group(groupId, GroupPolicy::DYNAMIC), GROUP_ID); }

    // Sends one buffer and answers the request that it causes.
    Entries Ask(uint64_t number, uint32_t source = 0) const {
        // Needs a free slot, no unread request and no decision for good on this source. Otherwise
        // the next request is missing or names other buffers.
        EXPECT_TRUE(Send(sources[source], {number}));
        Entries request = NextRequest();
        EXPECT_EQ(TransIdsOf(request), Numbers{number});
        return request;
    }

    // Takes every slot, with the buffers from 1 up.
    std::vector<Entries> AskUntilBusy(uint32_t source = 0) const {
        // Entry i holds the request for buffer i + 1, so asked[0] is about buffer 1.
        std::vector<Entries> asked;
        while (asked.size() < REQUEST_SLOTS) asked.push_back(Ask(asked.size() + 1, source));
        return asked;
    }

    uint32_t id;
    ModelShape shape;
    std::vector<Queue> sources;
    std::vector<Queue> members;
    uint32_t groupId = 0;
};

class DynamicTest : public LibraryTest {
protected:
    // With its routes, but not registered.
    Model& NewRoutes(const ModelShape& shape = {}) {
        // The size is read before the model is added, so ids run 1, 2, 3 and go on rising when a
        // test starts the library again.
        Model& model = models_.emplace_back(static_cast<uint32_t>(models_.size()) + 1, shape);
        std::vector<Endpoint> members;
        for (const Queue& member : model.members) {
            members.push_back(model.Named(member, FIRST_MEMBER_ID + static_cast<uint32_t>(members.size())));
        }
        // Must precede Bind(), since Group() names the route's target by this id.
        model.groupId = NewGroup(members);
        for (uint32_t source = 0; source < shape.sourceCount; ++source) Bind(model, source);
        return model;
    }

    Model& NewModel(const ModelShape& shape = {}) {
        Model& model = NewRoutes(shape);
        Register(model);
        return model;
    }

    void Register(const Model& model) { EXPECT_EQ(Client().InitDynamicSched(model.Record(model.id)), BKX_OK); }
    void Bind(const Model& model, uint32_t source) {
        EXPECT_EQ(Client().AddRoute(model.Source(source), model.Group()), BKX_OK);
    }
    void Unbind(const Model& model, uint32_t source) {
        EXPECT_EQ(Client().RemoveRoute(model.Source(source), model.Group()), BKX_OK);
    }
    void StopModel(const Model& model) { EXPECT_EQ(Client().StopModels({model.id}), BKX_OK); }
    void RestartModel(const Model& model) { EXPECT_EQ(Client().RestartModels({model.id}), BKX_OK); }

private:
    // A deque, because tests hold references to earlier models while new ones are added at the
    // end; a vector would move them.
    std::deque<Model> models_;
};

}  // namespace bkx::test
