// Refusals that last: what the library asks of the collective library meanwhile, what it costs, and what it tells.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "gateway/channel/channel_fixture.h"
#include "gateway/channel/channel_protocol.h"
#include "gateway/channel/echo_peer.h"

namespace bkx::test {
namespace {

using std::chrono::steady_clock;

constexpr auto WINDOW = std::chrono::seconds(3);
// The pace allows a few sends a second; a library that follows the completions sends tens of thousands.
constexpr double MOST_SENDS_PER_SECOND = 20;
// The designed cost is a few hundredths of a core, and a flood costs more than one.
constexpr double MOST_CORES = 0.2;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

size_t CountIn(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

enum class Setting {
    RESET_BOTH_ENDS_HERE,  // the receiver is rank 1 of this library
    RESET_PEER_ELSEWHERE,  // the receiver is a library in another process
    HEAD_POSTS_NOTHING,    // the refusal of an owed head posts nothing, and the keep-alive repeats it
};

struct PaceRow {
    const char* name;
    Setting setting;
};

void PrintTo(const PaceRow& row, std::ostream* out) {
    *out << row.name;
}

class LastingRefusal : public ChannelTest, public testing::WithParamInterface<PaceRow> {
protected:
    static constexpr uint32_t DEPTH = 4;

    LastingRefusal() {
        StartRank(WithChannels(), KeepAlive::ON);
        sending_.dst = ToRankOne(DEPTH);
    }
    ~LastingRefusal() override { std::remove(peerLog_.c_str()); }

    // Sends what goes out of `sending` to its receiver; returns where it arrives.
    const Queue& Connect(Setting setting) {
        switch (setting) {
            case Setting::RESET_BOTH_ENDS_HERE:
                EXPECT_EQ(
                    Client().AddRoutes({sending_, {Endpoint::Channel(NewHandle(1), TAG, 1, 0, DEPTH), in_}}).result,
                    BKX_OK);
                return in_;
            case Setting::RESET_PEER_ELSEWHERE:
                sending_.dst = ToRankOne(DEPTH, 0);
                peer_.emplace(rankTable_, 1, DEPTH, 1, peerLog_);
                EXPECT_EQ(Client().AddRoutes({sending_, {FromRankOne(DEPTH, 1), in_}}).result, BKX_OK);
                return in_;
            case Setting::HEAD_POSTS_NOTHING:
                rawPeer_.emplace(rankTable_);
                EXPECT_EQ(Client().AddRoute(sending_.src, sending_.dst), BKX_OK);
                EXPECT_TRUE(rawPeer_->ReceivesLink());
                return in_;
        }
        return in_;
    }

    const std::string peerLog_ = testing::TempDir() + "echo_peer_log_" + std::to_string(getpid());
    const Queue out_;
    const Queue in_;
    Route sending_{out_, out_};  // to the peer, once the handle is there
    std::optional<EchoPeer> peer_;
    std::optional<RawPeer> rawPeer_;
};

INSTANTIATE_TEST_SUITE_P(, LastingRefusal,
                         testing::Values(PaceRow{"ResetWithBothEndsHere", Setting::RESET_BOTH_ENDS_HERE},
                                         PaceRow{"ResetWithThePeerElsewhere", Setting::RESET_PEER_ELSEWHERE},
                                         PaceRow{"HeadThatPostsNothing", Setting::HEAD_POSTS_NOTHING}),
                         [](const auto& row) { return row.param.name; });

// An unbound sender owes a reset or a head, and the library refuses every send. The reset's sends do their work all
// the same, so each reaches the receiver and ends with a completion, which brings no send of its own: the owed message
// is asked for at its pace. Each side tells the refusal once, and the tag recovers once the refusals end.
TEST_P(LastingRefusal, OwedMessageKeepsItsPaceAndIsToldOnce) {
    const Setting setting = GetParam().setting;
    const Queue& arrivals = Connect(setting);
    ASSERT_TRUE(LinksComeUp());
    if (setting == Setting::HEAD_POSTS_NOTHING) {
        FailDunxCalls("DunxIsend", DUNX_TAG_FULL, DriverFault::EVERY_CALL, 1);
        ASSERT_TRUE(Send(out_, {1}));
        ASSERT_TRUE(Log().Shows("DunxIsend head fail"));
        ASSERT_EQ(Client().RemoveRoute(sending_.src, sending_.dst), BKX_OK);
        FailDunxCalls("DunxIsend", DUNX_INTERNAL_ERROR);
        ASSERT_TRUE(rawPeer_->Receives(RawPeer::DataOf(1)));
        ASSERT_TRUE(Log().Shows("DunxIsend answered [4] for entity"));
    } else {
        ASSERT_TRUE(Send(out_, {1}));
        ASSERT_TRUE(Receives(arrivals, {1}));
        FailDunxCallsAfterTheWork("DunxIsend", DUNX_PEER_LOST, DriverFault::EVERY_CALL);
        ASSERT_TRUE(Send(out_, {2}));
        ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
        ASSERT_EQ(Client().RemoveRoute(sending_.src, sending_.dst), BKX_OK);
        ASSERT_TRUE(Log().Shows("DunxIsend answered [14] for entity"));
        if (setting == Setting::RESET_BOTH_ENDS_HERE) {
            ASSERT_TRUE(Log().Shows("Drop message!"));
        } else {
            ASSERT_TRUE(Eventually([&] { return CountIn(ReadFile(peerLog_), "Drop message!") != 0; }));
        }
    }

    // Both processes count, since the peer receives each reset.
    const auto cpuSeconds = [&] { return CpuSeconds() + (peer_ ? peer_->CpuSeconds() : 0.0); };
    Log().Clear();
    const uint64_t sendsBefore = DunxCallCount("DunxIsend");
    const double cpuBefore = cpuSeconds();
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(WINDOW);
    const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    const double sendsPerSecond = static_cast<double>(DunxCallCount("DunxIsend") - sendsBefore) / seconds;
    const double cores = (cpuSeconds() - cpuBefore) / seconds;
    RecordProperty("sends_per_second", std::to_string(sendsPerSecond));
    RecordProperty("cores", std::to_string(cores));
    EXPECT_LE(sendsPerSecond, MOST_SENDS_PER_SECOND);
    EXPECT_LE(cores, MOST_CORES);
    EXPECT_EQ(Log().Text(), "") << "the refusal was told again";
    if (setting == Setting::RESET_PEER_ELSEWHERE) {
        EXPECT_EQ(CountIn(ReadFile(peerLog_), "[ERROR]"), 1U) << ReadFile(peerLog_);
    }

    FailDunxCalls("DunxIsend", DUNX_OK, 0);
    ASSERT_EQ(Client().AddRoute(sending_.src, sending_.dst), BKX_OK);
    if (setting == Setting::HEAD_POSTS_NOTHING) {
        EXPECT_TRUE(rawPeer_->Receives(RawPeer::HeadOf(1)));
        EXPECT_TRUE(rawPeer_->ReceivesLink());
        ASSERT_TRUE(Send(out_, {3}));
        EXPECT_TRUE(rawPeer_->ReceivesBuffers({3}));
    } else {
        ASSERT_TRUE(Send(out_, {3}));
        EXPECT_TRUE(Receives(arrivals, {3}));
        EXPECT_TRUE(StaysEmpty(arrivals));
    }
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

}  // namespace
}  // namespace bkx::test
