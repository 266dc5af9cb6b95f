// Responses of root models, arriving while buffers wait for them. Whatever they say, no buffer reaches a group twice or
// overtakes another, and once the answers are sound again every buffer arrives.
#include <array>
#include <deque>
#include <set>

#include "client/root_model_wire.h"
#include "fuzz/harness.h"

namespace bkx::fuzz {
namespace {

using client::SchedEntry;
using Entries = std::vector<SchedEntry>;

constexpr size_t SEED_COUNT = 32;
constexpr size_t SEED_LENGTH = 600;

constexpr uint32_t MODEL_COUNT = 2;
constexpr uint32_t SOURCE_COUNT = 2;
constexpr uint32_t GROUP_COUNT = 2;
constexpr uint32_t MEMBER_COUNT = 3;
// Besides the length of a burst, this is one of the queue depths to choose from and the reach of
// invented transaction ids behind the last number.
constexpr uint32_t MAX_BURST = 6;
constexpr uint32_t ALTER_ODDS = 8;

// Global ids, the same in every model: the sources from 0, then the groups, then all the members.
constexpr uint32_t FIRST_GROUP_ID = SOURCE_COUNT;
constexpr uint32_t FIRST_MEMBER_ID = FIRST_GROUP_ID + GROUP_COUNT;
// The sources are 0 and 1, the groups 2 and 3 and the members 4 to 9, so the count is 10 and id 10
// names nothing.
constexpr uint32_t GLOBAL_ID_COUNT = FIRST_MEMBER_ID + GROUP_COUNT * MEMBER_COUNT;

// The whole contents of a buffer, from which Consume learns who sent it and where it stands in its
// model's numbering.
struct Payload {
    uint64_t source;
    uint64_t number;
};

// A root model whose sources are each routed to each of its dynamic groups, and the record of what they owe.
class Model {
public:
    // choices_ must stay declared ahead of the queues, since ChooseDepth draws from it while
    // requests_ is being initialised.
    Model(Choices& choices, uint32_t id, uint32_t deviceId)
        : choices_(choices), id_(id), requests_(ChooseDepth(), deviceId), responses_(Queue::DEFAULT_DEPTH, deviceId) {
        for (uint32_t source = 0; source < SOURCE_COUNT; ++source) sources_.emplace_back(ChooseDepth(), deviceId);
        while (members_.size() < GROUP_COUNT * MEMBER_COUNT) members_.emplace_back(ChooseDepth(), deviceId);
    }

    // The groups come first because RoutesOf pairs a source with whatever groupEnds_ holds by
    // then. Call it once, on a connected client.
    void SetUp(ControlClient& client) {
        for (uint32_t group = 0; group < GROUP_COUNT; ++group) {
            std::vector<Endpoint> members;
            // Group 1 starts at member 3 and takes 3, 4 and 5, whose global ids are 7, 8 and 9.
            // Consume relies on this layout when it divides by MEMBER_COUNT.
            for (uint32_t member = group * MEMBER_COUNT; members.size() < MEMBER_COUNT; ++member) {
                members.push_back(ChooseEndpoint(members_[member], FIRST_MEMBER_ID + member));
            }
            const auto [result, groupId] = client.AddGroup(members);
            Require(result == BKX_OK, "a group is added");
            groupEnds_.push_back(Named(Endpoint::Group(groupId, GroupPolicy::DYNAMIC), FIRST_GROUP_ID + group));
        }
        for (uint32_t source = 0; source < SOURCE_COUNT; ++source) {
            sourceEnds_.push_back(ChooseEndpoint(sources_[source], source));
            Require(client.AddRoutes(RoutesOf(source)).result == BKX_OK, "a source is bound");
        }
        Require(client.InitDynamicSched(id_, requests_, responses_) == BKX_OK, "a root model is registered");
    }

    // Both sources draw on one numbering, so each sees rising numbers with gaps. A full queue ends
    // the burst and its number is used up without being owed.
    void Produce() {
        const uint32_t source = choices_.Below(SOURCE_COUNT);
        for (uint32_t left = 1 + choices_.Below(MAX_BURST); left > 0; --left) {
            Buffer buffer = Buffer::Of(client::Join(Payload{source, ++lastNumber_}));
            buffer.SetTransId(choices_.Mostly(lastNumber_));
            if (!sources_[source].TrySend(buffer)) return;
            // Each group owes the buffer separately. The library may be forwarding it already, but
            // Consume runs on this same thread, so the debt is noted before it is checked.
            for (std::set<uint64_t>& owed : owed_[source]) owed.insert(lastNumber_);
        }
    }

