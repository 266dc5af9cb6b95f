#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mbuf.h"
#include "common/paced_call.h"
#include "gateway/fsm_types.h"
#include "tramline/config_protocol.h"

namespace dynamic {
class SprueRequest;
class SprueResponse;
}  // namespace dynamic

namespace tvr {

// Asks root models which member of a dynamic group gets each buffer, and collects their decisions.
//
// A decision goes to the oldest buffer of its source that waits for its group. So every waiting buffer must get
// exactly one decision, in order. A root model answers each request with one response, in order, but after an upset
// (a restart, an unbind, another registration on its queues) it may answer the requests from before late, or have
// dropped them. What the peer behind a response queue has been asked, and what it has shown, stays with that queue,
// whichever model registers on it, ends or comes back: the line of requests asked on it, oldest first, and whether its
// answers have named the transaction id of a request asked there. Each response settles one request of the line: the
// oldest whose buffers wait and whose entries it repeats by source, group and transaction id (by the first two where
// it names no id), unless an older waiting one asks about the same source and group; else a stale one that it
// repeats, whose buffers are gone and whose decisions are dropped; else that waiting one after all. One that repeats
// none is late on a queue whose answers have named ids, and steers nothing; on any other queue, and when it is empty,
// it settles the oldest. The requests before the settled one give their slots back, and the buffers of those that still
// wait are asked about again. A response that fits no request gives back the slot of the oldest request that holds one,
// whichever it settles. Of the stale requests that hold no slot, each queue remembers the oldest few, which a peer
// that answers late answers first.
//
// A model is forgotten once it is not registered and nothing of it waits; its stale requests stay in its queue's line.
// The last few that ended so are kept to read their late answers, which otherwise wait in the queue for the next model
// registered there. A queue that no model reads is forgotten once the driver no longer knows it.
//
// One instance for each resource index, used only by the worker that holds that index's busy flag.
class DynamicSchedMgr {
public:
    struct RootModelInfo {
        uint32_t rootModelId = 0;
        bkx::DynamicQueueAttr requestQueue{};
        bkx::DynamicQueueAttr responseQueue{};
    };

    struct BufferInfo {
        uint64_t transId = 0;
        uint32_t routeLabel = 0;
    };

    // A source's buffer and the groups that need a decision about it.
    struct RequestInfo {
        uint32_t queueId = 0;
        uint32_t logicId = 0;  // the source's global id
        uint32_t modelUuid = 0;
        uint32_t rootModelId = 0;  // goes on the wire, where root models expect 0
        std::vector<uint32_t> groups;
        std::vector<BufferInfo> buffers;
    };

    // The decision for one buffer and one group.
    struct ResponseInfo {
        uint32_t queueId = 0;
        uint32_t logicId = 0;
        uint32_t rootModelId = 0;
        uint32_t logicGroupId = 0;
        uint32_t chosenIndex = 0;
    };

    static DynamicSchedMgr& GetInstance(uint32_t resIndex);

    // Nanoseconds since the first reading in this process.
    static uint64_t NowNs();

    explicit DynamicSchedMgr(uint32_t resIndex) : resIndex_(resIndex) {}

    // Fails when the model is registered already.
    FsmStatus AddRootModelInfo(const RootModelInfo& info);

    // Ends the registration and gives the model's slots back. The responses that it still owes are collected.
    void RemoveRootModelInfo(uint32_t rootModelId);

    // A queue has left the routing table. The registration ends if that queue was the model's input.
    void DeleteRootModelInfo(uint32_t globalId, uint32_t rootModelId);

    // Succeeds once the records are sent, deferred or answered from the cache. Otherwise nothing is remembered of
    // them, and a pass follows when it is worth asking again. A caller whose refusals have been told since its last
    // request went out says so with `refusalTold`: a model that is not registered is then told at debug level, since
    // every pass that other routes bring asks again.
    FsmStatus SendRequest(uint32_t rootModelId, const std::vector<RequestInfo>& records, bool refusalTold = false);
    // When the model's next request is due, since the driver refused the last one; zero while requests go out, and
    // while the model cannot be asked at all: then only its registration can change that, and a source waits for no
    // time.
    uint64_t GetRequestDueNs(uint32_t rootModelId);

