#include "gateway/dynamic_sched_mgr.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "common/global_cfg.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "gateway/entity_manager.h"
#include "gateway/schedule_config.h"
#include "proto/dynamic_sched_message.pb.h"

namespace tvr {
namespace {

constexpr uint32_t REQUEST_SLOTS = 4;
// Stale requests that hold no slot and are kept for their late answers: enough for those of two upsets in a row.
constexpr size_t REMEMBERED_STALE = size_t{2} * REQUEST_SLOTS;
// Models that have ended with stale requests and are kept for their late answers: enough for a few that end close
// together, each with an heir to come.
constexpr size_t ENDED_MODELS_KEPT = 8;
// Models that are gone leave their buckets behind until there are this many times more of them than models.
constexpr size_t SPARE_BUCKETS = 8;
constexpr uint64_t NS_PER_US = 1000;
constexpr uint64_t SLOW_DECISION_NS = 2'000'000;

uint32_t InputIndex(const DynamicSchedMgr::RootModelInfo& info) {
    return info.responseQueue.word3;
}

bool IsStopped(const DynamicSchedMgr::RootModelInfo& info) {
    return ScheduleConfig::GetInstance().IsKeyStopped(info.rootModelId);
}

std::pair<uint32_t, uint32_t> KeyOfAnswer(const dynamic::QueueInfo& answer) {
    return {answer.queue_attrs().logic_id(), answer.logic_group_id()};
}

bool SameQueue(const bkx::DynamicQueueAttr& left, const bkx::DynamicQueueAttr& right) {
    return left.deviceId == right.deviceId && left.queueId == right.queueId;
}

template <typename Container, typename Predicate>
void EraseIf(Container& items, Predicate predicate) {
    items.erase(std::remove_if(items.begin(), items.end(), predicate), items.end());
}

template <typename Container, typename Predicate>
bool AnyOf(const Container& items, Predicate predicate) {
    return std::any_of(items.begin(), items.end(), predicate);
}

}  // namespace

DynamicSchedMgr& DynamicSchedMgr::GetInstance(uint32_t resIndex) {
    static bkx::NoDestructor<DynamicSchedMgr> mainInstance(bkx::MAIN_RES_INDEX);
    static bkx::NoDestructor<DynamicSchedMgr> extraInstance(bkx::EXTRA_RES_INDEX);
    return resIndex == bkx::EXTRA_RES_INDEX ? *extraInstance : *mainInstance;
}

void DynamicSchedMgr::Reset() {
    *this = DynamicSchedMgr(resIndex_);
}

void DynamicSchedMgr::GetModelsToServe(std::vector<uint32_t>& rootModelIds) const {
    rootModelIds.assign(modelOrder_.begin(), modelOrder_.end());
}

// ---- Registration ----

DynamicSchedMgr::RootModel* DynamicSchedMgr::FindModel(uint32_t rootModelId) {
    const auto found = rootModels_.find(rootModelId);
    return found == rootModels_.end() ? nullptr : &found->second;
}

FsmStatus DynamicSchedMgr::AddRootModelInfo(const RootModelInfo& info) {
    const auto [entry, added] = rootModels_.try_emplace(info.rootModelId);
    RootModel& model = entry->second;
    if (added) {
        modelOrder_.push_back(info.rootModelId);
    } else if (model.registered) {
        BKX_LOG_ERROR("Root model info has been added, rootModelId=%u.", info.rootModelId);
        return FsmStatus::FSM_FAILED;
    }
    if (model.responseQueueLost || !SameQueue(model.info.responseQueue, info.responseQueue)) {
        AskAgain(model, std::exchange(model.inFlight, {}));
        model.lateAnswersMayCome = false;
    }
    model.info = info;
    model.registered = true;
    EraseIf(endedModels_, [&](uint32_t id) { return id == info.rootModelId; });
    model.responseQueueLost = false;
    model.cache.clear();
    TakeOverResponseQueue(model);
    return FsmStatus::FSM_SUCCESS;
}

// The model will not read the responses to these requests, but buffers of routes that stayed bound wait for them.
// Their questions go ahead of those never sent.
void DynamicSchedMgr::AskAgain(RootModel& model, const SentRequests& unanswered) {
    Questions open;
    for (const SentRequest& request : unanswered) {
        std::copy_if(request.questions.begin(), request.questions.end(), std::back_inserter(open),
                     [](const Question& question) { return !question.stale; });
    }
    open.swap(model.deferred);
    Defer(model, open);
}

// What an earlier user of the queue is still owed arrives ahead of this model's own responses, and is dropped there.
// The earlier model's buffers keep waiting, to be asked about when it registers again.
void DynamicSchedMgr::TakeOverResponseQueue(RootModel& model) {
    std::vector<uint32_t> done;
    for (auto& [id, earlier] : rootModels_) {
        if (earlier.registered || !SameQueue(earlier.info.responseQueue, model.info.responseQueue)) continue;
        SentRequests owed = std::exchange(earlier.inFlight, {});
        AskAgain(earlier, owed);
        // Answers to a queue that was lost are gone with it, and this model cannot be owed them.
        const bool answersGone = std::exchange(earlier.responseQueueLost, true);
        for (SentRequest& request : owed) {
            for (Question& question : request.questions) question.stale = true;
            ReleaseSlot(request);
        }
        if (!answersGone && !owed.empty()) {
            std::move(owed.begin(), owed.end(), std::back_inserter(model.inFlight));
            AwaitLateAnswers(model);
        }
        done.push_back(id);
    }
    Trim(model);
    for (const uint32_t id : done) EraseIfDone(id);
}

void DynamicSchedMgr::RemoveRootModelInfo(uint32_t rootModelId) {
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr) return;
    model->registered = false;
    ReleaseSlots(*model);
    EraseIfDone(rootModelId);
}

