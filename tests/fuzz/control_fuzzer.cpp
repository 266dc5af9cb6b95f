// Control events with their request buffers, and traffic on whatever they set up. Every request that is owed a reply
// gets one, and a route that none of them names keeps delivering.
#include <stdexcept>

#include "client/root_model_wire.h"
#include "fuzz/request_maker.h"

namespace bkx::fuzz {
namespace {

constexpr size_t SEED_COUNT = 32;
constexpr size_t SEED_LENGTH = 3000;
constexpr uint32_t MAX_BURST = 6;
constexpr uint32_t BYSTANDER_MODEL = 77;
constexpr uint32_t MORTAL_DEPTH = 2;
constexpr uint32_t MORTAL_ODDS = 16;

struct Setting {
    explicit Setting(Choices& choices) : params(ChooseParams(choices)) {
        params.deployMode = choices.Below(DEPLOY_MODE_THREAD + 1);
        if (choices.OneIn(4)) params.kxInitGroupName = MEMORY_GROUP;
        if (choices.OneIn(2)) params.devIds = {SECOND_DEVICE, Stage::DEVICE_COUNT - 1};
        if (!params.numaFlag && choices.Rarely()) params.schedPolicy &= ~SCHED_POLICY_LOAD_DUNX;
        if (params.deployMode != DEPLOY_MODE_THREAD && choices.OneIn(2)) options.kind = ClientKind::IN_DEVICE;
        options.version = choices.Mostly<uint16_t>(CLIENT_VERSION_TRANS_ID - choices.Below(3));
    }

    InitKxParams params;
    client::ClientOptions options;
};

// The codes that the library uses between its threads lie beyond the last public one.
void RequireAnswer(int32_t result) {
    Require(result != client::NO_ANSWER, "a request is answered");
    Require(result != BKX_TIMEOUT, "the workers take a change");
    Require(result >= BKX_OK && result <= BKX_DYNAMIC_SCHED_REFUSED, "a reply carries a public code");
}

class Scene {
public:
    explicit Scene(Choices& choices)
        : choices_(choices),
          setting_(choices),
          library_(setting_.params),
          client_(setting_.options),
          maker_(choices, setting_.options.kind, mortal_.Id()) {}

    void Play() {
        while (choices_.OneIn(MAX_BURST)) SendEvent();
        Require(client_.Connect() == BKX_OK, "the bind-init succeeds");
        connected_ = true;
        const Endpoint src = Endpoint(bystanderSrc_).InModel(BYSTANDER_MODEL);
        Require(client_.AddRoute(src, bystanderDst_) == BKX_OK, "a plain route is bound");
        Prepare();
        while (choices_.Left()) Step();

        Require(client_.RestartModels({BYSTANDER_MODEL}) == BKX_OK, "a model restarts");
        RequireForwarding(bystanderSrc_, bystanderDst_);
        const auto [result, routes] = client_.ListConfiguredRoutes(client::ConfigQuery::AllRoutes());
        Require(result == BKX_OK && !routes.empty(), "the table can be listed");
    }

private:
    // Much of the library is reached only when these come before the routes.
    void Prepare() {
        if (choices_.OneIn(2)) {
            for (uint32_t rank = 0; rank < Stage::RANK_COUNT; ++rank) Exchange(maker_.CreateHandle(rank));
        }
        if (choices_.OneIn(2)) Exchange(maker_.InitDynamicSched());
        for (uint32_t left = choices_.Below(MAX_BURST); left > 0; --left) Exchange(maker_.AddGroup());
    }

    void Step() {
        // The repeats are weights.
        static constexpr void (Scene::*STEPS[])() = {
            &Scene::SendRequest, &Scene::SendRequest, &Scene::SendRequest, &Scene::SendRequest, &Scene::SendEvent,
            &Scene::Produce,     &Scene::Produce,     &Scene::Produce,     &Scene::Consume,     &Scene::Decide,
        };
        (this->*choices_.From(STEPS))();
        if (choices_.Rarely()) mortal_.Destroy();
    }

