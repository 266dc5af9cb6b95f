// The producers and consumers of every benchmark. Whatever lies between them, they do the same work (allocate, write a
// sequence number, check it, free) and wait in the same way.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline constexpr uint32_t QUEUE_DEPTH = 1024;
inline constexpr size_t SMALL_BUFFER = 64;
inline constexpr size_t LARGE_BUFFER = 1 << 20;
inline constexpr size_t FAN_OUT_BUFFER = 4096;
inline constexpr size_t FAN_OUT = 4;
inline constexpr int LATENCY_SAMPLES = 1000;

// What an end does when it meets a full or an empty queue.
enum class Waiting { SLEEP, YIELD };

class Sender {
public:
    virtual ~Sender() = default;
    // Sends a new buffer that starts with the number.
    virtual void Send(uint64_t number) = 0;
};

class Receiver {
public:
    virtual ~Receiver() = default;
    // Frees the next buffer and answers the number it starts with.
    virtual uint64_t Receive() = 0;
};

// Ends the program unless the condition holds: no figure is better than a wrong one.
void Require(bool condition, const char* what);

void ReceiveExpected(Receiver& receiver, uint64_t number);

// Sends that many buffers from the calling thread, and returns when every receiver has had them all.
void Stream(Sender& sender, const std::vector<Receiver*>& receivers, uint64_t count);

// Both send one buffer per iteration from the calling thread, and give each receiver a thread of its own.

// Sends as fast as the receivers take. Register with UseRealTime.
void MeasureThroughput(benchmark::State& state, Sender& sender, const std::vector<Receiver*>& receivers);

// Sends each buffer once all other threads have had time to fall asleep, and reports the median of the times to the
// receiver as the time of an iteration. Register with UseManualTime and a fixed number of iterations.
void MeasureLatency(benchmark::State& state, Sender& sender, Receiver& receiver);

}  // namespace bench