size_t DynamicSchedMgr::EndedModelsKept() {
    return ENDED_MODELS_KEPT;
}

// Once the model holds no queue and nothing of it waits, nothing can come of it: a registration starts it anew. Until
// then, one whose buffers are gone still reads the late answers to its stale requests, and hands them to the next model
// on its response queue.
void DynamicSchedMgr::EraseIfDone(uint32_t rootModelId) {
    const auto found = rootModels_.find(rootModelId);
    if (found == rootModels_.end()) return;
    const RootModel& model = found->second;
    const bool waits = !model.deferred.empty() || !model.undecided.empty() || !model.cacheResults.empty() ||
                       !std::all_of(model.inFlight.begin(), model.inFlight.end(),
                                    [](const SentRequest& request) { return request.IsStale(); });
    if (model.registered || waits) {
        EraseIf(endedModels_, [&](uint32_t id) { return id == rootModelId; });
    } else if (!model.inFlight.empty() && !model.responseQueueLost) {
        KeepEnded(rootModelId);
    } else {
        Erase(found);
    }
}

// A daemon that registers new models for the whole of its life, each of which ends with requests unanswered, keeps
// only those of the last few.
void DynamicSchedMgr::KeepEnded(uint32_t rootModelId) {
    if (std::find(endedModels_.begin(), endedModels_.end(), rootModelId) != endedModels_.end()) return;
    endedModels_.push_back(rootModelId);
    if (endedModels_.size() <= ENDED_MODELS_KEPT) return;
    const auto oldest = rootModels_.find(endedModels_.front());
    BKX_LOG_INFO(
        "Root model[%u] forgets its %zu stale requests, as %zu models that ended later are kept: their late answers that "
        "name no trans_id steer the buffers of the next model on its response queue.",
        oldest->first, oldest->second.inFlight.size(), ENDED_MODELS_KEPT);
    Erase(oldest);
}

void DynamicSchedMgr::Erase(std::unordered_map<uint32_t, RootModel>::iterator found) {
    const uint32_t rootModelId = found->first;
    RootModel* model = &found->second;
    ReleaseSlots(*model);
    EraseIf(slotLine_, [&](const RootModel* waiting) { return waiting == model; });
    EraseIf(modelOrder_, [&](uint32_t id) { return id == rootModelId; });
    EraseIf(endedModels_, [&](uint32_t id) { return id == rootModelId; });
    rootModels_.erase(found);
    if (rootModels_.bucket_count() > SPARE_BUCKETS * (rootModels_.size() + 1)) rootModels_.rehash(0);
}

void DynamicSchedMgr::DeleteRootModelInfo(uint32_t globalId, uint32_t rootModelId) {
    DynamicSchedDurationPrint();
    const RootModel* model = FindModel(rootModelId);
    if (model != nullptr && InputIndex(model->info) == globalId) RemoveRootModelInfo(rootModelId);
}

