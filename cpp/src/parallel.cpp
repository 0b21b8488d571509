#include "trelvo/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <link.h>
#include <sched.h>
#endif

namespace trelvo {

namespace {

// CPUs the calling thread may run on (its affinity mask); the hardware count
// where the mask cannot be read.
int available_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    } else if (errno == EINVAL) {
        // the kernel's mask is wider than cpu_set_t: ask with a larger one
        for (int n_cpus = 2 * CPU_SETSIZE; n_cpus <= (1 << 16); n_cpus *= 2) {
            cpu_set_t* wide = CPU_ALLOC(n_cpus);
            if (wide == nullptr) break;
            const std::size_t size = CPU_ALLOC_SIZE(n_cpus);
            CPU_ZERO_S(size, wide);
            const bool ok = sched_getaffinity(0, size, wide) == 0;
            const int n = ok ? CPU_COUNT_S(size, wide) : 0;
            CPU_FREE(wide);
            if (n > 0) return n;
            if (ok || errno != EINVAL) break;
        }
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(hw);
}

}  // namespace

std::uint64_t loaded_objects_stamp() {
#if defined(__linux__) && defined(__GLIBC__)
    struct Counters {
        unsigned long long adds = 0, subs = 0;
        bool read = false;
    } counters;
    // Every entry carries the same process-wide counters: read the first and stop.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t size, void* data) -> int {
            auto* out = static_cast<Counters*>(data);
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
                out->adds = info->dlpi_adds;
                out->subs = info->dlpi_subs;
                out->read = true;
            }
            return 1;
        },
        &counters);
    // Both counters only grow, so their sum moves on every load and unload;
    // the + 1 keeps a read stamp apart from "unknown".
    if (counters.read) return counters.adds + counters.subs + 1;
#endif
    return 0;
}

int default_thread_count() {
    const char* env = std::getenv("TRELVO_NUM_THREADS");
    if (env == nullptr) return std::min(available_cpus(), kMaxThreads);
    // Surrounding blanks are allowed; an empty value means "not set".
    const char* begin = env;
    while (*begin == ' ' || *begin == '\t') ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n')) --end;
    if (begin == end) return std::min(available_cpus(), kMaxThreads);
    long value = 0;
    for (const char* c = begin; c != end; ++c) {
        if (*c < '0' || *c > '9') {
            value = -1;
            break;
        }
        value = std::min<long>(value * 10 + (*c - '0'), 1L << 30);
    }
    if (value <= 0) {
        throw std::invalid_argument(std::string("TRELVO_NUM_THREADS must be a positive integer "
                                                "(the number of threads), got '") + env + "'.");
    }
    return static_cast<int>(std::min<long>(value, kMaxThreads));
}

int resolve_threads(int requested, std::size_t work_items) {
    int t = requested > 0 ? std::min(requested, kMaxThreads) : default_thread_count();
    if (work_items < static_cast<std::size_t>(t)) t = static_cast<int>(std::max<std::size_t>(work_items, 1));
    return t;
}

void parallel_for(std::size_t n, int n_threads, std::size_t block,
                  const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    if (block == 0) block = 1;
    const std::size_t n_blocks = (n + block - 1) / block;
    const int t = resolve_threads(n_threads, n_blocks);
    if (t <= 1) {
        for (std::size_t b = 0; b < n_blocks; ++b) body(b * block, std::min(n, (b + 1) * block));
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto worker = [&]() {
        for (;;) {
            std::size_t b = next.fetch_add(1);
            if (b >= n_blocks) return;
            try {
                body(b * block, std::min(n, (b + 1) * block));
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                next.store(n_blocks);
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(t - 1));
    for (int i = 1; i < t; ++i) {
        // If the system refuses more threads, go on with those already running.
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            break;
        }
    }
    worker();
    for (auto& th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace trelvo
