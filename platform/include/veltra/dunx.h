// The functions of the collective-communication library, for programs that link it instead of opening it.
//
// Every call is thread-safe and answers a DunxResult. Only the first two may block.
#pragma once

#include "veltra/dunx_types.h"

#pragma GCC visibility push(default)
extern "C" {

// The table has one IPv4 `host:port` a line, line n for rank n. Listens at once and finds the peers in the background.
DunxInitCommFn DunxInitComm;
// No buffer of the communicator is touched afterwards, and its requests complete with DUNX_PEER_LOST.
DunxFinalizeCommFn DunxFinalizeComm;

// The buffer is read in place until the request completes, which is when the peer has received the message.
DunxIsendFn DunxIsend;
// Matches the next message of a (rank, tag). What arrived before a peer was lost can still be matched and received.
DunxImprobeFn DunxImprobe;
DunxGetCountFn DunxGetCount;
// Consumes the message and clears its handle, also when the buffer is too small: then nothing is written, and the
// request completes with DUNX_TRUNCATED.
DunxImrecvFn DunxImrecv;
// Skips null entries. A request that succeeded is reported once and its entry cleared; one that failed is reported
// whenever it is tested. With an unknown handle among the entries nothing is reported or cleared.
DunxTestSomeFn DunxTestSome;

DunxRegisterMemoryFn DunxRegisterMemory;
DunxUnregisterMemoryFn DunxUnregisterMemory;
// The callback runs inside DunxIsend, DunxImprobe and DunxImrecv, and names the event group for their tag.
DunxSetGrpIdCallbackFn DunxSetGrpIdCallback;

}  // extern "C"
#pragma GCC visibility pop