// ---- Requests ----

FsmStatus DynamicSchedMgr::SendRequest(uint32_t rootModelId, const std::vector<RequestInfo>& records) {
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr || !model->registered) {
        BKX_LOG_ERROR("Root model info has not been added, rootModelId=%u.", rootModelId);
        return FsmStatus::FSM_FAILED;
    }
    Questions toAsk;
    std::vector<ResponseInfo> cached;
    FilterByCache(*model, records, toAsk, cached);

    // A model that cannot be heard takes no slot, which only its responses would give back.
    if (model->responseQueueLost || slotsTaken_ >= REQUEST_SLOTS) {
        Defer(*model, toAsk);
    } else if (const FsmStatus status = SendWithDeferred(*model, toAsk); status != FsmStatus::FSM_SUCCESS) {
        refusedForRoom_ = refusedForRoom_ || status == FsmStatus::FSM_DST_FULL;
        return status;
    }
    for (const Question& question : toAsk) ++model->undecided[question.key];
    model->cacheResults.insert(model->cacheResults.end(), cached.begin(), cached.end());
    return FsmStatus::FSM_SUCCESS;
}

uint64_t DynamicSchedMgr::GetRequestDueNs(uint32_t rootModelId) {
    const RootModel* model = FindModel(rootModelId);
    return model == nullptr ? 0 : model->requestSend.DueNs();
}

void DynamicSchedMgr::FilterByCache(const RootModel& model, const std::vector<RequestInfo>& records, Questions& toAsk,
                                    std::vector<ResponseInfo>& cached) {
    for (const RequestInfo& record : records) {
        for (const BufferInfo& buffer : record.buffers) {
            for (const uint32_t group : record.groups) {
                const DecisionKey key{record.logicId, group};
                if (const auto hit = model.cache.find(key); hit != model.cache.end()) {
                    cached.push_back(hit->second);
                } else {
                    toAsk.push_back({key, record.queueId, record.modelUuid, record.rootModelId, buffer});
                }
            }
        }
    }
}

void DynamicSchedMgr::Defer(RootModel& model, const Questions& questions) {
    model.deferred.insert(model.deferred.end(), questions.begin(), questions.end());
    const bool inLine = std::find(slotLine_.begin(), slotLine_.end(), &model) != slotLine_.end();
    if (!inLine && !model.deferred.empty()) slotLine_.push_back(&model);
}

FsmStatus DynamicSchedMgr::SendWithDeferred(RootModel& model, const Questions& questions) {
    Questions all = model.deferred;
    all.insert(all.end(), questions.begin(), questions.end());
    if (all.empty()) return FsmStatus::FSM_SUCCESS;

    EntityManager& entities = EntityManager::GetInstance(resIndex_);
    if (model.requestSend.Waits()) {
        entities.OweRetryAt(model.requestSend.DueNs());
        return FsmStatus::FSM_FAILED;
    }
    dynamic::SprueRequest request;
    FillRequest(all, InputIndex(model.info), request);
    const FsmStatus status = EnqueueRequest(request, model.info.requestQueue, model.requestSend);
    // A full queue raises an event when it has room again; a failed driver call raises none.
    if (status == FsmStatus::FSM_FAILED) {
        entities.OweRetryAt(model.requestSend.DueNs());
        return status;
    }
    if (model.requestSend.Succeed()) BKX_LOG_INFO("Requests to root model[%u] go out again.", model.info.rootModelId);
    if (status != FsmStatus::FSM_SUCCESS) return status;

    model.deferred.clear();
    model.inFlight.push_back({std::move(all), true, model.info.rootModelId});
    // A source refused for room would now have its questions wait for a slot, as others do, and take more buffers.
    // Its request queue's event may be far off, and the source was passed already if it comes before this one.
    if (++slotsTaken_ == REQUEST_SLOTS && std::exchange(refusedForRoom_, false)) entities.RequestPass();
    return FsmStatus::FSM_SUCCESS;
}

// A model lets its deferred questions gather until its own requests are answered, but never waits for another
// model's peer while a slot is free.
void DynamicSchedMgr::SendDeferredRequests() {
    for (auto next = slotLine_.begin(); next != slotLine_.end() && slotsTaken_ < REQUEST_SLOTS;) {
        RootModel& model = **next;
        const bool awaitsOwn = AnyOf(model.inFlight, [](const SentRequest& request) { return request.holdsSlot; });
        if (model.registered && !model.responseQueueLost && !awaitsOwn && !IsStopped(model.info)) {
            SendWithDeferred(model, {});
        }
        next = model.deferred.empty() ? slotLine_.erase(next) : std::next(next);
    }
}

