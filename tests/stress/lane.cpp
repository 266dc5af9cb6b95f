/*
 * Puts one model of the library through random binding, stopping, breaking and replacing of its
 * ends while numbered buffers flow, and keeps books on what each route must deliver. Produce sends
 * each source's next number, Consume hands whatever a destination receives to Check, and Check
 * holds it against the books. A disturbance loosens the books before its request and tightens them
 * after the answer, so a buffer whose fate is open meanwhile is not counted as an error. The mutex
 * guards the books but is released during requests to the library, so that traffic goes on.
 * IsSettled tells when nothing owed is still awaited.
 */
#include "stress/lane.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

namespace bkx::test {
namespace {

// Every group has exactly this many members, merging sources included. The choice rules, the merge
// exception in IsSettled and the search window of FirstMissing all count on it.
constexpr uint32_t GROUP_SIZE = 3;
constexpr uint32_t DEVICES[] = {MAIN_DEVICE, SECOND_DEVICE};
// A queue of depth 1 is full after a single buffer, so back-pressure comes up even with little
// traffic.
constexpr uint32_t DEPTHS[] = {1, 2, 8, 256};
constexpr uint32_t CLIENT_QUEUE_ODDS = 4;
constexpr size_t DEEDS_KEPT = 12;
// The input of a root model: when this queue loses its last route, the model's registration ends.
constexpr uint32_t INPUT_GLOBAL_ID = 0;
// The upper half of a buffer's number names its source.
constexpr uint32_t SOURCE_SHIFT = 32;
// The `closedAt` of a route that is being bound or unbound, whose buffers may come or not.
constexpr uint64_t NOT_YET_CLOSED = std::numeric_limits<uint64_t>::max();

// Pairs of neighbouring numbers share a member: 2 and 3 go to member 1, 4 and 5 to member 2, 6 and
// 7 to member 0. The root model's answer and the check in IsMeantFor both use this rule, so they
// must change together.
uint32_t DynamicChoice(uint64_t number) {
    return number / 2 % GROUP_SIZE;
}

// Depends on the group alone, not on the buffer, so an answer that is reused from a cache is right
// for every later buffer too.
uint32_t CachedChoice(uint32_t groupGlobalId) {
    return groupGlobalId % GROUP_SIZE;
}

// A root model knows a group only by its global id, which therefore tells how to treat it.
constexpr uint32_t CACHED_MARK = 1U << 30;

// For a group with the mark, only every fifth number asks for the answer to be cached: 10 does, 11
// does not. Both get the same member, so the books need not know which answers came from a cache.
void DecideOn(client::SchedEntry& entry) {
    constexpr uint32_t CACHE_EVERY = 5;
    const bool cached = (entry.groupGlobalId & CACHED_MARK) != 0;
    entry.chosenIndex = cached ? CachedChoice(entry.groupGlobalId) : DynamicChoice(entry.transId);
    entry.needCache = cached && entry.transId % CACHE_EVERY == 0;
}

std::string RouteName(size_t src, size_t dst) {
    return "s" + std::to_string(src) + "->d" + std::to_string(dst);
}

}  // namespace

// ---- Making ends ----

Lane::Lane(ControlClient& client, uint32_t modelId, Dice& dice)
    : client_(client),
      modelId_(modelId),
      homeDevice_(dice.Among(DEVICES)),
      sourceCount_(1 + dice.Below(MAX_SOURCES)),
      rootModel_(dice.Among(DEPTHS), homeDevice_) {
    for (size_t src = 0; src < sourceCount_; ++src) {
        sources_.push_back(MakeSource(src, dice));
        // Source 0 counts from 1 and source 1 from 4294967297, so a number tells its source and 0
        // stays free to mean that nothing has been seen. With the limit equal to the next number,
        // nothing is sent until Allow is called.
        streams_[src].next = streams_[src].limit = (uint64_t{src} << SOURCE_SHIFT) + 1;
    }
    for (size_t left = 1 + dice.Below(MAX_DESTINATIONS); left > 0; --left) {
        destinations_.push_back(MakeDestination(dice));
    }
    // All ends must exist by now, because the walk over the routes goes by the sizes of both
    // lists. Each source starts out bound to each destination.
    ForEachRoute(nullptr, [this](size_t src, size_t dst) { Bind(src, dst); });
}

Lane::End Lane::MakeSource(size_t src, Dice& dice) {
    static constexpr Kind KINDS[] = {Kind::QUEUE, Kind::QUEUE, Kind::MERGE};
    // A lone source is the model's input. Several sources get the ids from 1 upwards instead, so
    // that losing one of them does not end the registration while others still have routes. The id
    // depends only on the position, so a replacement takes over that of its predecessor.
    return MakeEnd(dice.Among(KINDS), sourceCount_ == 1 ? INPUT_GLOBAL_ID : src + 1, dice);
}

Lane::End Lane::MakeDestination(Dice& dice) {
    static constexpr Kind KINDS[] = {Kind::QUEUE,     Kind::QUEUE,   Kind::QUEUE, Kind::HASH,
                                     Kind::BROADCAST, Kind::DYNAMIC, Kind::CACHED};
    const Kind kind = dice.Among(KINDS);
    // A destination gets a new id each time it is made, unlike a source. The mark in bit 30 is
    // what DecideOn later reads back from the request.
    return MakeEnd(kind, nextGlobalId_++ | (kind == Kind::CACHED ? CACHED_MARK : 0), dice);
}

Lane::End Lane::MakeEnd(Kind kind, uint32_t globalId, Dice& dice) {
    const bool isGroup = kind != Kind::QUEUE;
    // Source ids run from 0 to at most MAX_SOURCES, so this test keeps a source that is a single
    // queue on the lane's own device. Members of groups may land on either device.
    const bool staysHome = !isGroup && globalId <= MAX_SOURCES;
    End end;
    end.kind = kind;
    std::vector<Endpoint> members;
    while (members.size() < (isGroup ? GROUP_SIZE : 1)) {
        const uint32_t depth = dice.Among(DEPTHS);
        const uint32_t device = staysHome ? homeDevice_ : dice.Among(DEVICES);
        end.members.push_back({Queue(depth, device), dice.OneIn(CLIENT_QUEUE_ODDS)});
        const Member& member = end.members.back();
        const Endpoint queue = member.isClient ? Endpoint::ClientQueue(member.queue) : Endpoint(member.queue);
        // The members of a group each get an id of their own, and the end's id goes to the group
        // below. A single queue carries the end's id itself.
        members.push_back(queue.InModel(modelId_).WithGlobalId(isGroup ? nextGlobalId_++ : globalId));
    }
    if (!isGroup) {
        end.endpoint = members.front();
        return end;
    }
    const auto [result, groupId] = client_.AddGroup(members);
    EXPECT_EQ(result, BKX_OK);
    // A merging source takes the hash policy as well. Produce puts number n into member n % 3, the
    // same rule by which IsMeantFor expects a hash group to spread its buffers.
    GroupPolicy policy = kind == Kind::BROADCAST ? GroupPolicy::BROADCAST : GroupPolicy::HASH;
    if (kind == Kind::DYNAMIC || kind == Kind::CACHED) policy = GroupPolicy::DYNAMIC;
    end.endpoint = Endpoint::Group(groupId, policy).OnDevice(homeDevice_).InModel(modelId_).WithGlobalId(globalId);
    return end;
}

// ---- Disturbances ----

void Lane::Disturb(Dice& dice) {
    enum class Deed { BIND, UNBIND, STOP, RESTART, BREAK, REPLACE, HOLD_UP };
    // Of the thirteen entries five bind and two unbind, and a restart is twice as likely as a
    // stop, so a lane tends to return to a state in which buffers flow.
    static constexpr Deed DEEDS[] = {Deed::BIND,   Deed::BIND,    Deed::BIND,   Deed::BIND,    Deed::BIND,
                                     Deed::UNBIND, Deed::UNBIND,  Deed::STOP,   Deed::RESTART, Deed::RESTART,
                                     Deed::BREAK,  Deed::REPLACE, Deed::HOLD_UP};
    const size_t src = dice.Below(sources_.size());
    const size_t dst = dice.Below(destinations_.size());
    End& end = dice.OneIn(2) ? sources_[src] : destinations_[dst];
    switch (dice.Among(DEEDS)) {
        case Deed::BIND:
            // The queue of a broken end is gone, so the end is made anew first. Replace leaves it
            // without any route, which makes the Bind below a true opening.
            if (sources_[src].broken) Replace(sources_[src], dice);
            if (destinations_[dst].broken) Replace(destinations_[dst], dice);
            return Bind(src, dst);
        case Deed::UNBIND:
            return Unbind(src, dst);
        case Deed::STOP:
            return Stop();
        case Deed::RESTART:
            return Restart(dice);
        case Deed::BREAK:
            return Break(end, dice);
        case Deed::REPLACE:
            return Replace(end, dice);
        case Deed::HOLD_UP:
            // Consume passes over this member until ReleaseConsumers is called, so its queue can
            // fill up. The lock can be declared here without braces only because no other case
            // label follows.
            const std::lock_guard lock(mutex_);
            dice.Among(destinations_[dst].members).heldUp = true;
    }
}

// Binding a route that is bound already forgives it nothing.
void Lane::Bind(size_t src, size_t dst) {
    Note("bind " + RouteName(src, dst));
    const bool opening = !routes_[src][dst].bound;
    // Buffers may arrive while the request is still being answered, before the route counts as
    // bound. If the route was closed at 50, buffer 60 would then fail in Check, so the closing
    // number is lifted out of reach first.
    if (opening) {
        const std::lock_guard lock(mutex_);
        routes_[src][dst].closedAt = NOT_YET_CLOSED;
    }
    EXPECT_EQ(client_.AddRoute(*sources_[src].endpoint, *destinations_[dst].endpoint), BKX_OK) << Describe();
    if (opening) {
        // Owing starts only after the answer. If the source's next number is 70 by then, 70 and
        // later must arrive, while those sent during the request may or may not.
        SetOwing(src, dst, true);
        const std::lock_guard lock(mutex_);
        routes_[src][dst].bound = true;
    }
    // Only these two kinds ask the root model. Its registration may have ended with the last route
    // of the input, so each bind requests it again, and a refusal is accepted as well.
    if (destinations_[dst].kind != Kind::DYNAMIC && destinations_[dst].kind != Kind::CACHED) return;
    EXPECT_THAT(client_.InitDynamicSched(modelId_, rootModel_.Requests(), rootModel_.Responses()),
                testing::AnyOf(BKX_OK, BKX_DYNAMIC_SCHED_REFUSED));
}

void Lane::Unbind(size_t src, size_t dst) {
    Note("unbind " + RouteName(src, dst));
    Books& route = routes_[src][dst];
    // Unbinding a route that is not bound must leave its closing number alone; a later one would
    // excuse buffers that should no longer come.
    const bool closing = route.bound;
    {
        // From here until the answer, a buffer may come or stay away: nothing is owed, and no
        // number counts as too late.
        const std::lock_guard lock(mutex_);
        route.bound = false;
        route.owedFrom.reset();
        if (closing) route.closedAt = NOT_YET_CLOSED;
    }
    EXPECT_EQ(client_.RemoveRoute(*sources_[src].endpoint, *destinations_[dst].endpoint), BKX_OK) << Describe();
    const std::lock_guard lock(mutex_);
    // What was sent before the answer may still be under way. If the next number is 41, buffer 40
    // may yet arrive, but 41 is an error.
    if (closing) route.closedAt = streams_[src].next;
    // A restart empties only the sources that it knows.
    if (!HasRoute(src)) streams_[src].stoppedAt.reset();
}

void Lane::Stop() {
    Note("stop");
    EXPECT_EQ(client_.StopModels({modelId_}), BKX_OK) << Describe();
    const std::lock_guard lock(mutex_);
    for (size_t src = 0; src < sources_.size(); ++src) {
        Stream& stream = streams_[src];
        // Marked after the answer, so that only buffers surely sent to a stopped model count as
        // dropped later. A second stop keeps the earlier mark, which covers the longer range.
        if (!stream.stoppedAt && HasRoute(src)) stream.stoppedAt = stream.next;
    }
    stopped_ = true;
}

void Lane::Restart(Dice& dice) {
    // A restart is refused while it cannot empty a source.
    for (End& source : sources_) {
        if (source.broken) Replace(source, dice);
    }
    Note("restart");
    // What is under way may be emptied by the restart, so every route is forgiven before the
    // request goes out.
    ForEachRoute(nullptr, [this](size_t src, size_t dst) { SetOwing(src, dst, false); });
    {
        // What is sent from now on may come after the restart.
        const std::lock_guard lock(mutex_);
        for (size_t src = 0; src < sources_.size(); ++src) {
            Stream& stream = streams_[src];
            if (!stream.stoppedAt) continue;
            // Takes the mark and clears it in one step. If the source was stopped at 100 and its
            // next number is 130, then 100 to 129 must not arrive any more.
            const uint64_t stoppedAt = *std::exchange(stream.stoppedAt, std::nullopt);
            // A restart empties the sources that the routing table holds. A route to a broken end may have turned
            // abnormal and left it, and what its source kept may come once the route is bound anew.
            if (HasSoundRoute(src)) stream.dropped.emplace_back(stoppedAt, stream.next);
        }
    }
    EXPECT_EQ(client_.RestartModels({modelId_}), BKX_OK) << Describe();
    // Owing begins anew with the next number after the answer. Routes to a broken destination owe
    // nothing until Replace has made that end anew and it is bound again.
    ForEachRoute(nullptr, [this](size_t src, size_t dst) {
        SetOwing(src, dst, routes_[src][dst].bound && !destinations_[dst].broken);
    });
    const std::lock_guard lock(mutex_);
    stopped_ = false;
}

void Lane::Break(End& end, Dice& dice) {
    Note("break " + NameOf(end));
    // Forgiven before the queue goes, since buffers inside it or on their way to it may vanish.
    // Losing one member makes the whole end count as broken.
    ForEachRoute(&end, [this](size_t src, size_t dst) { SetOwing(src, dst, false); });
    {
        // Produce and Consume use the queues under the same lock, so neither is in the middle of a
        // call when the queue is destroyed.
        const std::lock_guard lock(mutex_);
        end.broken = true;
        dice.Among(end.members).queue.Destroy();
    }
    // Destroying a queue raises no event, so the library is only bound to notice at its next pass.
    ProvokePasses(client_);
}

void Lane::Replace(End& end, Dice& dice) {
    // The routes must go before the group that they name is deleted, and Unbind needs the old
    // endpoint, so both steps come before the end is overwritten.
    ForEachRoute(&end, [this](size_t src, size_t dst) { Unbind(src, dst); });
    Note("replace " + NameOf(end));
    if (end.kind != Kind::QUEUE) {
        EXPECT_EQ(client_.DeleteGroup(end.endpoint->Record().group.id), BKX_OK) << Describe();
    }
    const auto source = std::find_if(sources_.begin(), sources_.end(), [&](const End& one) { return &one == &end; });
    // Made before the lock is taken, because MakeEnd may have to ask the library for a new group.
    End fresh = source != sources_.end() ? MakeSource(source - sources_.begin(), dice) : MakeDestination(dice);
    const std::lock_guard lock(mutex_);
    // Overwritten in place, so the end keeps its index and with it its routes and its stream. A
    // fresh source goes on with the numbers of the old one.
    end = std::move(fresh);
    // Nothing at all is to reach fresh queues before they are bound.
    if (source == sources_.end()) {
        // Check rejects any number from the closing one upwards on an unbound route, so 0 rejects
        // them all. A fresh source keeps the closing numbers from Unbind instead, because its
        // destinations may still hold older buffers.
        ForEachRoute(&end, [this](size_t src, size_t dst) { routes_[src][dst].closedAt = 0; });
    }
}

// Every route, or those of one end.
template <typename Visit>
void Lane::ForEachRoute(const End* touching, Visit visit) {
    // Takes no lock itself. Bind, Unbind and SetOwing lock the mutex, whereas Replace makes one
    // walk with it already held, so a visitor has to suit its caller.
    for (size_t src = 0; src < sources_.size(); ++src) {
        for (size_t dst = 0; dst < destinations_.size(); ++dst) {
            if (touching == nullptr || touching == &sources_[src] || touching == &destinations_[dst]) visit(src, dst);
        }
    }
}

void Lane::SetOwing(size_t src, size_t dst, bool owing) {
    const std::lock_guard lock(mutex_);
    // Starting at the next number forgives everything sent so far, even if the route owed it
    // before.
    routes_[src][dst].owedFrom.reset();
    if (owing) routes_[src][dst].owedFrom = streams_[src].next;
}

// ---- Traffic ----

void Lane::Allow(uint64_t count) {
    const std::lock_guard lock(mutex_);
    // Counts from the next number and does not add to what is left. With next at 10 and the limit
    // at 15, allowing 3 sets the limit to 13.
    for (Stream& stream : streams_) stream.limit = stream.next + count;
}

void Lane::ReleaseConsumers() {
    const std::lock_guard lock(mutex_);
    for (End& end : destinations_) {
        for (Member& member : end.members) member.heldUp = false;
    }
}

bool Lane::Produce() {
    const std::lock_guard lock(mutex_);
    bool moved = false;
    for (size_t src = 0; src < sources_.size(); ++src) {
        Stream& stream = streams_[src];
        if (stream.next == stream.limit) continue;
        const std::vector<Member>& members = sources_[src].members;
        Buffer buffer = Numbered(stream.next);
        // A number whose buffer finds no room is not used up; the next call tries it again.
        // Skipping it would leave a gap that Check reports as a loss.
        if (!members[stream.next % members.size()].queue.TrySend(buffer)) continue;
        ++stream.next;
        moved = true;
    }
    return moved;
}

bool Lane::Consume() {
    const std::lock_guard lock(mutex_);
    const uint64_t before = delivered_;
    for (size_t dst = 0; dst < destinations_.size(); ++dst) {
        const std::vector<Member>& members = destinations_[dst].members;
        for (size_t member = 0; member < members.size(); ++member) {
            if (members[member].heldUp) continue;
            if (const Buffer buffer = members[member].queue.TryReceive()) Check(dst, member, buffer);
        }
    }
    // Check counts every buffer, even one that it rejects, so this answers whether anything was
    // taken, not whether it was right.
    return delivered_ != before;
}

bool Lane::Decide() {
    const std::lock_guard lock(mutex_);
    return rootModel_.Step(DecideOn);
}

// ---- The books ----

bool Lane::IsMeantFor(const End& end, size_t member, uint64_t number) {
    // Buffer 7 belongs to member 1 of a hash group (7 % 3) and to member 0 of a dynamic one (7 / 2
    // % 3). A single queue and each member of a broadcast group take every number.
    switch (end.kind) {
        case Kind::HASH:
            return member == number % GROUP_SIZE;
        case Kind::DYNAMIC:
            return member == DynamicChoice(number);
        case Kind::CACHED:
            return member == CachedChoice(end.endpoint->Record().globalId);
        default:
            return true;
    }
}

std::optional<uint64_t> Lane::FirstMissing(size_t src, size_t dst, size_t member, uint64_t below) const {
    const std::optional<uint64_t>& owedFrom = routes_[src][dst].owedFrom;
    if (!owedFrom) return std::nullopt;
    const End& end = destinations_[dst];
    // Everything up to the last number seen is dealt with. If a route owes from 10 and the member
    // has seen 12, the search starts at 13.
    const uint64_t first = std::max(*owedFrom, end.members[member].lastSeen[src] + 1);
    // Every way of choosing a member repeats itself within this many buffers.
    for (uint64_t number = first; number < std::min(below, first + uint64_t{2} * GROUP_SIZE); ++number) {
        // Hash choices repeat after 3 numbers and dynamic ones after 6, so a longer search finds
        // nothing new. In a cached group two of the three members are meant for no number and so
        // never miss one.
        if (IsMeantFor(end, member, number)) return number;
    }
    return std::nullopt;
}

void Lane::Check(size_t dst, size_t member, const Buffer& buffer) {
    ++delivered_;
    // Once a test has failed, buffers are still taken and counted but no longer judged, so that
    // follow-on errors do not bury the first report.
    if (testing::Test::HasFailure()) return;
    const uint64_t number = buffer.TransId();
    const size_t src = number >> SOURCE_SHIFT;
    // Uses DescribeLocked because Consume already holds the mutex. The text is built only if an
    // assertion fails.
    const auto where = [&] {
        return "buffer " + std::to_string(number) + " on " + RouteName(src, dst) + " in member " +
               std::to_string(member) + " of " + DescribeLocked();
    };
    // The source comes out of the buffer itself, so it must be checked before it serves as an
    // index below.
    ASSERT_LT(src, sources_.size()) << where();
    ASSERT_TRUE(IsNumbered(buffer, number)) << where();
    ASSERT_TRUE(IsMeantFor(destinations_[dst], member, number)) << where();
    uint64_t& lastSeen = destinations_[dst].members[member].lastSeen[src];
    ASSERT_GT(number, lastSeen) << "repeated or reordered: " << where();
    const Books& route = routes_[src][dst];
    ASSERT_FALSE(!route.bound && number >= route.closedAt) << "after its route was unbound: " << where();
    for (const auto& [first, end] : streams_[src].dropped) {
        ASSERT_FALSE(number >= first && number < end) << "sent while the model was stopped: " << where();
    }
    // Numbers only rise within a member, so an owed number below this one can no longer come. If
    // member 1 of a hash group last saw 4 and now gets 10, then 7 is lost.
    const std::optional<uint64_t> lost = FirstMissing(src, dst, member, number);
    ASSERT_FALSE(lost) << *lost << " was lost before " << where();
    lastSeen = number;
}

bool Lane::HasRoute(size_t src) const {
    // Looks only at as many entries as there are destinations. Like HasSoundRoute, it leaves the
    // locking to its caller.
    return std::any_of(routes_[src].begin(), routes_[src].begin() + destinations_.size(),
                       [](const Books& route) { return route.bound; });
}

bool Lane::HasSoundRoute(size_t src) const {
    for (size_t dst = 0; dst < destinations_.size(); ++dst) {
        if (routes_[src][dst].bound && !destinations_[dst].broken) return true;
    }
    return false;
}

bool Lane::IsSettled(size_t src, size_t dst) const {
    const std::optional<uint64_t>& owedFrom = routes_[src][dst].owedFrom;
    // While the model is stopped nothing can be expected to arrive, so every route counts as
    // settled, even one with buffers outstanding.
    if (stopped_ || !owedFrom) return true;
    const Stream& stream = streams_[src];
    if (stream.next != stream.limit) return false;
    // After a gap in the numbers, a merging group rightly waits until each of its members has a buffer.
    if (sources_[src].kind == Kind::MERGE && stream.next - *owedFrom < GROUP_SIZE) return true;
    // The bound is the next number to send, so the newest buffer sent must have arrived too.
    for (size_t member = 0; member < destinations_[dst].members.size(); ++member) {
        if (FirstMissing(src, dst, member, stream.next)) return false;
    }
    return true;
}

bool Lane::IsSettled() const {
    // One lock covers all routes, so the answer holds for a single moment and not for a mix of
    // several.
    const std::lock_guard lock(mutex_);
    for (size_t src = 0; src < sources_.size(); ++src) {
        for (size_t dst = 0; dst < destinations_.size(); ++dst) {
            if (!IsSettled(src, dst)) return false;
        }
    }
    return true;
}

std::vector<uint32_t> Lane::QueueSizes() const {
    const std::lock_guard lock(mutex_);
    // The order is that of QueueNames, and both skip broken ends, so a size and a name at the same
    // index belong together as long as no end is broken or replaced between the two calls.
    std::vector<uint32_t> sizes{rootModel_.Requests().Size(), rootModel_.Responses().Size()};
    for (const std::vector<End>* side : {&sources_, &destinations_}) {
        for (const End& end : *side) {
            if (end.broken) continue;
            for (const Member& member : end.members) sizes.push_back(member.queue.Size());
        }
    }
    return sizes;
}

uint64_t Lane::Delivered() const {
    const std::lock_guard lock(mutex_);
    return delivered_;
}

// ---- For the reader of a failure ----

void Lane::Note(const std::string& deed) {
    // Takes the mutex, so it must not be called with the mutex held. When the list is full, the
    // oldest deed makes room.
    const std::lock_guard lock(mutex_);
    if (deeds_.size() == DEEDS_KEPT) deeds_.erase(deeds_.begin());
    deeds_.push_back(deed);
}

std::string Lane::NameOf(const End& end) const {
    for (size_t src = 0; src < sources_.size(); ++src) {
        if (&end == &sources_[src]) return "s" + std::to_string(src);
    }
    // Ends are told apart by address. One that is not among the sources must be an element of the
    // destinations, or the subtraction means nothing.
    return "d" + std::to_string(&end - destinations_.data());
}

std::string Lane::Describe() const {
    const std::lock_guard lock(mutex_);
    return DescribeLocked();
}

std::string Lane::DescribeLocked() const {
    // Indexed by the value of Kind, so the names must stay in the order of its enumerators.
    static constexpr const char* KIND_NAMES[] = {"queue", "merge", "hash", "broadcast", "dynamic", "cached"};
    const auto holds = [](const Queue& queue) {
        const QueueInfo info = queue.Info();
        return " holds " + std::to_string(info.size) + "/" + std::to_string(info.depth) +
               (info.size == info.depth ? ", full" : "");
    };
    const auto describeQueue = [&](const Queue& queue) {
        return std::to_string(queue.DeviceId()) + ":" + std::to_string(queue.Id()) + holds(queue);
    };
    std::ostringstream text;
    text << "model " << modelId_ << (stopped_ ? ", stopped" : "") << ", on device " << homeDevice_
         << "; its root model's requests [" << describeQueue(rootModel_.Requests()) << "], responses ["
         << describeQueue(rootModel_.Responses()) << "]\n";
    for (const std::vector<End>* side : {&sources_, &destinations_}) {
        for (const End& end : *side) {
            text << "  " << NameOf(end) << ": " << (end.broken ? "broken " : "")
                 << KIND_NAMES[static_cast<size_t>(end.kind)];
            for (const Member& member : end.members) {
                text << " [" << (member.isClient ? "client " : "") << member.queue.DeviceId() << ":"
                     << member.queue.Id();
                // A broken end has lost one of its queues, so none of its members is asked for its
                // size.
                if (!end.broken) text << holds(member.queue);
                if (member.heldUp) text << ", held up";
                if (side == &destinations_) {
                    text << ", last";
                    for (size_t src = 0; src < sources_.size(); ++src) {
                        const uint64_t last = member.lastSeen[src];
                        text << " from s" << src << " " << (last == 0 ? "none" : std::to_string(last));
                    }
                }
                text << "]";
            }
            if (side == &sources_) {
                const Stream& stream = streams_[static_cast<size_t>(&end - sources_.data())];
                text << ", next to send " << stream.next << ", " << stream.limit - stream.next << " more allowed";
            }
            text << "\n";
        }
    }
    for (size_t src = 0; src < sources_.size(); ++src) {
        for (size_t dst = 0; dst < destinations_.size(); ++dst) {
            const std::optional<uint64_t>& owedFrom = routes_[src][dst].owedFrom;
            if (!owedFrom) continue;
            text << "  " << RouteName(src, dst) << " owes [" << *owedFrom << ", " << streams_[src].next << ")";
            for (size_t member = 0; member < destinations_[dst].members.size(); ++member) {
                // The same search that IsSettled makes, so the report names the very buffer that
                // keeps a route from settling.
                const std::optional<uint64_t> missing = FirstMissing(src, dst, member, streams_[src].next);
                if (missing) text << ", d" << dst << "[" << member << "] awaits " << *missing;
            }
            text << (IsSettled(src, dst) ? ", settled" : "") << "\n";
        }
    }
    text << "  lately: " << testing::PrintToString(deeds_) << "\n"
         << "  (a route owes each buffer numbered in [first, next): the first is the next number its source was to be "
            "sent when the route was bound, or when a disturbance last forgave it what was under way; next is the "
            "number the source is to be sent next. A member's last number from a source is the newest that it has "
            "taken from there, and a route's member awaits the oldest number owed to it that it has not taken. The "
            "upper half of a number names its source. Sizes are read now, after the failure was found.)\n";
    return text.str();
}

std::vector<std::string> Lane::QueueNames() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> names{"requests", "responses"};
    for (const std::vector<End>* side : {&sources_, &destinations_}) {
        for (const End& end : *side) {
            if (end.broken) continue;
            for (size_t member = 0; member < end.members.size(); ++member) {
                names.push_back(NameOf(end) + (end.members.size() == 1 ? "" : "[" + std::to_string(member) + "]"));
            }
        }
    }
    return names;
}

void ProvokePasses(ControlClient& client) {
    constexpr uint32_t NO_SUCH_GROUP = 0;
    // There is no group to delete; the request is made only for the passes that it sets off, and
    // is still expected to succeed.
    EXPECT_EQ(client.DeleteGroup(NO_SUCH_GROUP), BKX_OK);
}

}  // namespace bkx::test
