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
// Stale requests that hold no slot and are kept for their late answers, on each response queue: enough for those of
// two upsets in a row.
constexpr size_t REMEMBERED_STALE = size_t{2} * REQUEST_SLOTS;
// Models that have ended and are kept to read the late answers to their stale requests: past them, those answers wait
// in their queues for the next model registered there.
constexpr size_t ENDED_MODELS_KEPT = 8;
// Models that are gone leave their buckets behind until there are this many times more of them than models.
constexpr size_t SPARE_BUCKETS = 8;
// Response queues that no model reads are looked for in the driver once the table holds this many more than last time.
constexpr size_t QUEUES_BEFORE_CHECK = 16;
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

DynamicSchedMgr::Line* DynamicSchedMgr::HeardLine(const RootModel& model) {
    const auto found = lines_.find(QueueOf(model.info));
    return found == lines_.end() || found->second.reader != model.info.rootModelId ? nullptr : &found->second;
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
    if (!added && QueueOf(model.info) != QueueOf(info)) LeaveLine(model);
    model.info = info;
    model.registered = true;
    EraseIf(endedModels_, [&](uint32_t id) { return id == info.rootModelId; });
    model.cache.clear();
    Line& line = lines_[QueueOf(info)];
    TakeOver(line, info.rootModelId);
    Trim(line, QueueOf(info));
    ForgetIdleQueues();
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

// What an earlier reader of the queue is still owed arrives ahead of this model's own responses, and is dropped there:
// its requests stay in the line, stale. The earlier model's buffers keep waiting, to be asked about when it registers
// again.
void DynamicSchedMgr::TakeOver(Line& line, uint32_t rootModelId) {
    const uint32_t earlierId = std::exchange(line.reader, rootModelId);
    RootModel* earlier = earlierId == rootModelId ? nullptr : FindModel(earlierId);
    if (earlier == nullptr) return;
    AskAgain(*earlier, Abandon(line));
    EraseIfDone(earlierId);
}

// Nobody reads the answers to the requests of the line for the model that asked them: they stay, stale, for the answers
// that may still come, and give their slots back. Answers those whose buffers still wait.
DynamicSchedMgr::SentRequests DynamicSchedMgr::Abandon(Line& line) {
    SentRequests owed;
    for (SentRequest& request : line.requests) {
        if (!request.IsStale()) owed.push_back(request);
        for (Question& question : request.questions) question.stale = true;
        ReleaseSlot(request);
    }
    return owed;
}

// The model moves to other queues: its buffers are asked about there, and its requests stay behind, stale, for the
// answers that the peer of the old queue may still send.
void DynamicSchedMgr::LeaveLine(RootModel& model) {
    Line* line = HeardLine(model);
    if (line == nullptr) return;
    AskAgain(model, Abandon(*line));
}

void DynamicSchedMgr::RemoveRootModelInfo(uint32_t rootModelId) {
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr) return;
    model->registered = false;
    if (Line* line = HeardLine(*model); line != nullptr) ReleaseSlots(*line);
    EraseIfDone(rootModelId);
}

size_t DynamicSchedMgr::EndedModelsKept() {
    return ENDED_MODELS_KEPT;
}

// Once the model is not registered and nothing of it waits, nothing can come of it: a registration starts it anew. Its
// stale requests stay in the line of its response queue, for the next model that reads it; until then, the model
// reads their late answers, if it is one of the last few that ended so.
void DynamicSchedMgr::EraseIfDone(uint32_t rootModelId) {
    const auto found = rootModels_.find(rootModelId);
    if (found == rootModels_.end()) return;
    const RootModel& model = found->second;
    const Line* line = HeardLine(model);
    const bool waits = !model.deferred.empty() || !model.undecided.empty() || !model.cacheResults.empty() ||
                       (line != nullptr && !std::all_of(line->requests.begin(), line->requests.end(),
                                                        [](const SentRequest& request) { return request.IsStale(); }));
    if (model.registered || waits) {
        EraseIf(endedModels_, [&](uint32_t id) { return id == rootModelId; });
    } else if (line != nullptr && !line->requests.empty()) {
        KeepEnded(rootModelId);
    } else {
        if (line != nullptr && !line->namesIds) lines_.erase(QueueOf(model.info));
        Erase(found);
    }
}

