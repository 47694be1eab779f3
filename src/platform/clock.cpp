/*
 * Serves milliseconds and sleeps from either the steady clock or a virtual counter. With the
 * virtual clock on, reads return the counter and sleep_ms or clock_advance move it without
 * waiting; off, sleep_ms really sleeps, giving its time to the installed event wait when one is
 * set. Wall time can be pinned apart from both.
 */
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<bool> virtual_on{false};
std::atomic<uint32_t> virtual_now{0};
std::time_t pinned_wall = 0;
SleepEventWait event_wait = nullptr;

// A plain sleep never takes longer than this between two looks for events, so a wait that
// cannot wait just now is tried again soon.
constexpr uint32_t PLAIN_SLEEP_SLICE_MS = 10;
}  // namespace

uint32_t clock_ms()
{
    if (virtual_on.load(std::memory_order_relaxed))
        return virtual_now.load(std::memory_order_relaxed);
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void sleep_ms(uint32_t ms)
{
    if (virtual_on.load(std::memory_order_relaxed)) {
        virtual_now.fetch_add(ms, std::memory_order_relaxed);
        return;
    }
    const uint32_t start = clock_ms();
    // Elapsed time is measured anew each pass, so a wait that returns early is followed by another
    // for the rest; unsigned subtraction stays right across the wrap.
    for (uint32_t elapsed = 0; elapsed < ms; elapsed = clock_ms() - start) {
        const uint32_t left = ms - elapsed;
        if (!event_wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
        else if (!event_wait(left))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, PLAIN_SLEEP_SLICE_MS)));
    }
}

void clock_set_sleep_wait(SleepEventWait wait) { event_wait = wait; }

void clock_use_virtual(bool on)
{
    virtual_now.store(0);
    virtual_on.store(on);
}

bool clock_is_virtual() { return virtual_on.load(std::memory_order_relaxed); }

void clock_advance(uint32_t ms) { virtual_now.fetch_add(ms, std::memory_order_relaxed); }

std::time_t wall_time() { return pinned_wall ? pinned_wall : std::time(nullptr); }

void wall_time_pin(std::time_t t) { pinned_wall = t; }