void DynamicSchedMgr::ReleaseSlot(SentRequest& request) {
    if (std::exchange(request.holdsSlot, false)) --slotsTaken_;
}

void DynamicSchedMgr::ReleaseSlots(RootModel& model) {
    for (SentRequest& request : model.inFlight) ReleaseSlot(request);
}

// ---- Responses ----

FsmStatus DynamicSchedMgr::GetResponse(uint32_t rootModelId, std::vector<ResponseInfo>& responses, bool& dequeued) {
    dequeued = false;
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr) return FsmStatus::FSM_SUCCESS;

    GetResponseFromCacheResult(*model, responses);
    // A buffer whose response was unusable waits with no request in flight; a later response may still serve it.
    const bool expectsResponse = !model->responseQueueLost && (!model->inFlight.empty() || !model->undecided.empty());
    const FsmStatus status = expectsResponse ? ReceiveResponse(*model, responses, dequeued) : FsmStatus::FSM_SUCCESS;
    GetResponseFromCacheResult(*model, responses);
    SendDeferredRequests();
    EraseIfDone(rootModelId);
    return status;
}

FsmStatus DynamicSchedMgr::ReceiveResponse(RootModel& model, std::vector<ResponseInfo>& responses, bool& dequeued) {
    const bkx::DynamicQueueAttr& queue = model.info.responseQueue;
    EntityManager& entities = EntityManager::GetInstance(resIndex_);
    if (model.responseRead.Waits()) {
        entities.OweRetryAt(model.responseRead.DueNs());
        return FsmStatus::FSM_FAILED;
    }
    bkx::MbufPtr mbuf;
    const int32_t ret = bkx::DequeueMbuf(queue.deviceId, queue.queueId, mbuf);
    dequeued = ret == DRV_OK;
    if (ret == DRV_OK || ret == DRV_QUEUE_EMPTY) {
        if (model.responseRead.Succeed()) {
            BKX_LOG_INFO("Responses of root model[%u] are read again.", model.info.rootModelId);
        }
        if (ret == DRV_QUEUE_EMPTY) return FsmStatus::FSM_SUCCESS;
    } else if (ret == DRV_NO_SUCH_QUEUE) {
        BKX_LOG_ERROR("failed to dequeue, device_id = %u, queue_id = %u, ret = %d", queue.deviceId, queue.queueId, ret);
        model.responseQueueLost = true;
        GiveUpRequests(model);
        return FsmStatus::FSM_FAILED;
    } else {
        BKX_LOG_PACED(model.responseRead, ret, "failed to dequeue, device_id = %u, queue_id = %u, ret = %d",
                      queue.deviceId, queue.queueId, ret);
        entities.OweRetryAt(model.responseRead.DueNs());
        return FsmStatus::FSM_FAILED;
    }

    dynamic::SprueResponse response;
    const FsmStatus status = ParseResponse(mbuf.get(), response);
    AcceptAnswers(model, response, SettleRequest(model, response), responses);
    return status;
}

// No response can come any more. What buffers still wait for is kept, to be asked again after a new registration.
void DynamicSchedMgr::GiveUpRequests(RootModel& model) {
    ReleaseSlots(model);
    model.lateAnswersMayCome = false;
    EraseIf(model.inFlight, [](const SentRequest& request) { return request.IsStale(); });
}

// Whether the response answers the request entry by entry: each names the source and group of its question, and its
// transaction id unless it carries none.
bool DynamicSchedMgr::Repeats(const dynamic::SprueResponse& response, const Questions& questions) {
    if (static_cast<size_t>(response.queue_infos_size()) != questions.size()) return false;
    for (size_t index = 0; index < questions.size(); ++index) {
        const dynamic::QueueInfo& answer = response.queue_infos(static_cast<int>(index));
        const Question& question = questions[index];
        if (KeyOfAnswer(answer) != question.key) return false;
        if (answer.trans_id() != 0 && answer.trans_id() != question.buffer.transId) return false;
    }
    return true;
}