    void SendRequest() { Exchange(maker_.Next()); }

    void Exchange(const Request& request) {
        if (!stage_.Confines(request, mortal_.Id())) return;
        const client::Exchanged outcome = client_.Exchange(request.subEventId, request.bytes);
        RequireAnswer(outcome.reply.result);
        maker_.Learn(request, outcome);
    }

    void SendEvent() {
        const auto [subEventId, message] = maker_.NextEvent();
        const bool isBindInit = subEventId == SUB_EVENT_HOST_BIND_INIT || subEventId == SUB_EVENT_DEVICE_BIND_INIT;
        // The first client would decide what becomes of our request buffers.
        if (isBindInit && !connected_ && message.size() == sizeof(BindInitMsg)) return;

        const bool owedReply = subEventId > SUB_EVENT_DEVICE_LIMIT
                                   ? message.size() >= sizeof(EventRspHead)
                                   : connected_ && setting_.params.deployMode != DEPLOY_MODE_THREAD;
        if (owedReply && !choices_.Rarely()) {
            RequireAnswer(client_.Request(subEventId, message).result);
        } else {
            client_.Post(subEventId, message);
            // Also takes away the reply, if there was one after all.
            RequireAnswer(client_.CheckLinks());
        }
    }

    const Queue& ChooseQueue(bool isSrc) {
        if (choices_.OneIn(MORTAL_ODDS)) return mortal_;
        const uint32_t deviceId = maker_.DeviceId();
        return stage_.QueueAt(deviceId, maker_.QueueId(isSrc));
    }

    void Produce() {
        for (uint32_t left = 1 + choices_.Below(MAX_BURST); left > 0; --left) {
            Buffer buffer = Buffer::Of(Bytes(choices_.Byte()));
            buffer.SetTransId(choices_.Mostly(++lastTransId_));
            buffer.SetRouteLabel(choices_.Mostly(0U));
            ChooseQueue(true).TrySend(buffer);
        }
        if (choices_.OneIn(2)) AwaitPass(client_);
    }

    void Consume() {
        for (uint32_t left = 1 + choices_.Below(MAX_BURST); left > 0; --left) ChooseQueue(false).TryReceive();
    }

    // As a root model. What routes have put into its request queue is passed over.
    void Decide() {
        const uint32_t deviceId = maker_.DeviceId();
        std::vector<client::SchedEntry> entries;
        try {
            const Buffer request = stage_.QueueAt(deviceId, Stage::REQUEST_QUEUE).TryReceive();
            if (request) entries = client::DecodeSchedRequest(request.Contents()).entries;
        } catch (const std::logic_error&) {
            return;
        }
        for (client::SchedEntry& entry : entries) {
            entry.chosenIndex = choices_.OneOf({0, 0, 1, 2});
            entry.needCache = choices_.OneIn(4);
        }
        Buffer response = Buffer::Of(client::EncodeSchedResponse(entries));
        stage_.QueueAt(deviceId, Stage::RESPONSE_QUEUE).TrySend(response);
    }

    Choices& choices_;
    const Stage& stage_ = Stage::Get();
    const Setting setting_;
    const Queue bystanderSrc_;
    const Queue bystanderDst_;
    Queue mortal_{MORTAL_DEPTH};
    const RunningLibrary library_;
    ControlClient client_;
    RequestMaker maker_;
    bool connected_ = false;
    uint64_t lastTransId_ = 0;
};

}  // namespace

std::vector<Bytes> MakeSeeds() {
    return Noise(SEED_COUNT, SEED_LENGTH);
}

void Play(const Bytes& input) {
    Choices choices(input);
    Scene(choices).Play();
    Stage::Get().EmptyQueues();
}

}  // namespace bkx::fuzz
