// Monotonic millisecond clock and sleep. Unit tests switch to a virtual clock, in which a
// sleep advances time at once and nothing really waits.
#pragma once
#include <cstdint>
#include <ctime>

uint32_t clock_ms();                 // monotonic milliseconds (wraps after ~49 days)
void sleep_ms(uint32_t ms);          // real sleep, or an instant advance in virtual time

// What a real sleep does with its time: the console installs a wait that handles keys and
// close requests as they arrive, so a pause never holds them back. It waits at most ms and
// returns true when it has waited (an event or the time), false when it had nothing to wait
// on; the sleep then waits plainly. nullptr: plain sleeps.
using SleepEventWait = bool (*)(uint32_t ms);
void clock_set_sleep_wait(SleepEventWait wait);

void clock_use_virtual(bool on);     // tests: switch the virtual clock on (starts at 0) or off
bool clock_is_virtual();
void clock_advance(uint32_t ms);     // virtual clock only: move time forward

// Wall time for the logger's clock frame and the run record; tests may pin it.
std::time_t wall_time();
void wall_time_pin(std::time_t t);   // 0 unpins