// A daemon that registers new models for the whole of its life, each of which ends with requests unanswered, has only
// the last few read.
void DynamicSchedMgr::KeepEnded(uint32_t rootModelId) {
    if (std::find(endedModels_.begin(), endedModels_.end(), rootModelId) != endedModels_.end()) return;
    endedModels_.push_back(rootModelId);
    if (endedModels_.size() <= ENDED_MODELS_KEPT) return;
    const auto oldest = rootModels_.find(endedModels_.front());
    BKX_LOG_INFO(
        "Root model[%u] is forgotten, as %zu models that ended later are kept: the late answers to its stale requests "
        "wait in its response queue for the next model registered on it.",
        oldest->first, ENDED_MODELS_KEPT);
    Erase(oldest);
}

void DynamicSchedMgr::Erase(std::unordered_map<uint32_t, RootModel>::iterator found) {
    const uint32_t rootModelId = found->first;
    RootModel* model = &found->second;
    EraseIf(slotLine_, [&](const RootModel* waiting) { return waiting == model; });
    EraseIf(modelOrder_, [&](uint32_t id) { return id == rootModelId; });
    EraseIf(endedModels_, [&](uint32_t id) { return id == rootModelId; });
    rootModels_.erase(found);
    ScheduleConfig::GetInstance().RemoveDynamicSchedKey(rootModelId);
    if (rootModels_.bucket_count() > SPARE_BUCKETS * (rootModels_.size() + 1)) rootModels_.rehash(0);
}

// A queue that no model reads keeps what its peer has shown for as long as the queue lives: a daemon that destroys its
// queues and makes new ones leaves the lines of those destroyed behind only until the table has doubled.
void DynamicSchedMgr::ForgetIdleQueues() {
    if (lines_.size() <= queuesToCheck_) return;
    for (auto line = lines_.begin(); line != lines_.end();) {
        ::QueueInfo status{};
        const bool gone = FindModel(line->second.reader) == nullptr &&
                          halQueueQueryInfo(line->first.first, line->first.second, &status) == DRV_NO_SUCH_QUEUE;
        line = gone ? lines_.erase(line) : std::next(line);
    }
    queuesToCheck_ = 2 * lines_.size() + QUEUES_BEFORE_CHECK;
}

void DynamicSchedMgr::DeleteRootModelInfo(uint32_t globalId, uint32_t rootModelId) {
    DynamicSchedDurationPrint();
    const RootModel* model = FindModel(rootModelId);
    if (model != nullptr && InputIndex(model->info) == globalId) RemoveRootModelInfo(rootModelId);
}

// ---- Requests ----

FsmStatus DynamicSchedMgr::SendRequest(uint32_t rootModelId, const std::vector<RequestInfo>& records,
                                       bool refusalTold) {
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr || !model->registered) {
        refusalTold ? BKX_LOG_DEBUG("Root model info has not been added, rootModelId=%u.", rootModelId)
                    : BKX_LOG_ERROR("Root model info has not been added, rootModelId=%u.", rootModelId);
        return FsmStatus::FSM_FAILED;
    }
    Questions toAsk;
    std::vector<ResponseInfo> cached;
    FilterByCache(*model, records, toAsk, cached);

    // A model that cannot be heard takes no slot, which only its responses would give back.
    Line* line = HeardLine(*model);
    if (line == nullptr || slotsTaken_ >= REQUEST_SLOTS) {
        Defer(*model, toAsk);
    } else if (const FsmStatus status = SendWithDeferred(*model, *line, toAsk); status != FsmStatus::FSM_SUCCESS) {
        refusedForRoom_ = refusedForRoom_ || status == FsmStatus::FSM_DST_FULL;
        return status;
    }
    for (const Question& question : toAsk) ++model->undecided[question.key];
    model->cacheResults.insert(model->cacheResults.end(), cached.begin(), cached.end());
    return FsmStatus::FSM_SUCCESS;
}

