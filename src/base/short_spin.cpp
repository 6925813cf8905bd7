#include "base/short_spin.h"

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

std::atomic<int> gSpinning{0};

int maxSpinning() {
    static const int limit = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
    return limit;
}

// Tells the CPU this is a wait loop: the sibling hyper-thread gets the core
// meanwhile, and leaving the loop does not flush the pipeline.
inline void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

}  // namespace

bool spinUntilReady(std::chrono::microseconds window, const std::function<bool()>& ready) {
    if (window.count() <= 0) return false;
    if (gSpinning.fetch_add(1, std::memory_order_relaxed) >= maxSpinning()) {
        gSpinning.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + window;
    bool done = ready();
    while (!done && std::chrono::steady_clock::now() < until) {
        relaxCpu();
        done = ready();
    }
    gSpinning.fetch_sub(1, std::memory_order_relaxed);
    return done;
}
