/*
 * Exercises the driver's buffers through their handles: allocation, alignment, shared copies,
 * refused handles, reuse of memory, wrapped blocks and freeing during exit. The tests get a buffer
 * from Allocate, reach its data and its head through DataOf and HeadOf, and have to free each
 * handle themselves. The fixture's TearDown then expects no live buffer and exactly as many
 * misuses as the test has announced in expectedMisuse_. Depending on __SANITIZE_ADDRESS__, either
 * the poisoning of freed memory or the reuse of its addresses is tested.
 */
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>

#include "platform/driver_test.h"

namespace veltra::test {
namespace {

using Buffers = DriverTest;

TEST_F(Buffers, AreFreshAndWholeAlsoWhenRecycled) {
    // 64 and 1 << 20 come twice in a row, so that the second buffer can get the memory which the
    // first has just dirtied. 65 and 4097 lie one above a power of two, and 0 must still give a
    // data address.
    for (const uint64_t size : {0, 1, 64, 64, 65, 4096, 4097, 1 << 20, 1 << 20, (16 << 20) + 1}) {
        SCOPED_TRACE(size);
        Mbuf* mbuf = Allocate(size);
        uint64_t value = 1;
        EXPECT_EQ(halMbufGetDataLen(mbuf, &value), DRV_OK);
        EXPECT_EQ(value, 0U);
        EXPECT_EQ(halMbufGetBuffSize(mbuf, &value), DRV_OK);
        EXPECT_EQ(value, size);
        EXPECT_EQ(std::count(HeadOf(mbuf), HeadOf(mbuf) + MBUF_HEAD_SIZE, 0), MBUF_HEAD_SIZE);
        ASSERT_NE(DataOf(mbuf), nullptr);

        // Dirties all the data and the last byte of the head. If a later round gets this memory
        // back without a cleared head, its count of zero bytes falls short of MBUF_HEAD_SIZE.
        std::memset(DataOf(mbuf), 0xFF, size);
        HeadOf(mbuf)[MBUF_HEAD_SIZE - 1] = 1;
        // The limit is the size asked for, not a size that the allocation may have been rounded up
        // to: for 65, a length of 66 is refused and 65 is accepted.
        EXPECT_EQ(halMbufSetDataLen(mbuf, size + 1), DRV_INVALID_ARGUMENT);
        EXPECT_EQ(halMbufSetDataLen(mbuf, size), DRV_OK);
        EXPECT_EQ(halMbufFree(mbuf), DRV_OK);
    }
    Mbuf* mbuf = nullptr;
    // Adding even one byte for a head to this size would wrap it round to 0, so a sum that is not
    // checked would turn it into a tiny request that succeeds.
    EXPECT_EQ(halMbufAlloc(~uint64_t{0}, &mbuf), DRV_NO_MEMORY);
}

TEST_F(Buffers, HonourTheAlignment) {
    Mbuf* mbuf = nullptr;
    for (const uint32_t alignment : {1, 64, 128, 4096, 65536}) {
        for (const uint64_t size : {1, 1 << 20}) {
            ASSERT_EQ(halMbufAllocEx(size, alignment, uint64_t{1} << MBUF_FLAG_DEVICE_SHIFT, 0, &mbuf), DRV_OK);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(DataOf(mbuf)) % alignment, 0U);
            halMbufFree(mbuf);
        }
    }
    // 48 is not a power of two, unlike the alignments above.
    EXPECT_EQ(halMbufAllocEx(1, 48, 0, 0, &mbuf), DRV_INVALID_ARGUMENT);
}

TEST_F(Buffers, SharedMemoryGoesWithTheLastHandleOnAnyThread) {
    constexpr uint32_t THREADS = 4;
    constexpr uint64_t ROUNDS = 1000;
    std::vector<Mbuf*> copies[THREADS];
    for (uint64_t round = 0; round < ROUNDS; ++round) {
        Mbuf* mbuf = Allocate(sizeof(round));
        // The copies are made before the number is written. They can show it later only if they
        // share the memory instead of having duplicated it.
        for (auto& list : copies) ASSERT_EQ(halMbufCopyRef(mbuf, &list.emplace_back()), DRV_OK);
        std::memcpy(DataOf(mbuf), &round, sizeof(round));
        std::memcpy(HeadOf(mbuf), &round, sizeof(round));
        halMbufFree(mbuf);
    }
    // Handles are counted, not blocks of memory: 1000 buffers with 4 remaining copies each give
    // 4000, and the originals are gone.
    EXPECT_EQ(hostLiveBuffers(), THREADS * ROUNDS);
    RunThreads(THREADS, [&](uint32_t index) {
        for (uint64_t round = 0; round < ROUNDS; ++round) {
            // Each thread reads its own list only, so the lists need no lock. Which thread frees
            // the last handle of a round is left to chance.
            Mbuf* copy = copies[index][round];
            EXPECT_EQ(std::memcmp(DataOf(copy), &round, sizeof(round)), 0);
            EXPECT_EQ(std::memcmp(HeadOf(copy), &round, sizeof(round)), 0);
            EXPECT_EQ(halMbufFree(copy), DRV_OK);
            // The queue id is the limit itself, so the driver has to refuse it. Put then frees its
            // buffer again, and the memory is left holding the inverted number. Had the queue
            // taken the buffer, TearDown would find it live.
            Put(QUEUE_ID_LIMIT, ~round);  // overwrites memory that was recycled too early
        }
    });
}

TEST_F(Buffers, FreedHandleIsRefusedAndCountedAfterItsMemoryWasReused) {
    const uint32_t queue = CreateQueue(1);
    Mbuf* freed = Allocate(8);
    halMbufFree(freed);
    // Has the same size as the freed buffer, so that it may take over its memory. The old handle
    // must be refused even so.
    Mbuf* successor = Allocate(8);

    Mbuf* copy = nullptr;
    void* data = nullptr;
    // The list is evaluated from left to right before the loop begins, so all five calls have been
    // made by then. Each counts as one misuse, which brings expectedMisuse_ to 5.
    for (const int32_t result : {halMbufFree(freed), halMbufCopyRef(freed, &copy), halMbufGetBuffAddr(freed, &data),
                                 halMbufSetDataLen(freed, 1), halQueueEnQueue(DEV, queue, freed)}) {
        EXPECT_EQ(result, DRV_INVALID_HANDLE);
        ++expectedMisuse_;
    }
    // Shows that none of the calls with the old handle has freed the buffer that came after it.
    EXPECT_EQ(halMbufFree(successor), DRV_OK);
}

TEST_F(Buffers, NumbersThatNeverWereHandlesAreRefusedWithoutCounting) {
    // Makes sure that at least one real handle has been given out and taken back before the
    // made-up ones are tried.
    halMbufFree(Allocate(8));
    EXPECT_EQ(halMbufFree(nullptr), DRV_INVALID_HANDLE);
    // The address of the test itself is a readable pointer, but no handle. expectedMisuse_ stays 0
    // in this test, so TearDown fails if any of these numbers is counted.
    EXPECT_EQ(halMbufFree(reinterpret_cast<Mbuf*>(this)), DRV_INVALID_HANDLE);
    // The fixed seed gives the same numbers in each run, so a failure can be repeated.
    std::mt19937_64 random(1);
    for (uint64_t small = 0; small < 1000; ++small) {
        EXPECT_EQ(halMbufFree(reinterpret_cast<Mbuf*>(small)), DRV_INVALID_HANDLE);
        EXPECT_EQ(halMbufFree(reinterpret_cast<Mbuf*>(random())), DRV_INVALID_HANDLE);
    }
}

#ifdef __SANITIZE_ADDRESS__
TEST_F(Buffers, AddressSanitizerSeesTheirBoundsAndTheirEnd) {
    Mbuf* mbuf = Allocate(10);
    // Both addresses are fetched before the free, because the handle is refused afterwards. The
    // sanitizer is only asked about them; they are not read.
    const auto* data = static_cast<const char*>(DataOf(mbuf));
    const uint8_t* head = HeadOf(mbuf);
    // Bytes 0 to 9 belong to the buffer, so byte 10 is the first that must be poisoned, without
    // slack for rounding.
    EXPECT_TRUE(__asan_address_is_poisoned(data + 10));
    halMbufFree(mbuf);
    EXPECT_TRUE(__asan_address_is_poisoned(data));
    EXPECT_TRUE(__asan_address_is_poisoned(head));
}
#else
TEST_F(Buffers, MemoryFreedByAThreadThatHasEndedIsUsedAgain) {
    // Pages fresh from the system are zero, so a mark that is still there shows that the memory never went back.
    constexpr char MARK = 1;
    constexpr size_t ROUNDS = 10;
    // Many middling buffers and a few huge ones, in case the two sizes are served in different
    // ways.
    const struct {
        uint64_t size;
        size_t count;
    } cases[] = {{100000, 200}, {64 << 20, 3}};
    for (const auto& [size, count] : cases) {
        SCOPED_TRACE(size);
        std::set<void*> addresses;
        size_t marked = 0;
        for (size_t round = 0; round < ROUNDS; ++round) {
            std::vector<Mbuf*> buffers;
            for (size_t i = 0; i < count; ++i) {
                char* data = static_cast<char*>(DataOf(buffers.emplace_back(Allocate(size))));
                addresses.insert(data);
                // Reads the old last byte and leaves the mark in its place, so each buffer is
                // counted if an earlier user had marked it.
                marked += std::exchange(data[size - 1], MARK) == MARK;
            }
            // The thread has ended before the next round allocates. Memory that it kept for itself
            // would be lost to this thread, and new addresses would turn up.
            std::thread([&] { std::for_each(buffers.begin(), buffers.end(), halMbufFree); }).join();
        }
        // All ten rounds must get along with the addresses of the first.
        EXPECT_EQ(addresses.size(), count);
        // Each round but the first has to find its marks: 9 * 200 = 1800 for the first case and 9
        // * 3 = 27 for the second. There may be more, as the first round can meet memory marked
        // earlier.
        EXPECT_GE(marked, (ROUNDS - 1) * count);
    }
}
#endif

TEST_F(Buffers, WrappedBlockLivesUntilItsLastShareIsGivenBack) {
    const auto typeOf = [](Mbuf* mbuf) {
        // Starts with all bits set, so that a query which writes nothing is not taken for a type.
        uint32_t type = ~0U;
        uint32_t length = sizeof(type);
        EXPECT_EQ(halBuffGetInfo(BUFF_QUERY_MBUF_TYPE, &mbuf, sizeof(uintptr_t), &type, &length), DRV_OK);
        return type;
    };
    void* block = nullptr;
    Mbuf* mbuf = nullptr;
    Mbuf* copy = nullptr;
    ASSERT_EQ(halBuffAlloc(32, &block), DRV_OK);
    // One byte more than the 32 that the block was allocated with.
    EXPECT_EQ(halMbufBuild(block, 33, &mbuf), DRV_INVALID_ARGUMENT);
    ASSERT_EQ(halMbufBuild(block, 20, &mbuf), DRV_OK);
    // A block that is already wrapped can be neither wrapped again nor put back, since the handle
    // still refers to it.
    EXPECT_EQ(halMbufBuild(block, 20, &copy), DRV_INVALID_ARGUMENT);
    EXPECT_EQ(halBuffPut(nullptr, block), DRV_INVALID_ARGUMENT);
    ASSERT_EQ(halMbufCopyRef(mbuf, &copy), DRV_OK);
    EXPECT_EQ(typeOf(copy), MBUF_TYPE_WRAPPED);

    void* unwrapped = nullptr;
    uint64_t length = 0;
    // Gives up the share of the copy and returns the block. The length is the 20 from
    // halMbufBuild, not the 32 from halBuffAlloc.
    EXPECT_EQ(halMbufUnBuild(copy, &unwrapped, &length), DRV_OK);
    EXPECT_EQ(unwrapped, block);
    EXPECT_EQ(length, 20U);
    EXPECT_EQ(halMbufFree(mbuf), DRV_OK);
    // Both shares are gone now, yet the block must still be there to write to: it belongs to the
    // caller again until halBuffPut takes it.
    std::memset(block, 0, length);
    EXPECT_EQ(halBuffPut(nullptr, block), DRV_OK);
    EXPECT_EQ(halBuffPut(nullptr, block), DRV_INVALID_ARGUMENT);

    Mbuf* plain = Allocate(1);
    EXPECT_EQ(typeOf(plain), MBUF_TYPE_PLAIN);
    EXPECT_EQ(halMbufUnBuild(plain, &unwrapped, &length), DRV_INVALID_ARGUMENT);
    halMbufFree(plain);
}

TEST_F(Buffers, CanBeFreedWhileTheProcessExits) {
    const auto freeAtExit = [] {
        // Static, because std::atexit takes a plain function, and a lambda that captures something
        // cannot become one.
        static Mbuf* mbuf = Allocate(1);
        // The handler ends the process with its own verdict, so the 1 given to std::exit shows up
        // only if the handler did not run.
        std::atexit([] { _exit(halMbufFree(mbuf) == DRV_OK && hostLiveBuffers() == 0 ? 0 : 1); });
        std::exit(1);
    };
    // The statement runs in a child process, so neither its exit nor its buffer touches the
    // process that runs the other tests.
    EXPECT_EXIT(freeAtExit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltra::test