// After an upset the model may answer the stale requests late and in order, or have dropped them and count its
// transaction ids from 1 again. An answer that names no id, or an id that a new buffer has too, cannot tell which.
// Taken for the request of a waiting buffer, it steers that buffer, and the request's own answer settles a stale one
// later in its place: either way each waiting buffer gets one decision. But a decision goes to the oldest buffer of
// its source that waits for its group, so an answer that skips an older request of the same source and group is
// taken for a stale one's if it can be. An answer that repeats no request at all, an empty one among them, is taken
// for the answer to the oldest request, as a model that answers in order sends it.
DynamicSchedMgr::SentRequests::iterator DynamicSchedMgr::FindAnswered(SentRequests& inFlight,
                                                                      const dynamic::SprueResponse& response) {
    std::set<DecisionKey> awaited;
    auto waiting = inFlight.end();
    for (auto request = inFlight.begin(); request != inFlight.end(); ++request) {
        if (request->IsStale()) continue;
        if (Repeats(response, request->questions)) {
            const bool overtakes = AnyOf(request->questions, [&](const Question& question) {
                return !question.stale && awaited.count(question.key) != 0;
            });
            if (!overtakes) return request;
            waiting = request;
            break;
        }
        for (const Question& question : request->questions) {
            if (!question.stale) awaited.insert(question.key);
        }
    }
    // One that holds a slot first: its buffers were served from the cache, and its answer is still due.
    for (const bool holdsSlot : {true, false}) {
        const auto stale = std::find_if(inFlight.begin(), inFlight.end(), [&](const SentRequest& request) {
            return request.IsStale() && request.holdsSlot == holdsSlot && Repeats(response, request.questions);
        });
        if (stale == inFlight.end()) continue;
        // Unless the model answers late, it has dropped the older requests of the one that the answer fits too. They
        // wait on without their slots, lest they hold them for good.
        if (waiting != inFlight.end()) {
            std::for_each(inFlight.begin(), waiting, [this](SentRequest& request) {
                if (!request.IsStale()) ReleaseSlot(request);
            });
        }
        return stale;
    }
    return waiting != inFlight.end() ? waiting : inFlight.begin();
}

// Ends the request that the response answers. Returns the keys that have been withdrawn since it was sent.
std::set<DynamicSchedMgr::DecisionKey> DynamicSchedMgr::SettleRequest(RootModel& model,
                                                                      const dynamic::SprueResponse& response) {
    std::set<DecisionKey> staleKeys;
    if (model.inFlight.empty()) return staleKeys;
    if (model.lateAnswersMayCome && AnswersForgotten(model, response)) {
        for (const dynamic::QueueInfo& answer : response.queue_infos()) staleKeys.insert(KeyOfAnswer(answer));
        return staleKeys;
    }
    const auto answered = FindAnswered(model.inFlight, response);
    for (auto request = answered; request != model.inFlight.end(); ++request) {
        for (const Question& question : request->questions) {
            if (question.stale) staleKeys.insert(question.key);
        }
    }
    // Repeating no stale request, the response is the answer of a waiting one, or of none: the stale requests that the
    // model was sent before the one it settles were dropped.
    const bool ownAnswer = !AnyOf(model.inFlight, [&](const SentRequest& request) {
        return request.IsStale() && Repeats(response, request.questions);
    });
    // A model that answers in order has sent every late answer before this one.
    if (answered->askedSinceLate && !answered->IsStale() && Repeats(response, answered->questions)) {
        model.lateAnswersMayCome = false;
    }
    const auto position = static_cast<size_t>(std::distance(model.inFlight.begin(), answered));
    ReleaseSlot(*answered);
    model.inFlight.erase(answered);
    PassOver(model, position, ownAnswer);
    Trim(model);
    return staleKeys;
}

// The model answers in order, so it has answered or dropped the first `count` requests of its line: none keeps its
// slot, and the buffers that still wait are asked about again. The request they leave stays, stale, for the answer
// that may still come out of turn. Stale requests that the model `dropped` go; those of another user of the response
// queue stay, as their answers come in that user's stream.
void DynamicSchedMgr::PassOver(RootModel& model, size_t count, bool dropped) {
    const uint32_t self = model.info.rootModelId;
    SentRequests passed;
    auto request = model.inFlight.begin();
    for (size_t seen = 0; seen < count; ++seen) {
        ReleaseSlot(*request);
        if (dropped && request->IsStale() && request->sender == self) {
            request = model.inFlight.erase(request);
            continue;
        }
        if (!request->IsStale()) {
            passed.push_back(*request);
            for (Question& question : request->questions) question.stale = true;
        }
        ++request;
    }
    if (!passed.empty()) AskAgain(model, passed);
}

