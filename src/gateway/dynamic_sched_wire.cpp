// DynamicSchedMgr: messages into and out of driver buffers.
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <climits>

#include "common/log.h"
#include "gateway/dynamic_sched_mgr.h"
#include "proto/dynamic_sched_message.pb.h"

namespace tvr {

// Adds one entry for each question, in the order given, and clears nothing first, so the caller
// has to pass an empty message. Source, group and transaction id are what a response is later
// matched by, so they must go out exactly as the question holds them.
void DynamicSchedMgr::FillRequest(const Questions& questions, uint32_t inputIndex, dynamic::SprueRequest& request) {
    request.set_input_index(static_cast<int32_t>(inputIndex));
    for (const Question& question : questions) {
        dynamic::QueueInfo& entry = *request.add_queue_infos();
        entry.mutable_queue_attrs()->set_queue_id(question.queueId);
        entry.mutable_queue_attrs()->set_logic_id(question.key.first);
        entry.set_logic_group_id(question.key.second);
        entry.set_model_uuid(question.modelUuid);
        entry.set_root_model_id(question.rootModelId);
        entry.set_trans_id(question.buffer.transId);
        entry.set_route_label(question.buffer.routeLabel);
        // The old fields are signed and 32 bits wide, so they keep only the low half of the
        // transaction id: 4294967297 goes out as 1 here and whole in trans_id. A route label of
        // 4294967295 becomes -1.
        entry.set_trans_id_old(static_cast<int32_t>(question.buffer.transId));
        entry.set_route_label_old(static_cast<int32_t>(question.buffer.routeLabel));
    }
}

// A failed driver call is noted in `pace`, which says when it is due again.
FsmStatus DynamicSchedMgr::EnqueueRequest(const dynamic::SprueRequest& request, const bkx::DynamicQueueAttr& queue,
                                          bkx::PacedCall& pace) {
    // This call also stores the sizes of the nested messages, which the serialization below relies
    // on. The request must not change in between.
    const uint64_t size = request.ByteSizeLong();
    bkx::MbufPtr mbuf;
    int32_t ret = bkx::AllocMbuf(size, mbuf);
    if (ret != DRV_OK) {
        BKX_LOG_PACED(pace, ret, "halMbufAlloc failed, drvRet=%d, dataSize=%lu.", ret, size);
        return FsmStatus::FSM_FAILED;
    }
    ret = halMbufSetDataLen(mbuf.get(), size);
    if (ret != DRV_OK) {
        BKX_LOG_PACED(pace, ret, "halMbufSetDataLen failed, drvRet=%d, dataSize=%lu.", ret, size);
        return FsmStatus::FSM_FAILED;
    }
    void* data = nullptr;
    ret = halMbufGetBuffAddr(mbuf.get(), &data);
    // A null address counts as a failure even when the driver reports success, since the message
    // is written straight to it.
    if (ret != DRV_OK || data == nullptr) {
        BKX_LOG_PACED(pace, ret, "Failed to get buff addr, ret[%d].", ret);
        return FsmStatus::FSM_FAILED;
    }
    // Writes exactly the computed size with no bounds check of its own, so the buffer must have
    // been allocated with that same size.
    request.SerializeWithCachedSizesToArray(static_cast<uint8_t*>(data));

    ret = bkx::EnqueueMbuf(queue.deviceId, queue.queueId, mbuf);
    // A full queue is neither logged nor noted in the pace, and has its own status so that the
    // caller can tell it from a failed driver call.
    if (ret == DRV_QUEUE_FULL) return FsmStatus::FSM_DST_FULL;
    if (ret != DRV_OK) {
        BKX_LOG_PACED(pace, ret, "Failed to enqueue mbuf, ret[%d].", ret);
        return FsmStatus::FSM_FAILED;
    }
    // Logged only once the driver has taken the buffer, so a logged request is one that was really
    // enqueued.
    PrintRequestLog(request);
    return FsmStatus::FSM_SUCCESS;
}

// The response may be used only on success. When a driver call fails it is left as the caller
// passed it.
FsmStatus DynamicSchedMgr::ParseResponse(Mbuf* mbuf, dynamic::SprueResponse& response) {
    void* data = nullptr;
    if (halMbufGetBuffAddr(mbuf, &data) != DRV_OK) {
        BKX_LOG_ERROR("halMbufGetBuffAddr failed");
        return FsmStatus::FSM_FAILED;
    }
    uint64_t size = 0;
    const int32_t ret = halMbufGetBuffSize(mbuf, &size);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("halMbufGetBuffSize failed, ret[%d].", ret);
        return FsmStatus::FSM_FAILED;
    }
    // The stream reads the driver's buffer in place. A size beyond INT_MAX is cut by the cast, but
    // the test below then stops before the stream is read.
    google::protobuf::io::ArrayInputStream stream(data, static_cast<int>(size));
    if (size > INT_MAX || !response.ParseFromZeroCopyStream(&stream)) {
        BKX_LOG_ERROR("Response ParseFromZeroCopyStream failed");
        // A failed parse can leave some entries filled in, and these must not pass for decisions.
        response.Clear();
        return FsmStatus::FSM_FAILED;
    }
    PrintResponseLog(response);
    return FsmStatus::FSM_SUCCESS;
}

// FillRequest sets no node id, device type or device id, so these show the message's defaults.
void DynamicSchedMgr::PrintRequestLog(const dynamic::SprueRequest& request) {
    for (int index = 0; index < request.queue_infos_size(); ++index) {
        const dynamic::QueueInfo& entry = request.queue_infos(index);
        const dynamic::QueueAttrs& source = entry.queue_attrs();
        BKX_LOG_INFO(
            "Dynamic sched send request, node_id=%d, input_index=%d, queue_id=%u, device_type=%d, device_id=%d, logic_id=%u, logic_group_id=%u, model_uuid=%u, trans_id=%lu, route_label=%u, root_model_id=%u, queue_infos_index=%d.",
            request.node_id(), request.input_index(), source.queue_id(), source.device_type(), source.device_id(),
            source.logic_id(), entry.logic_group_id(), entry.model_uuid(), entry.trans_id(), entry.route_label(),
            entry.root_model_id(), index);
    }
}

// Runs before the response is matched to a request, so late and stale answers are logged too.
void DynamicSchedMgr::PrintResponseLog(const dynamic::SprueResponse& response) {
    for (int index = 0; index < response.queue_infos_size(); ++index) {
        const dynamic::QueueInfo& entry = response.queue_infos(index);
        const dynamic::QueueAttrs& source = entry.queue_attrs();
        BKX_LOG_INFO(
            "Dynamic sched get response, queue_id=%u, device_type=%d, device_id=%d, logic_id=%u, logic_group_id=%u, model_uuid=%u, trans_id=%lu, route_label=%u, choose_logic_id=%u, root_model_id=%u, queue_infos_index=%d, need_cache=%d.",
            source.queue_id(), source.device_type(), source.device_id(), source.logic_id(), entry.logic_group_id(),
            entry.model_uuid(), entry.trans_id(), entry.route_label(), entry.choose_logic_id(), entry.root_model_id(),
            index, entry.need_cache());
    }
}

}  // namespace tvr