    void Consume() {
        for (uint32_t member = 0; member < members_.size(); ++member) {
            while (const Buffer buffer = members_[member].TryReceive()) {
                const auto [source, number] = client::ReadAt<Payload>(buffer.Contents(), 0);
                const uint32_t group = member / MEMBER_COUNT;
                // The exchange stores the new number and gives back the previous one, which starts
                // at 0 while numbers start at 1. After 5, a 7 passes and another 5 fails. The
                // record is kept by source and member, as only there is the order promised.
                Require(std::exchange(lastSeen_.at(source)[member], number) < number, "a member is served in order");
                // A number is in one of the two sets at most, and each erase gives 0 or 1. A sum
                // of 0 means that this group has had the buffer before, or that it was never sent.
                Require(owed_[source][group].erase(number) + forgiven_[source][group].erase(number) == 1,
                        "a buffer reaches a group once");
            }
        }
    }

    // Answers the oldest request, if there is one, more or less to the point.
    void Respond() {
        const Buffer request = requests_.TryReceive();
        // With no request waiting, the answer consists of invented entries alone, or of none.
        Entries entries = request ? client::DecodeSchedRequest(request.Contents()).entries : Entries();
        while (choices_.OneIn(request ? ALTER_ODDS : 2)) entries.push_back(InventEntry());
        Entries answers;
        for (SchedEntry& entry : entries) {
            // The index is usually drawn from 0 to 2, the places in a group. The wider draw can
            // also give 3, one past the last member.
            entry.chosenIndex = choices_.Mostly(choices_.Below(MEMBER_COUNT + (choices_.OneIn(ALTER_ODDS) ? 1 : 0)));
            entry.needCache = choices_.OneIn(ALTER_ODDS);
            if (!choices_.OneIn(ALTER_ODDS)) answers.push_back(entry);
        }
        Bytes response = client::EncodeSchedResponse(answers);
        if (choices_.OneIn(ALTER_ODDS)) choices_.Garble(response);
        // The library parses the whole buffer, and the smallest has one byte.
        if (response.empty()) response.push_back(choices_.Byte());
        Send(response);
    }

    // Answers may arrive while the model is stopped. The debts are forgiven only at the end, which
    // is early enough because nothing in between produces or consumes.
    void StopAndRestart(ControlClient& client) {
        Require(client.StopModels({id_}) == BKX_OK, "a model stops");
        while (choices_.OneIn(2)) Respond();
        Require(client.RestartModels({id_}) == BKX_OK, "a model restarts");
        for (uint32_t source = 0; source < SOURCE_COUNT; ++source) Forgive(source);
    }

    // Not the first source, which is the model's input and would take the registration with it.
    void Rebind(ControlClient& client) {
        constexpr uint32_t SOURCE = SOURCE_COUNT - 1;
        Require(client.RemoveRoutes(RoutesOf(SOURCE)).result == BKX_OK, "a source is unbound");
        while (choices_.OneIn(2)) Respond();
        Require(client.AddRoutes(RoutesOf(SOURCE)).result == BKX_OK, "a source is bound again");
        Forgive(SOURCE);
    }

    // Gives one sound answer for each source and group, unless nothing is owed: then it is false.
    bool AnswerSoundly() {
        // Taking in what has arrived settles debts and makes room in the members' queues, so the
        // check below counts only what is still missing.
        Consume();
        while (requests_.TryReceive()) continue;
        Entries answers;
        bool owing = false;
        for (uint32_t source = 0; source < SOURCE_COUNT; ++source) {
            for (uint32_t group = 0; group < GROUP_COUNT; ++group) {
                // A pair that owes nothing is answered as well, as long as another pair of this
                // model does owe.
                answers.push_back({sources_[source].Id(), source, FIRST_GROUP_ID + group});
                owing = owing || !owed_[source][group].empty();
            }
        }
        if (owing) Send(client::EncodeSchedResponse(answers));
        // Forgiven buffers do not count, because they may never come and waiting for them could
        // last until the deadline.
        return owing;
    }

private:
    // Indexed by source first, then by group or, for lastSeen_, by member across all groups.
    template <typename Value, size_t COUNT>
    using PerSource = std::array<std::array<Value, COUNT>, SOURCE_COUNT>;

    uint32_t ChooseDepth() { return choices_.OneOf<uint32_t>({Queue::DEFAULT_DEPTH, 1, MAX_BURST}); }

    Endpoint Named(const Endpoint& endpoint, uint32_t globalId) const {
        return endpoint.OnDevice(requests_.DeviceId()).InModel(id_).WithGlobalId(globalId);
    }