// Whether the response has entries, fits no request, and each entry names a transaction id that no waiting buffer of
// its source and group has in a request in flight: the late answer to a request that has been forgotten, or to one
// whose buffers are gone. A model that dropped its requests answers only those sent since, which are remembered. A
// buffer whose question waits to be sent again gets the answer to that: a late one would steer it twice.
bool DynamicSchedMgr::AnswersForgotten(const RootModel& model, const dynamic::SprueResponse& response) {
    const auto asked = [&](const dynamic::QueueInfo& answer, const Question& question) {
        return !question.stale && question.key == KeyOfAnswer(answer) && question.buffer.transId == answer.trans_id();
    };
    const auto namesWaitingBuffer = [&](const dynamic::QueueInfo& answer) {
        return answer.trans_id() == 0 || AnyOf(model.inFlight, [&](const SentRequest& request) {
                   return AnyOf(request.questions, [&](const Question& question) { return asked(answer, question); });
               });
    };
    const bool fits =
        AnyOf(model.inFlight, [&](const SentRequest& request) { return Repeats(response, request.questions); });
    return !fits && !response.queue_infos().empty() && !AnyOf(response.queue_infos(), namesWaitingBuffer);
}

// A model that drops its requests at every upset would otherwise leave four more here each time. A model that answers
// late still owes the answers of those forgotten: where they name transaction ids, they are known for late by those.
void DynamicSchedMgr::Trim(RootModel& model) {
    const auto forgettable = [](const SentRequest& request) { return request.IsStale() && !request.holdsSlot; };
    auto excess = std::count_if(model.inFlight.begin(), model.inFlight.end(), forgettable) -
                  static_cast<std::ptrdiff_t>(REMEMBERED_STALE);
    if (excess <= 0) return;
    BKX_LOG_INFO(
        "Root model[%u] forgets %td stale requests: their late answers that name no trans_id steer newer buffers.",
        model.info.rootModelId, excess);
    AwaitLateAnswers(model);
    for (auto request = model.inFlight.begin(); excess > 0 && request != model.inFlight.end();) {
        if (forgettable(*request)) {
            request = model.inFlight.erase(request);
            --excess;
        } else {
            ++request;
        }
    }
}

// The requests in flight now were sent before the late answers that may come, so an answer to one of them shows none.
void DynamicSchedMgr::AwaitLateAnswers(RootModel& model) {
    model.lateAnswersMayCome = true;
    for (SentRequest& request : model.inFlight) request.askedSinceLate = false;
}

void DynamicSchedMgr::AcceptAnswers(RootModel& model, const dynamic::SprueResponse& response,
                                    const std::set<DecisionKey>& staleKeys, std::vector<ResponseInfo>& responses) {
    for (const dynamic::QueueInfo& answer : response.queue_infos()) {
        const ResponseInfo decision{answer.queue_attrs().queue_id(), answer.queue_attrs().logic_id(),
                                    answer.root_model_id(), answer.logic_group_id(), answer.choose_logic_id()};
        const DecisionKey key = KeyOf(decision);
        if (staleKeys.count(key) != 0 || model.cache.count(key) != 0) {
            BKX_LOG_INFO("Drop late answer, logic_id=%u, logic_group_id=%u.", key.first, key.second);
        } else if (answer.need_cache()) {
            SaveCacheResult(model, decision);
        } else {
            // An answer that nobody asked for goes on too: it is reported where it fails to find a buffer.
            responses.push_back(decision);
            const auto waiting = model.undecided.find(key);
            if (waiting != model.undecided.end() && --waiting->second == 0) model.undecided.erase(waiting);
        }
    }
}

void DynamicSchedMgr::RejectDecision(uint32_t rootModelId, const ResponseInfo& response) {
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr) return;
    const DecisionKey key = KeyOf(response);
    const auto cached = model->cache.find(key);
    if (cached != model->cache.end() && cached->second.chosenIndex != response.chosenIndex) {
        model->cacheResults.push_back(cached->second);
        return;
    }
    // Left in the cache, it would shut out every better answer.
    model->cache.erase(key);
    ++model->undecided[key];
    EraseIf(endedModels_, [&](uint32_t id) { return id == rootModelId; });
}

