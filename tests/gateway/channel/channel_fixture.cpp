#include "gateway/channel/channel_fixture.h"

#include <dlfcn.h>

#include <stdexcept>
#include <utility>

#include "common/statistic_manager.h"

namespace bkx::test {
namespace {

using testing::AssertionFailure;
using testing::AssertionResult;
using testing::AssertionSuccess;

constexpr uint32_t RAW_PEER_DEVICE = 9;  // nobody listens there, so the peer's events never help the library along

template <typename Function>
Function* Find(const char* library, const char* name) {
    void* handle = dlopen(library, RTLD_NOW);
    void* function = handle == nullptr ? nullptr : dlsym(handle, name);
    if (function == nullptr) throw std::runtime_error(dlerror());
    return reinterpret_cast<Function*>(function);
}

// The real library, which knows no faults.
#define REAL(name) Find<name##Fn>(DUNX_LIBRARY, #name)

}  // namespace

InitKxParams WithChannels(InitKxParams params) {
    params.schedPolicy |= SCHED_POLICY_LOAD_DUNX;
    return params;
}

void FailDunxCalls(const char* function, int32_t code, uint32_t count, uint32_t skip) {
    Find<decltype(hostFailCalls)>(DUNX_FAULTS_LIBRARY, "DunxFailCalls")(function, code, skip, count);
}

void FailDunxCallsAfterTheWork(const char* function, int32_t code, uint32_t count, uint32_t skip) {
    Find<decltype(hostFailCalls)>(DUNX_FAULTS_LIBRARY, "DunxFailCallsAfterTheWork")(function, code, skip, count);
}

void FailDunxCallsWritingLater(const char* function, int32_t code, uint32_t count, uint32_t skip) {
    Find<decltype(hostFailCalls)>(DUNX_FAULTS_LIBRARY, "DunxFailCallsWritingLater")(function, code, skip, count);
}

void ThenFailDunxCalls(const char* function, int32_t code, uint32_t count) {
    Find<void(const char*, int32_t, uint32_t)>(DUNX_FAULTS_LIBRARY, "DunxThenFailCalls")(function, code, count);
}

uint64_t DunxCallCount(const char* function) {
    return Find<uint64_t(const char*)>(DUNX_FAULTS_LIBRARY, "DunxCallCount")(function);
}

uint64_t DunxLiveRequests() {
    return Find<uint64_t()>(DUNX_LIBRARY, "dunxLiveRequests")();
}

AssertionResult DunxRequestsComeTo(uint64_t count) {
    if (Eventually([count] { return DunxLiveRequests() == count; })) return AssertionSuccess();
    return AssertionFailure() << DunxLiveRequests() << " requests are left, not " << count;
}

DunxCallGate::DunxCallGate(const char* function) {
    Find<void(const char*)>(DUNX_FAULTS_LIBRARY, "DunxHoldNextCall")(function);
}

AssertionResult DunxCallGate::Catches() const {
    if (Eventually(Find<bool()>(DUNX_FAULTS_LIBRARY, "DunxCallHeld"))) return AssertionSuccess();
    return AssertionFailure() << "no thread came to the gate";
}

void DunxCallGate::Open() {
    Find<void()>(DUNX_FAULTS_LIBRARY, "DunxOpenGate")();
}

RawPeer::RawPeer(const std::string& rankTable) {
    const DunxCommAttr attr{0, RAW_PEER_DEVICE};
    EXPECT_EQ(REAL(DunxInitComm)(rankTable.c_str(), 1, &attr, &comm_), DUNX_OK);
}

RawPeer::~RawPeer() {
    EXPECT_EQ(REAL(DunxFinalizeComm)(comm_), DUNX_OK);
}

Bytes RawPeer::HeadOf(uint64_t number) {
    const Buffer buffer = Numbered(number);
    return {buffer.Head(), buffer.Head() + MBUF_HEAD_SIZE};
}

void RawPeer::Send(Bytes message, uint32_t tag) {
    Outstanding& send = sends_.emplace_back(Outstanding{std::move(message)});
    EXPECT_EQ(REAL(DunxIsend)(send.message.data(), send.message.size(), DUNX_TYPE_BYTE, 0, tag, comm_, &send.request),
              DUNX_OK);
}

void RawPeer::SendBuffers(const Numbers& numbers) {
    for (const uint64_t number : numbers) {
        SendData(number);
        SendHead(number);
    }
}

AssertionResult RawPeer::SendsLeftComeTo(size_t count) {
    const auto oldestSucceeded = [this] {
        int32_t completed = 0;
        int32_t index = 0;
        DunxStatus status{};
        REAL(DunxTestSome)(1, &sends_.front().request, &completed, &index, &status);
        return completed == 1 && status.error == DUNX_OK;
    };
    const auto settled = [&] {
        while (!sends_.empty() && oldestSucceeded()) sends_.pop_front();
        return sends_.size() == count;
    };
    if (Eventually(settled)) return AssertionSuccess();
    return AssertionFailure() << sends_.size() << " sends are left, not " << count;
}

std::optional<Bytes> RawPeer::TryReceive(uint32_t tag) const {
    int32_t found = 0;
    DunxMessage message = 0;
    DunxStatus status{};
    EXPECT_EQ(REAL(DunxImprobe)(0, tag, comm_, &found, &message, &status), DUNX_OK);
    if (found == 0) return std::nullopt;

    int32_t count = 0;
    EXPECT_EQ(REAL(DunxGetCount)(&status, DUNX_TYPE_BYTE, &count), DUNX_OK);
    Bytes bytes(count);
    DunxRequest request = 0;
    EXPECT_EQ(REAL(DunxImrecv)(bytes.data(), count, DUNX_TYPE_BYTE, &message, &request), DUNX_OK);
    EXPECT_TRUE(Eventually([&] {
        int32_t completed = 0;
        int32_t index = 0;
        return REAL(DunxTestSome)(1, &request, &completed, &index, &status) == DUNX_OK && completed == 1;
    }));
    return bytes;
}

AssertionResult RawPeer::Receives(const Bytes& message, uint32_t tag) {
    std::optional<Bytes> received;
    if (!Eventually([&] { return (received = TryReceive(tag)).has_value(); })) {
        return AssertionFailure() << "nothing came";
    }
    if (*received == message) return AssertionSuccess();
    return AssertionFailure() << "another message came, of " << received->size() << " bytes for " << message.size();
}

AssertionResult RawPeer::ReceivesBuffers(const Numbers& numbers) {
    for (const uint64_t number : numbers) {
        if (AssertionResult data = Receives(DataOf(number)); !data) return data << " (data of " << number << ")";
        if (AssertionResult head = Receives(HeadOf(number)); !head) return head << " (head of " << number << ")";
    }
    return AssertionSuccess();
}

AssertionResult RawPeer::ReceivesNoMore(uint32_t tag) {
    if (AssertionResult idle = BecomesIdle(); !idle) return idle;
    const std::optional<Bytes> received = TryReceive(tag);
    return received ? AssertionFailure() << "a message of " << received->size() << " bytes came" : AssertionSuccess();
}

// The stand-in must be loaded before the real library for its name to be the one that is found.
ChannelTest::ChannelTest() {
    FailDunxCalls("", DUNX_OK, 0);
}

void ChannelTest::StartRank(const InitKxParams& params, KeepAlive keepAlive) {
    Start(params);
    if (keepAlive == KeepAlive::OFF) StatisticManager::GetInstance().StopStatisticManager();
    handle_ = NewHandle(0);
}

uint64_t ChannelTest::NewHandle(uint32_t rank) {
    const auto [result, handle] = Client().CreateHandle(rank, rankTable_);
    if (result != BKX_OK) throw std::runtime_error("creating a handle answered " + std::to_string(result));
    return handle;
}

AssertionResult ChannelTest::LinksComeUp() {
    return Eventually([this] { return Client().CheckLinks() == BKX_OK; });
}

}  // namespace bkx::test