// Only a model that is registered and heard is asked, so only then can the driver's recovery change the answer.
uint64_t DynamicSchedMgr::GetRequestDueNs(uint32_t rootModelId) {
    const RootModel* model = FindModel(rootModelId);
    return model == nullptr || !model->registered || HeardLine(*model) == nullptr ? 0 : model->requestSend.DueNs();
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

// A refusal of the driver owes no retry here: the source that asked waits for the request's back-off, and the deferred
// questions are sent by the pass that it brings.
FsmStatus DynamicSchedMgr::SendWithDeferred(RootModel& model, Line& line, const Questions& questions) {
    Questions all = model.deferred;
    all.insert(all.end(), questions.begin(), questions.end());
    if (all.empty()) return FsmStatus::FSM_SUCCESS;
    if (model.requestSend.Waits()) return FsmStatus::FSM_FAILED;

    dynamic::SprueRequest request;
    FillRequest(all, InputIndex(model.info), request);
    const FsmStatus status = EnqueueRequest(request, model.info.requestQueue, model.requestSend);
    if (status == FsmStatus::FSM_FAILED) return status;
    if (model.requestSend.Succeed()) BKX_LOG_INFO("Requests to root model[%u] go out again.", model.info.rootModelId);
    if (status != FsmStatus::FSM_SUCCESS) return status;

    model.deferred.clear();
    line.requests.push_back({std::move(all), true, model.info.rootModelId});
    // A source refused for room would now have its questions wait for a slot, as others do, and take more buffers.
    // Its request queue's event may be far off, and the source was passed already if it comes before this one.
    if (++slotsTaken_ == REQUEST_SLOTS && std::exchange(refusedForRoom_, false))
        EntityManager::GetInstance(resIndex_).RequestPass();
    return FsmStatus::FSM_SUCCESS;
}

// A model lets its deferred questions gather until its own requests are answered, but never waits for another
// model's peer while a slot is free.
void DynamicSchedMgr::SendDeferredRequests() {
    for (auto next = slotLine_.begin(); next != slotLine_.end() && slotsTaken_ < REQUEST_SLOTS;) {
        RootModel& model = **next;
        Line* line = HeardLine(model);
        const bool awaitsOwn =
            line != nullptr && AnyOf(line->requests, [](const SentRequest& request) { return request.holdsSlot; });
        // A full queue raises an event when it has room again; a failed driver call raises none.
        if (model.registered && line != nullptr && !awaitsOwn && !IsStopped(model.info) &&
            SendWithDeferred(model, *line, {}) == FsmStatus::FSM_FAILED) {
            EntityManager::GetInstance(resIndex_).OweRetryAt(model.requestSend.DueNs());
        }
        next = model.deferred.empty() ? slotLine_.erase(next) : std::next(next);
    }
}

void DynamicSchedMgr::ReleaseSlot(SentRequest& request) {
    if (std::exchange(request.holdsSlot, false)) --slotsTaken_;
}

void DynamicSchedMgr::ReleaseSlots(Line& line) {
    for (SentRequest& request : line.requests) ReleaseSlot(request);
}

// ---- Responses ----

FsmStatus DynamicSchedMgr::GetResponse(uint32_t rootModelId, std::vector<ResponseInfo>& responses, bool& dequeued) {
    dequeued = false;
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr) return FsmStatus::FSM_SUCCESS;

    const size_t before = responses.size();
    GetResponseFromCacheResult(*model, responses);
    // A buffer whose response was unusable waits with no request in flight; a later response may still serve it.
    Line* line = HeardLine(*model);
    const bool expectsResponse = line != nullptr && (!line->requests.empty() || !model->undecided.empty());
    const FsmStatus status =
        expectsResponse ? ReceiveResponse(*model, *line, responses, dequeued) : FsmStatus::FSM_SUCCESS;
    GetResponseFromCacheResult(*model, responses);
    SendDeferredRequests();
    // A decision handed out may still be refused, and its buffer wait again: the next call looks once more.
    if (responses.size() == before) EraseIfDone(rootModelId);
    return status;
}