// ---- The cache ----

// The decision serves every buffer that waits, so no later buffer can overtake one that was asked about.
void DynamicSchedMgr::SaveCacheResult(RootModel& model, const ResponseInfo& response) {
    const DecisionKey key = KeyOf(response);
    const auto waiting = model.undecided.find(key);
    if (waiting == model.undecided.end()) return;
    model.cache.emplace(key, response);
    model.cacheResults.insert(model.cacheResults.end(), waiting->second, response);
    WithdrawQuestions(model, key);
}

void DynamicSchedMgr::GetResponseFromCacheResult(RootModel& model, std::vector<ResponseInfo>& responses) {
    for (const ResponseInfo& result : model.cacheResults) {
        BKX_LOG_INFO(
            "get response from cache result, root_model_id=%u, src queue_id=%u, logic_id=%u, logic_group_id=%u, result_index=%u.",
            result.rootModelId, result.queueId, result.logicId, result.logicGroupId, result.chosenIndex);
        responses.push_back(result);
    }
    model.cacheResults.clear();
}

void DynamicSchedMgr::ClearCache() {
    for (auto& [id, model] : rootModels_) {
        model.cache.clear();
        // Nobody collects a stopped model's responses, so its slots would never come back.
        if (IsStopped(model.info)) ReleaseSlots(model);
    }
}

// ---- Buffers that wait no more ----

void DynamicSchedMgr::WithdrawQuestions(RootModel& model, const DecisionKey& key) {
    model.undecided.erase(key);
    EraseIf(model.deferred, [&](const Question& question) { return question.key == key; });
    for (SentRequest& request : model.inFlight) {
        for (Question& question : request.questions) {
            if (question.key == key) question.stale = true;
        }
    }
}

void DynamicSchedMgr::ForgetRequests(uint32_t rootModelId, uint32_t srcGlobalId, uint32_t groupGlobalId) {
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr) return;
    const DecisionKey key{srcGlobalId, groupGlobalId};
    WithdrawQuestions(*model, key);
    EraseIf(model->cacheResults, [&](const ResponseInfo& result) { return KeyOf(result) == key; });
    for (SentRequest& request : model->inFlight) {
        if (request.IsStale()) ReleaseSlot(request);
    }
    Trim(*model);
    EraseIfDone(rootModelId);
}

void DynamicSchedMgr::ForgetAllRequests(RootModel& model) {
    model.undecided.clear();
    model.deferred.clear();
    model.cacheResults.clear();
    for (SentRequest& request : model.inFlight) {
        for (Question& question : request.questions) question.stale = true;
    }
    if (!model.inFlight.empty()) AwaitLateAnswers(model);
    ReleaseSlots(model);
    Trim(model);
}

void DynamicSchedMgr::DiscardPending(uint32_t rootModelId) {
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr) return;
    ForgetAllRequests(*model);
    std::vector<ResponseInfo> discarded;
    for (bool dequeued = model->registered && !model->responseQueueLost; dequeued;) {
        ReceiveResponse(*model, discarded, dequeued);
    }
    EraseIfDone(rootModelId);
}

// ---- Latency ----

uint64_t DynamicSchedMgr::NowNs() {
    using std::chrono::system_clock;
    static const system_clock::time_point base = system_clock::now();
    return static_cast<uint64_t>(std::chrono::nanoseconds(system_clock::now() - base).count());
}

void DynamicSchedMgr::RecordDuration(uint64_t waitStartTime) {
    const uint64_t duration = NowNs() - waitStartTime;
    durations_.totalNs += duration;
    ++durations_.count;
    durations_.maxNs = std::max(durations_.maxNs, duration);
    if (duration > SLOW_DECISION_NS) ++durations_.slowCount;
}

void DynamicSchedMgr::DynamicSchedDurationPrint() {
    const DurationStats stats = std::exchange(durations_, {});
    BKX_RUN_LOG_INFO(
        "DynamicSched, sprue data: Total(us)=%lu, Cnt=%lu, Per duration(ns)=%lu, Max duration(ns)=%lu, Greater 2ms cnt=%lu",
        stats.totalNs / NS_PER_US, stats.count, stats.totalNs / std::max<uint64_t>(stats.count, 1), stats.maxNs,
        stats.slowCount);
}

}  // namespace tvr
