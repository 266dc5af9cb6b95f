#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "common/failure_streak.h"
#include "gateway/channel/channel_protocol.h"
#include "gateway/channel/comm_channel_manager.h"
#include "gateway/channel/comm_channel_queue.h"
#include "gateway/channel/retired_channels.h"
#include "gateway/simple_entity.h"

namespace tvr {

enum LinkStatus : uint32_t {
    LINK_UNCONNECTED = 0,
    LINK_CONNECTED = 1,
    LINK_ABNORMAL = 2,  // final: nothing more is sent, received or tested
};

// One end of a channel to a peer. As a destination it sends what is pushed to it. As a source it receives into its
// completed queue, which the state machine drains like any other queue.
//
// Three roles work on it at once, each played by one worker at a time:
//   the scheduler  holds the busy flag of the resource index, and calls what SimpleEntity declares;
//   the prober     handles the receive-request event, and starts receives;
//   the tester     handles the completion event of the entity's side, and ends requests.
// The last two reach the entity through the registry's channel lists, so Init and Uninit have it to themselves.
class ChannelEntity : public SimpleEntity {
public:
    ChannelEntity(const EntityCreateParams& params, uint32_t resIndex);
    ~ChannelEntity() override;

    // ---- The scheduler ----

    FsmStatus Init(FsmState state, Direction direction) override;
    // Once the route of a source is complete, the registry lists it for the prober and the tester. True the first
    // time only.
    bool Start() { return !std::exchange(started_, true); }
    // Hands whatever the collective library still works on to RetiredChannels.
    FsmStatus Uninit() override;
    uint32_t GetQueueId() const override { return compReqQueue_; }
    FsmStatus ClearQueue() override;
    void AbandonPush() override { frontRecordTaken_ = false; }
    // Waits a short while only. Sends that take longer stay with the tester.
    FsmStatus MakeSureOutputCompletion() override;

    // ---- The prober ----

    // Success when a message is admitted for ReceiveData, FSM_ENVELOPE_CACHED when one was matched and has to wait.
    FsmStatus Probe();
    // After a failure the message stays admitted; FSM_IN_PROGRESS asks for another attempt at once.
    FsmStatus ReceiveData();

    // ---- The tester ----

    const UncompletedRequest* GetFrontUncompletedRequest();
    // The oldest request has completed.
    FsmStatus ProcessCompReq();
    // Sends a head that had found no room, if there is room now.
    void SendPendingHead();

    // ---- Any thread ----

    LinkStatus GetLinkStatus() const { return linkStatus_; }
    // The receiver no longer knows where it stands in the peer's messages, or the sender in its own.
    void MarkLinkAbnormal();
    // A receiver whose link has turned abnormal gives up its routes once its completed queue is empty.
    bool IsBroken() const override { return IsSource() && linkStatus_ == LINK_ABNORMAL; }
    // Whether a cached envelope could be received now.
    bool CheckRecvReqEventContinue() const;
    void Dump() const;

protected:
    void PostDeque() override { GiveBackBuffer(); }
    FsmStatus RefreshWithData() override;
    bkx::MbufPtr* PrepareMbufToPush(DataObj& record, bkx::MbufPtr& copy) override;
    FsmStatus DoSendData(bkx::MbufPtr& mbuf) override;

private:
    // Times from the start of a request to its end. The tester adds, any thread reads.
    class CostStatistic {
    public:
        void Add(uint64_t costUs);
        double Max() const { return static_cast<double>(max_.load(std::memory_order_relaxed)); }
        double Min() const { return static_cast<double>(min_.load(std::memory_order_relaxed)); }
        double Average() const;

    private:
        std::atomic<uint64_t> max_{0};
        std::atomic<uint64_t> min_{0};
        EntityCounter total_;
        EntityCounter count_;
    };

    struct Counters {
        EntityCounter probeTotal, probeSuccess, probeFail;
        EntityCounter allocMbuf, freeMbuf;
        EntityCounter recvSuccess, recvFail;
        EntityCounter sendSuccess, sendFull, sendFail;
        EntityCounter ringPush, ringPop;
        EntityCounter enqueueSuccess, enqueueFail;
        CostStatistic bodyCost, headCost;
    };

    // channel_entity.cpp
    bool IsSource() const { return direction_ == DIRECTION_SEND; }
    FsmStatus InitSender();
    FsmStatus InitReceiver();
    FsmStatus CreateAndSubscribeCompletedQueue();
    FsmStatus DestroyCompletedQueue();
    void ReleaseStream();
    RetiredChannels::Requests TakeRequests();
    void BeginRequest() { foundRingEmpty_ = false; }
    bool RecordRequest(UncompletedRequest&& request);
    FsmStatus ProcessLinkRequest(double cost);
    // Nothing more is sent, received or tested.
    void TurnAbnormal();

    // channel_send.cpp
    FsmStatus SendDataForLink();
    FsmStatus SendMbufData(bkx::MbufPtr& mbuf);
    FsmStatus SendMbufHead();
    FsmStatus SendDataWithDunx(const void* address, uint32_t count, bkx::MbufPtr& mbuf, bool handOver);
    void LoseTrack(bkx::MbufPtr mbuf, int32_t ret, DunxRequest request);
    int32_t StartSend(const void* address, uint32_t count, DunxRequest& request);
    bool HasRoomToSend() const;
    FsmStatus ReadData(Mbuf* mbuf, void*& address, uint64_t& length) const;
    FsmStatus ReadHead(Mbuf* mbuf, HalfSentBuffer& buffer) const;
    FsmStatus Drop(const char* piece, uint64_t length) const;
    FsmStatus ProcessSendCompletion(bkx::MbufPtr mbuf);

