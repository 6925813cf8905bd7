// Looking for an event briefly before sleeping, bounded process-wide.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/short_spin.h"

namespace {

using namespace std::chrono_literals;

TEST(ShortSpin, LooksUntilReadyOrTheWindowEnds) {
    int calls = 0;
    EXPECT_TRUE(spinUntilReady(1s, [&] { return ++calls == 3; }));
    EXPECT_EQ(calls, 3);

    calls = 0;
    EXPECT_FALSE(spinUntilReady(200us, [&] { return ++calls < 0; }));
    EXPECT_GE(calls, 1) << "it looks at least once";

    calls = 0;
    EXPECT_FALSE(spinUntilReady(0us, [&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 0) << "an empty window does not look";
}

// With a quarter of the CPUs spinning, one more caller does not spin at all
// (it sleeps the ordinary way); once they stop, it may again.
TEST(ShortSpin, AtMostAQuarterOfTheCpusSpinAtOnce) {
    const int limit = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < limit; ++i) {
        spinners.emplace_back([&] {
            bool first = true;
            EXPECT_TRUE(spinUntilReady(60s, [&] {
                if (first) ++entered;
                first = false;
                return release.load();
            }));
        });
    }
    while (entered.load() < limit) std::this_thread::yield();
    int calls = 0;
    EXPECT_FALSE(spinUntilReady(1s, [&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
    release = true;
    for (auto& spinner : spinners) spinner.join();
    EXPECT_TRUE(spinUntilReady(1s, [&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 1);
}

}  // namespace