    // Appends the decisions that are due, reading at most one response. `dequeued` says whether there was one, usable
    // or not: if so, more may wait behind it.
    FsmStatus GetResponse(uint32_t rootModelId, std::vector<ResponseInfo>& responses, bool& dequeued);

    // The decision chose no member of its group, so its buffer goes on waiting.
    void RejectDecision(uint32_t rootModelId, const ResponseInfo& response);

    // The source's buffers that waited for the group are gone.
    void ForgetRequests(uint32_t rootModelId, uint32_t srcGlobalId, uint32_t groupGlobalId);

    // The model restarts: all its waiting buffers are gone. Empties its response queue.
    void DiscardPending(uint32_t rootModelId);

    // Models have been marked as stopped: forgets the cached decisions of all, and takes the stopped ones' slots back.
    void ClearCache();

    void RecordDuration(uint64_t waitStartTime);

    // As new.
    void Reset();

    // The models that are registered or still owed something, oldest first: those that a pass has to look at.
    void GetModelsToServe(std::vector<uint32_t>& rootModelIds) const;
    // What the tables of models and of response queues hold.
    size_t KeptModels() const { return rootModels_.size(); }
    size_t KeptBuckets() const { return rootModels_.bucket_count(); }
    size_t KeptQueues() const { return lines_.size(); }
    // The most models that are kept, once they have ended, to read the late answers to their stale requests.
    static size_t EndedModelsKept();

private:
    // The global ids of a source and of a group, within one root model.
    using DecisionKey = std::pair<uint32_t, uint32_t>;
    // The device and the id of a response queue.
    using QueueKey = std::pair<uint32_t, uint32_t>;

    // One entry of a request.
    struct Question {
        DecisionKey key;
        uint32_t queueId = 0;
        uint32_t modelUuid = 0;
        uint32_t rootModelId = 0;
        BufferInfo buffer;
        bool stale = false;  // its buffer is gone, or has been served from the cache
    };
    using Questions = std::vector<Question>;

    struct SentRequest {
        Questions questions;
        bool holdsSlot = true;
        uint32_t sender = 0;  // the root model asked; not the one that reads the answer, once another took the queues

        bool IsStale() const {
            return std::all_of(questions.begin(), questions.end(), [](const Question& one) { return one.stale; });
        }
    };
    using SentRequests = std::deque<SentRequest>;

    // What has been asked of the peer behind one response queue, and what its answers have shown. Only the requests of
    // its reader wait; those of the models before are stale.
    static constexpr uint32_t NO_READER = UINT32_MAX;
    struct Line {
        SentRequests requests;        // oldest first
        uint32_t reader = NO_READER;  // the model registered on the queue last
        bool namesIds = false;        // an answer has repeated the transaction id of a request asked here
    };

    struct RootModel {
        RootModelInfo info;
        bool registered = false;
        Questions deferred;                         // waiting for a slot, oldest first
        std::map<DecisionKey, uint32_t> undecided;  // buffers asked about, sent or deferred; never 0
        std::map<DecisionKey, ResponseInfo> cache;  // shares no key with `undecided`
        std::vector<ResponseInfo> cacheResults;     // one for each buffer that the cache has served, not yet handed out
        // A request or a read of a response that failed is made again once its own back-off lets it, not by every pass
        // that other routes bring.
        bkx::PacedCall requestSend;
        bkx::PacedCall responseRead;
    };

    struct DurationStats {
        uint64_t totalNs = 0;
        uint64_t count = 0;
        uint64_t maxNs = 0;
        uint64_t slowCount = 0;
    };

