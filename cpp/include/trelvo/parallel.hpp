// Thread helpers shared by the engine kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace trelvo {

// Upper bound on the threads of one parallel_for, whatever is requested.
constexpr int kMaxThreads = 1024;

// Number of worker threads to use when the caller passes n_threads <= 0:
// the TRELVO_NUM_THREADS environment variable if set (a positive integer,
// capped at kMaxThreads), else the number of CPUs the calling thread may run
// on (its affinity mask), not the machine's core count. A value that is not
// a positive integer throws std::invalid_argument.
int default_thread_count();

// A stamp of the shared objects loaded in the process: it changes whenever
// one is loaded or unloaded (glibc's load and unload counters). Where the
// counters cannot be read it is 0, and callers must take nothing as unchanged.
std::uint64_t loaded_objects_stamp();

// Resolve a requested thread count (<= 0 means default, capped at kMaxThreads)
// against the amount of work.
int resolve_threads(int requested, std::size_t work_items);

// Split [0, n) into contiguous blocks and run body(begin, end) on each,
// using up to n_threads threads. Blocks are fixed by n and the block size
// only, so results that are combined per block never depend on the thread count.
// Blocks are handed out in increasing order. If fewer threads can be started
// than requested, the work runs on those that could.
void parallel_for(std::size_t n, int n_threads, std::size_t block,
                  const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace trelvo
