#pragma once

#include <array>
#include <vector>

#include "fuzz/stage.h"

namespace bkx::fuzz {

// Makes control requests that are mostly well-formed and mostly name what earlier ones have set up. Any field may be
// wild.
class RequestMaker {
public:
    // `mortalQueue` is on the main device, and may be destroyed under its routes.
    RequestMaker(Choices& choices, ClientKind kind, uint32_t mortalQueue)
        : choices_(choices), kind_(kind), mortalQueue_(mortalQueue) {}

    // A request for the pipe queue.
    Request Next();
    // A request that is all in its event.
    Request NextEvent();
    // Notes the group or the handle that a request was given.
    void Learn(const Request& request, const client::Exchanged& outcome);

    Request CreateHandle(uint32_t rank);
    Request AddGroup();
    Request InitDynamicSched();
    uint32_t DeviceId();
    uint32_t QueueId(bool isSrc);

private:
    Request BindRoutes();
    Request UnbindRoutes();
    Request SetValue();
    Request StopOrRestart();
    Request QueryConfig();
    Request ChangeHandle();
    Request ChangeRelations();
    Request QueryRelations();

    Request RouteCommand(ConfigCmd cmd, const std::vector<RouteRecord>& routes);
    Request Command(ConfigMsgHead head, const Bytes& body, size_t resultCount = 1);
    Request Relation(SubEvent hostForm, SubEvent deviceForm, uint32_t routeCount, const Bytes& body);

    uint32_t FewItems();
    uint32_t ModelId();
    uint32_t GroupId(bool isSrc);
    CommChannelAttr Channel(bool isSrc);
    EndpointRecord NewEndpoint(bool isSrc, bool mayBeGroup = true);
    RouteRecord NewRoute();
    RouteRecord KnownRoute();
    BindQueueRecord QueueRoute();
    BindQueryRecord RouteQuery();
    DynamicQueueAttr DynamicQueue(uint32_t usualId, uint32_t deviceId);

    Choices& choices_;
    const ClientKind kind_;
    const uint32_t mortalQueue_;
    const uint32_t secondDeviceOdds_ = choices_.OneOf({64, 16, 3});

    std::vector<RouteRecord> routes_;              // asked for, whatever became of them
    std::array<std::vector<uint32_t>, 2> groups_;  // meant as destinations, and as sources
    bool lastGroupIsSrc_ = false;
    std::array<uint64_t, Stage::RANK_COUNT> handles_{};
};

}  // namespace bkx::fuzz