    static DecisionKey KeyOf(const ResponseInfo& response) { return {response.logicId, response.logicGroupId}; }
    // The record is packed: its fields are copied, since a reference to one may be misaligned.
    static QueueKey QueueOf(const RootModelInfo& info) {
        return {uint32_t{info.responseQueue.deviceId}, uint32_t{info.responseQueue.queueId}};
    }

    RootModel* FindModel(uint32_t rootModelId);
    // The line of the model's response queue, unless the queue is lost or another model has registered on it since.
    Line* HeardLine(const RootModel& model);
    void EraseIfDone(uint32_t rootModelId);
    void KeepEnded(uint32_t rootModelId);
    void Erase(std::unordered_map<uint32_t, RootModel>::iterator found);
    void ForgetIdleQueues();
    void AskAgain(RootModel& model, const SentRequests& unanswered);
    void TakeOver(Line& line, uint32_t rootModelId);
    SentRequests Abandon(Line& line);
    void LeaveLine(RootModel& model);

    static void FilterByCache(const RootModel& model, const std::vector<RequestInfo>& records, Questions& toAsk,
                              std::vector<ResponseInfo>& cached);
    void Defer(RootModel& model, const Questions& questions);
    FsmStatus SendWithDeferred(RootModel& model, Line& line, const Questions& questions);
    void SendDeferredRequests();
    void ReleaseSlot(SentRequest& request);
    void ReleaseSlots(Line& line);
    static void Trim(Line& line, const QueueKey& queue);

    FsmStatus ReceiveResponse(RootModel& model, Line& line, std::vector<ResponseInfo>& responses, bool& dequeued);
    void LoseLine(RootModel& model);
    static bool Repeats(const dynamic::SprueResponse& response, const Questions& questions);
    SentRequests::iterator FindAnswered(SentRequests& requests, const dynamic::SprueResponse& response);
    std::set<DecisionKey> SettleRequest(Line& line, const QueueKey& queue, const dynamic::SprueResponse& response);
    void PassOver(Line& line, size_t count, bool dropped);
    static void AcceptAnswers(RootModel& model, Line& line, const dynamic::SprueResponse& response,
                              const std::set<DecisionKey>& staleKeys, std::vector<ResponseInfo>& responses);

    static void SaveCacheResult(RootModel& model, Line* line, const ResponseInfo& response);
    static void GetResponseFromCacheResult(RootModel& model, std::vector<ResponseInfo>& responses);

    static void WithdrawQuestions(RootModel& model, Line* line, const DecisionKey& key);
    void ForgetAllRequests(RootModel& model);
    void DynamicSchedDurationPrint();

    // The wire format, in dynamic_sched_wire.cpp.
    static void FillRequest(const Questions& questions, uint32_t inputIndex, dynamic::SprueRequest& request);
    static FsmStatus EnqueueRequest(const dynamic::SprueRequest& request, const bkx::DynamicQueueAttr& queue,
                                    bkx::PacedCall& pace);
    static FsmStatus ParseResponse(Mbuf* mbuf, dynamic::SprueResponse& response);
    static void PrintRequestLog(const dynamic::SprueRequest& request);
    static void PrintResponseLog(const dynamic::SprueResponse& response);

    uint32_t resIndex_;
    std::unordered_map<uint32_t, RootModel> rootModels_;
    std::vector<uint32_t> modelOrder_;  // the keys of `rootModels_`, in the order they came
    std::map<QueueKey, Line> lines_;
    size_t queuesToCheck_ = 0;          // when the table of queues holds more, those that no model reads are checked
    uint32_t slotsTaken_ = 0;           // the requests in flight, of all lines, that have `holdsSlot` set
    std::vector<RootModel*> slotLine_;  // models that have deferred questions, in the order they began to wait
    // A source has found its model's request queue full since the slots last ran out.
    bool refusedForRoom_ = false;
    // Models that are kept only to read the late answers to their stale requests, in the order they ended.
    std::vector<uint32_t> endedModels_;
    DurationStats durations_;
};

}  // namespace tvr