    // The form is drawn anew at each call, so the result is kept in sourceEnds_ or the group.
    // Routes must later be removed under the same endpoint that they were added with.
    Endpoint ChooseEndpoint(const Queue& queue, uint32_t globalId) {
        return Named(choices_.OneIn(ALTER_ODDS) ? Endpoint::ClientQueue(queue) : Endpoint(queue), globalId);
    }

    std::vector<client::Route> RoutesOf(uint32_t source) const {
        std::vector<client::Route> routes;
        for (const Endpoint& group : groupEnds_) routes.push_back({sourceEnds_[source], group});
        return routes;
    }

    SchedEntry InventEntry() {
        SchedEntry entry;
        entry.srcGlobalId = choices_.Mostly(choices_.Below(SOURCE_COUNT));
        // The rarer draw covers 0 to 10: sources, groups, members and the one id that nobody has.
        entry.groupGlobalId = choices_.OneIn(ALTER_ODDS) ? choices_.Below(GLOBAL_ID_COUNT + 1)
                                                         : FIRST_GROUP_ID + choices_.Below(GROUP_COUNT);
        // The subtraction is unsigned and may wrap: with 2 as the last number and a draw of 5, the
        // id is 2^64 - 3, one more wild value.
        entry.transId = choices_.Mostly<uint64_t>(lastNumber_ - choices_.Below(MAX_BURST));
        return entry;
    }

    void Send(const Bytes& response) const {
        Buffer buffer = Buffer::Of(response);
        // A response that finds the queue full is lost. Play makes up for it by answering anew in
        // each closing round.
        responses_.TrySend(buffer);
    }

    // What the source has sent so far may have been dropped, or may still arrive.
    void Forgive(uint32_t source) {
        // The merge moves the numbers over and leaves owed_ empty, since no number is ever in both
        // sets.
        for (uint32_t group = 0; group < GROUP_COUNT; ++group) forgiven_[source][group].merge(owed_[source][group]);
    }

    Choices& choices_;
    const uint32_t id_;
    const Queue requests_;
    const Queue responses_;
    std::vector<Queue> sources_;
    std::vector<Queue> members_;
    std::vector<Endpoint> sourceEnds_;
    std::vector<Endpoint> groupEnds_;

    uint64_t lastNumber_ = 0;
    PerSource<std::set<uint64_t>, GROUP_COUNT> owed_;
    // Each of these may still reach its group once, or never.
    PerSource<std::set<uint64_t>, GROUP_COUNT> forgiven_;
    PerSource<uint64_t, GROUP_COUNT * MEMBER_COUNT> lastSeen_{};
};

void Step(Choices& choices, Model& model, ControlClient& client) {
    enum Kind { PRODUCE, RESPOND, CONSUME };
    // RESPOND is listed twice to give it more weight than the other two steps.
    switch (choices.OneOf({PRODUCE, RESPOND, RESPOND, CONSUME})) {
        case PRODUCE:
            model.Produce();
            break;
        case RESPOND:
            model.Respond();
            break;
        case CONSUME:
            model.Consume();
            break;
    }
    if (choices.Rarely()) model.StopAndRestart(client);
    if (choices.Rarely()) model.Rebind(client);
    // Skipping the wait lets several steps pile up before the library has dealt with the first.
    if (!choices.OneIn(2)) AwaitPass(client);
}

}  // namespace

std::vector<Bytes> MakeSeeds() {
    return Noise(SEED_COUNT, SEED_LENGTH);
}

void Play(const Bytes& input) {
    Choices choices(input);
    const InitKxParams params = ChooseParams(choices);
    // A deque builds its models in place and never moves them as it grows. Declared before the
    // library, they are destroyed after it, so their queues outlast its work.
    std::deque<Model> models;
    for (uint32_t id = 1; id <= MODEL_COUNT; ++id) {
        models.emplace_back(choices, id, params.numaFlag && choices.OneIn(2) ? SECOND_DEVICE : MAIN_DEVICE);
    }
    const RunningLibrary library(params);
    ControlClient client;
    Require(client.Connect() == BKX_OK, "the bind-init succeeds");
    for (Model& model : models) model.SetUp(client);

    while (choices.Left()) Step(choices, choices.From(models), client);

    // One deadline for all closing rounds together, not for each.
    const auto deadline = client::Clock::now() + client::DEFAULT_TIMEOUT;
    for (bool owing = true; owing; AwaitPass(client)) {
        Require(client::Clock::now() < deadline, "sound answers get every buffer delivered");
        owing = false;
        // AnswerSoundly must stand on the left of the ||. The other way round, the first model
        // that owes would keep the later ones from being answered in that round.
        for (Model& model : models) owing = model.AnswerSoundly() || owing;
    }
}

}  // namespace bkx::fuzz