FsmStatus DynamicSchedMgr::ReceiveResponse(RootModel& model, Line& line, std::vector<ResponseInfo>& responses,
                                           bool& dequeued) {
    const bkx::DynamicQueueAttr& queue = model.info.responseQueue;
    dequeued = false;
    if (model.responseRead.Waits()) {
        EntityManager::GetInstance(resIndex_).OweRetryAt(model.responseRead.DueNs());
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
        LoseLine(model);
        // Its sources refused for room have been passed, and would now have their questions wait and move on: the
        // full request queue of a model that cannot be heard may never raise its event.
        EntityManager::GetInstance(resIndex_).RequestPass();
        return FsmStatus::FSM_FAILED;
    } else {
        BKX_LOG_PACED(model.responseRead, ret, "failed to dequeue, device_id = %u, queue_id = %u, ret = %d",
                      queue.deviceId, queue.queueId, ret);
        EntityManager::GetInstance(resIndex_).OweRetryAt(model.responseRead.DueNs());
        return FsmStatus::FSM_FAILED;
    }

    dynamic::SprueResponse response;
    const FsmStatus status = ParseResponse(mbuf.get(), response);
    AcceptAnswers(model, line, response, SettleRequest(line, QueueOf(model.info), response), responses);
    return status;
}

// The response queue is destroyed: no response can come any more, and what its peer has shown goes with it. The
// buffers that still wait are asked about again after a new registration.
void DynamicSchedMgr::LoseLine(RootModel& model) {
    const auto found = lines_.find(QueueOf(model.info));
    ReleaseSlots(found->second);
    AskAgain(model, found->second.requests);
    lines_.erase(found);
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
// taken for a stale one's if it can be. The caller has made sure that the answer repeats a request, or is empty.
DynamicSchedMgr::SentRequests::iterator DynamicSchedMgr::FindAnswered(SentRequests& requests,
                                                                      const dynamic::SprueResponse& response) {
    std::set<DecisionKey> awaited;
    auto waiting = requests.end();
    for (auto request = requests.begin(); request != requests.end(); ++request) {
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
        const auto stale = std::find_if(requests.begin(), requests.end(), [&](const SentRequest& request) {
            return request.IsStale() && request.holdsSlot == holdsSlot && Repeats(response, request.questions);
        });
        if (stale == requests.end()) continue;
        // Unless the model answers late, it has dropped the older requests of the one that the answer fits too. They
        // wait on without their slots, lest they hold them for good.
        if (waiting != requests.end()) {
            std::for_each(requests.begin(), waiting, [this](SentRequest& request) {
                if (!request.IsStale()) ReleaseSlot(request);
            });
        }
        return stale;
    }
    return waiting != requests.end() ? waiting : requests.begin();
}

// Ends the request that the response answers. Returns the keys whose decisions it carries for nobody.
std::set<DynamicSchedMgr::DecisionKey> DynamicSchedMgr::SettleRequest(Line& line, const QueueKey& queue,
                                                                      const dynamic::SprueResponse& response) {
    std::set<DecisionKey> staleKeys;
    SentRequests& requests = line.requests;
    if (requests.empty()) return staleKeys;
    const bool fits = AnyOf(requests, [&](const SentRequest& request) { return Repeats(response, request.questions); });
    const bool namesId =
        AnyOf(response.queue_infos(), [](const dynamic::QueueInfo& one) { return one.trans_id() != 0; });
    // Only an answer that names an id can be known for late; one that names none is taken in order, on any queue.
    const bool late = !fits && line.namesIds && namesId;
    auto answered = late ? requests.end() : FindAnswered(requests, response);
    if (late) {
        // The answer to a request forgotten, or to one whose buffers are gone and whose id a new one repeats.
        for (const dynamic::QueueInfo& answer : response.queue_infos()) staleKeys.insert(KeyOfAnswer(answer));
    } else {
        for (auto request = answered; request != requests.end(); ++request) {
            for (const Question& question : request->questions) {
                if (question.stale) staleKeys.insert(question.key);
            }
        }
        if (namesId && Repeats(response, answered->questions)) line.namesIds = true;
    }
    // The peer answers every request once. A response that fits no request may be the answer to the oldest that holds a
    // slot, whichever it settles: that slot comes back, and the request still takes its own answer if that comes. So a
    // peer whose answers show nothing holds no slot that it has been answered for.
    const bool mayAnswerAnother = late || (!fits && !answered->holdsSlot);
    const auto freeOldestSlot = [&] {
        const auto holder = std::find_if(requests.begin(), requests.end(),
                                         [](const SentRequest& request) { return request.holdsSlot; });
        if (holder != requests.end()) ReleaseSlot(*holder);
    };
    if (late) {
        freeOldestSlot();
        return staleKeys;
    }

    // Repeating no stale request, the response is the answer of a waiting one, or of none: the stale requests that the
    // model was sent before the one it settles were dropped.
    const bool ownAnswer = !AnyOf(requests, [&](const SentRequest& request) {
        return request.IsStale() && Repeats(response, request.questions);
    });
    const auto position = static_cast<size_t>(std::distance(requests.begin(), answered));
    ReleaseSlot(*answered);
    requests.erase(answered);
    PassOver(line, position, ownAnswer);
    if (mayAnswerAnother) freeOldestSlot();
    Trim(line, queue);
    return staleKeys;
}

// The model answers in order, so it has answered or dropped the first `count` requests of the line: none keeps its
// slot, and the buffers that still wait are asked about again. The request they leave stays, stale, for the answer
// that may still come out of turn. Stale requests that the reader `dropped` go; those of an earlier reader of the queue
// stay, as their answers come in that reader's stream.
void DynamicSchedMgr::PassOver(Line& line, size_t count, bool dropped) {
    SentRequests passed;
    auto request = line.requests.begin();
    for (size_t seen = 0; seen < count; ++seen) {
        ReleaseSlot(*request);
        if (dropped && request->IsStale() && request->sender == line.reader) {
            request = line.requests.erase(request);
            continue;
        }
        if (!request->IsStale()) {
            passed.push_back(*request);
            for (Question& question : request->questions) question.stale = true;
        }
        ++request;
    }
    RootModel* reader = FindModel(line.reader);
    if (!passed.empty() && reader != nullptr) AskAgain(*reader, passed);
}

// A model that drops its requests at every upset would otherwise leave four more here each time. A peer that answers
// late answers the oldest first, so the newest are forgotten: on a queue whose answers have named an id, the first late
// answer that names one shows that the later ones, which fit no request, are late too.
void DynamicSchedMgr::Trim(Line& line, const QueueKey& queue) {
    const auto forgettable = [](const SentRequest& request) { return request.IsStale() && !request.holdsSlot; };
    auto excess = std::count_if(line.requests.begin(), line.requests.end(), forgettable) -
                  static_cast<std::ptrdiff_t>(REMEMBERED_STALE);
    if (excess <= 0) return;
    BKX_LOG_INFO(
        "Response queue[%u] of device[%u] forgets %td stale requests: until its answers name a trans_id of a request "
        "asked on it, their late answers steer newer buffers.",
        queue.second, queue.first, excess);
    for (auto request = line.requests.end(); excess > 0 && request != line.requests.begin();) {
        --request;
        if (forgettable(*request)) {
            request = line.requests.erase(request);
            --excess;
        }
    }
}

void DynamicSchedMgr::AcceptAnswers(RootModel& model, Line& line, const dynamic::SprueResponse& response,
                                    const std::set<DecisionKey>& staleKeys, std::vector<ResponseInfo>& responses) {
    for (const dynamic::QueueInfo& answer : response.queue_infos()) {
        const ResponseInfo decision{answer.queue_attrs().queue_id(), answer.queue_attrs().logic_id(),
                                    answer.root_model_id(), answer.logic_group_id(), answer.choose_logic_id()};
        const DecisionKey key = KeyOf(decision);
        if (staleKeys.count(key) != 0 || model.cache.count(key) != 0) {
            BKX_LOG_INFO("Drop late answer, logic_id=%u, logic_group_id=%u.", key.first, key.second);
        } else if (answer.need_cache()) {
            SaveCacheResult(model, &line, decision);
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
    // Left in the cache, it would shut out every better answer. The next call for the model's responses sees that it
    // waits again.
    model->cache.erase(key);
    ++model->undecided[key];
}

// ---- The cache ----

// The decision serves every buffer that waits, so no later buffer can overtake one that was asked about.
void DynamicSchedMgr::SaveCacheResult(RootModel& model, Line* line, const ResponseInfo& response) {
    const DecisionKey key = KeyOf(response);
    const auto waiting = model.undecided.find(key);
    if (waiting == model.undecided.end()) return;
    model.cache.emplace(key, response);
    model.cacheResults.insert(model.cacheResults.end(), waiting->second, response);
    WithdrawQuestions(model, line, key);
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
        Line* line = HeardLine(model);
        if (line != nullptr && IsStopped(model.info)) ReleaseSlots(*line);
    }
}

// ---- Buffers that wait no more ----

void DynamicSchedMgr::WithdrawQuestions(RootModel& model, Line* line, const DecisionKey& key) {
    model.undecided.erase(key);
    EraseIf(model.deferred, [&](const Question& question) { return question.key == key; });
    if (line == nullptr) return;
    for (SentRequest& request : line->requests) {
        for (Question& question : request.questions) {
            if (question.key == key) question.stale = true;
        }
    }
}

void DynamicSchedMgr::ForgetRequests(uint32_t rootModelId, uint32_t srcGlobalId, uint32_t groupGlobalId) {
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr) return;
    const DecisionKey key{srcGlobalId, groupGlobalId};
    Line* line = HeardLine(*model);
    WithdrawQuestions(*model, line, key);
    EraseIf(model->cacheResults, [&](const ResponseInfo& result) { return KeyOf(result) == key; });
    if (line != nullptr) {
        for (SentRequest& request : line->requests) {
            if (request.IsStale()) ReleaseSlot(request);
        }
        Trim(*line, QueueOf(model->info));
    }
    EraseIfDone(rootModelId);
}

void DynamicSchedMgr::ForgetAllRequests(RootModel& model) {
    model.undecided.clear();
    model.deferred.clear();
    model.cacheResults.clear();
    Line* line = HeardLine(model);
    if (line == nullptr) return;
    for (SentRequest& request : line->requests) {
        for (Question& question : request.questions) question.stale = true;
    }
    ReleaseSlots(*line);
    Trim(*line, QueueOf(model.info));
}

void DynamicSchedMgr::DiscardPending(uint32_t rootModelId) {
    RootModel* model = FindModel(rootModelId);
    if (model == nullptr) return;
    ForgetAllRequests(*model);
    std::vector<ResponseInfo> discarded;
    for (bool dequeued = model->registered; dequeued;) {
        Line* line = HeardLine(*model);
        if (line == nullptr) break;
        ReceiveResponse(*model, *line, discarded, dequeued);
    }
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