    // channel_receive.cpp
    FsmStatus Receive(const CachedEnvelope& envelope);
    FsmStatus ReceiveDataForLink(DunxMessage message);
    void OweReceive(bool owed);
    FsmStatus ReceiveMbufData(const CachedEnvelope& envelope);
    FsmStatus ReceiveMbufHead(const CachedEnvelope& envelope);
    FsmStatus AllocMbuf(uint64_t recvDataLen, bkx::MbufPtr& mbuf, void*& data);
    int32_t StartReceive(void* address, uint32_t count, DunxMessage message, DunxRequest& request);
    bool StartCountedReceive(void* address, uint32_t count, DunxMessage message, DunxRequest& request);
    void KeepRefused(DunxRequest request, bkx::MbufPtr& mbuf);
    FsmStatus RecordReceive(UncompletedRequest&& request);
    FsmStatus ProcessReceiveCompletion(bkx::MbufPtr mbuf, uint64_t generation);
    void RetireReceiver(RetiredChannels::Requests requests);

    // channel_budget.cpp
    // Success when a message is matched and counted, FSM_ERROR when the library refuses the probe for good, and
    // FSM_FAILED otherwise.
    FsmStatus DoProbe(CachedEnvelope& envelope);
    FsmStatus ReadCount(const DunxStatus& status, CachedEnvelope& envelope);
    bool IsKeyStopped() const;
    bool AddCachedReqCount(CachedEnvelope& envelope);
    bool ReduceCachedReqCount();
    void GiveBackBuffer();
    void WakeProber();

    CommChannelPtr channelPtr_;  // until Uninit
    // While it is set, nothing new is sent or received: a half-sent buffer gets its head, a receive waits.
    RetiredChannels::Withdrawal withdrawal_;
    uint32_t compReqQueue_ = 0;
    std::atomic<LinkStatus> linkStatus_{LINK_UNCONNECTED};
    bool awaitsLink_ = false;   // the tester's: the entity counts among the unlinked tags
    bool holdsStream_ = false;  // between a claim in Init and its release
    bool started_ = false;      // the scheduler's: a source that the prober may have reached
    // Refusals of the probe. The prober's, and the set-up's, which probes once on its own thread.
    bkx::FailureStreak probeRefusals_;
    bkx::FailureStreak receiveRefusals_;  // of DunxGetCount and DunxImrecv, until one of them works
    Counters counters_;

    // Filled by whoever starts a request, emptied by the tester.
    CommChannelQueue<UncompletedRequest> uncompReqQueue_;
    // The tester has come in vain since the newest request began. If it came for that request, it must come again.
    std::atomic<bool> foundRingEmpty_{false};
    EntityCounter compReqCount_;

    // ---- A destination ----

    // The scheduler sends, but a head must not wait for it, so the tester may send one too. Guards unsent_ and
    // lostTrack_.
    std::mutex sendLock_;
    HalfSentBuffer unsent_;
    bool lostTrack_ = false;                // the library refused a message that may have gone out
    std::atomic<bool> headPending_{false};  // unsent_ holds a buffer
    bool frontRecordTaken_ = false;         // the scheduler's: the data of the record being pushed has gone out

    // ---- A source ----

    // The prober's; the others only ask whether envelopes wait.
    CommChannelQueue<CachedEnvelope> cachedEnvelopeQueue_;
    std::optional<CachedEnvelope> admitted_;    // has its unit of the budget
    std::optional<CachedEnvelope> uncounted_;   // matched after every cached one; the library refused its count
    DunxStatus uncountedStatus_{};              // of the uncounted message
    std::atomic<uint32_t> receiveFailures_{0};  // of the admitted message
    int32_t receiveRet_ = DUNX_OK;              // the last refusal of DunxImrecv
    bool receiveOwed_ = false;                  // a refusal that took nothing waits for the keep-alive's tick
    bkx::FailureStreak drops_;                  // of messages, until the peer links anew
    std::atomic<bool> pairsLost_{false};        // the sequence is unknown, and only a new link message tells it
    MessageSequence sequence_;
    bkx::MbufPtr recvMbuf_;  // its data is being received, and its head is the next message
    void* recvPrivInfo_ = nullptr;
    uint32_t recvPrivSize_ = 0;
    uint64_t recvPairGeneration_ = STALE_GENERATION;
    uint64_t envelopeCount_ = 0;

    // The budget. A message takes a unit when it is admitted, and keeps it until its buffer has left the completed
    // queue or is dropped; so that queue never overflows. Only the prober takes.
    std::atomic<uint32_t> cachedReqCount_{0};
    uint32_t maxCachedReqCount_ = 0;
    std::atomic<bool> proberWoken_{false};  // an event is on its way, and another would add nothing

    // Held to raise the generation, and from checking a buffer's generation until the buffer is enqueued.
    std::mutex deliveryLock_;
    std::atomic<uint64_t> generation_{STALE_GENERATION + 1};

    std::atomic<uint64_t> profItemId_{0};  // transId_, for the prober and the tester
};

}  // namespace tvr
