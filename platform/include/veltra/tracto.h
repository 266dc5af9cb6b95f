// The functions of the external profiler, for programs that link it instead of opening it.
//
// Every call is thread-safe and, but for the clock, answers 0 on success.
#pragma once

#include "veltra/tracto_types.h"

#pragma GCC visibility push(default)
extern "C" {

// Once the profiler is initialised, a thread of its own hands each callback the command to start reporting.
TractoRegisterCallbackFn TractoRegisterCallback;
// `data` is a TractoCommandHandleParams whose configuration text names the output file; empty for none.
TractoInitFn TractoInit;
// Waits for running callbacks, so it is not to be called from one, and closes the file.
TractoFinalizeFn TractoFinalize;
TractoRegTypeInfoFn TractoRegTypeInfo;
// Appends the record to the file as a line of JSON.
TractoReportApiFn TractoReportApi;
// Monotonic nanoseconds.
TractoSysCycleTimeFn TractoSysCycleTime;

}  // extern "C"
#pragma GCC visibility pop
