// The key queue, wait_key, the abort test and the quiet-mode Esc rule, in virtual time.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "platform/clock.h"
#include "support/test_support.h"

namespace {

class KeysTest : public ::testing::Test {
protected:
    void SetUp() override { reset_process_state(); }
    void TearDown() override { reset_process_state(); }
};

std::vector<int> drain()
{
    std::vector<int> keys;
    while (!input.queue.empty)
        keys.push_back(wait_key());
    return keys;
}

// A renderer whose only event source runs the next scripted step each time it is polled.
struct FakeEvents {
    std::vector<std::function<void()>> steps;
    size_t next = 0;
    int polls = 0;
    int prints = 0;
} fake;

bool fake_poll(int)
{
    ++fake.polls;
    if (fake.next >= fake.steps.size())
        return false;
    fake.steps[fake.next++]();
    return true;
}

const Renderer fake_renderer = {
    "fake",
    [](const char*) {},
    [] {},
    [](int) {},
    [](int) {},
    [] {},
    [](int) {},
    [](bool) {},
    [](const char*) {},
    [](const char*, const char*, BoxKind) { return BoxAnswer::Ok; },
    [](const char*, const char*, std::string*) { return false; },
    [](const char*, std::string*, bool (*)(char*, int)) { return false; },
    [] {},
    [] { ++fake.prints; },
};

void install_fake(std::vector<std::function<void()>> steps)
{
    fake = FakeEvents{};
    fake.steps = std::move(steps);
    renderer = &fake_renderer;
    remove_event_source(fake_poll);
    add_event_source({-1, fake_poll});
}

TEST_F(KeysTest, SixteenSlotsSeventeenthDroppedUntilOneIsTaken)
{
    for (int k = 1; k <= 17; ++k)
        push_key('a' + k);
    EXPECT_TRUE(input.queue.full);
    EXPECT_EQ(wait_key(), 'a' + 1);
    EXPECT_FALSE(input.queue.full);
    push_key('Z');   // accepted again, written over the wrapped slot
    std::vector<int> expected;
    for (int k = 2; k <= 16; ++k)
        expected.push_back('a' + k);
    expected.push_back('Z');
    EXPECT_EQ(drain(), expected);
    EXPECT_TRUE(input.queue.empty);
}

TEST_F(KeysTest, ExtendedKeysArriveAsZeroThenScanCode)
{
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        int key = 0x3B00 + i * 0x100;
        EXPECT_EQ(push_key(key), 0x3B + i);
        EXPECT_EQ(drain(), (std::vector<int>{0, 0x3B + i}));
    }
    // Typed characters are queued as themselves, Esc, Enter and Backspace included.
    for (int k : {27, 13, 8, int('x'), 0xE9})
        push_key(k);
    EXPECT_EQ(drain(), (std::vector<int>{27, 13, 8, 'x', 0xE9}));
}

TEST_F(KeysTest, FlushEmptiesTheQueue)
{
    for (int k = 0; k < 16; ++k)
        push_key('k');
    flush_keys();
    EXPECT_TRUE(input.queue.empty);
    EXPECT_FALSE(input.queue.full);
    push_key('n');
    EXPECT_EQ(drain(), std::vector<int>{'n'});
}

TEST_F(KeysTest, EscapeSeenStaysOnceTheAbortTestFoundIt)
{
    push_key('a');
    EXPECT_FALSE(abort_requested());
    push_key(27);
    push_key('b');
    EXPECT_TRUE(abort_requested());
    EXPECT_EQ(drain(), (std::vector<int>{'a', 27, 'b'}));   // the keys stay queued
    EXPECT_TRUE(abort_requested());
    EXPECT_TRUE(input.escape_seen);
}

TEST_F(KeysTest, EscapeTakenByWaitKeyFirstDoesNotAbort)
{
    push_key(27);
    EXPECT_EQ(wait_key(), 27);
    EXPECT_FALSE(abort_requested());
    EXPECT_FALSE(input.escape_seen);
}

TEST_F(KeysTest, QuietModeNeedsThreeEscapesEachWithin700ms)
{
    input.close_disabled = true;
    clock_advance(10000);
    EXPECT_EQ(push_key(27), 0);
    clock_advance(500);
    EXPECT_EQ(push_key(27), 0);
    EXPECT_FALSE(abort_requested());
    clock_advance(700);   // exactly at the limit still counts
    EXPECT_EQ(push_key(27), 27);
    EXPECT_TRUE(abort_requested());
    EXPECT_EQ(drain(), (std::vector<int>{0, 0, 27}));
}

TEST_F(KeysTest, QuietModeCountStartsAgainAfterAPauseOrAnotherKey)
{
    input.close_disabled = true;
    clock_advance(10000);
    push_key(27);
    clock_advance(500);
    push_key(27);
    clock_advance(800);   // too late: this is the first again
    EXPECT_EQ(push_key(27), 0);
    clock_advance(100);
    EXPECT_EQ(push_key(27), 0);
    clock_advance(100);
    push_key('x');        // any key in between resets the count
    clock_advance(100);
    EXPECT_EQ(push_key(27), 0);
    clock_advance(100);
    EXPECT_EQ(push_key(27), 0);
    clock_advance(100);
    EXPECT_EQ(push_key(27), 27);
    EXPECT_EQ(drain(), (std::vector<int>{0, 0, 0, 0, 'x', 0, 0, 27}));
}

TEST_F(KeysTest, WindowClosingMakesWaitKeyReturnEscape)
{
    push_key('a');
    request_close();
    EXPECT_EQ(wait_key(), 27);
    EXPECT_TRUE(abort_requested());
    EXPECT_FALSE(input.queue.empty);   // the queued key is left alone
}

TEST_F(KeysTest, WaitKeyWaitsForEventsAndSeesTheCloseRequest)
{
    install_fake({[] {}, [] {}, [] { push_key('7'); }});
    EXPECT_EQ(wait_key(), '7');
    EXPECT_EQ(fake.polls, 3);

    install_fake({[] {}, [] { request_close(); }, [] { push_key('8'); }});
    EXPECT_EQ(wait_key(), 27);
    EXPECT_EQ(fake.polls, 2);
    EXPECT_TRUE(input.queue.empty);
}

TEST_F(KeysTest, PumpHandlesEveryPendingEvent)
{
    install_fake({[] { push_key('1'); }, [] { push_key('2'); }, [] { push_key(27); }});
    EXPECT_TRUE(abort_requested());
    EXPECT_EQ(drain(), (std::vector<int>{'1', '2', 27}));
    install_fake({[] { push_key('3'); }});
    clock_advance(56 * 55 + 54);
    EXPECT_EQ(tick_count(), 56u);
    EXPECT_EQ(drain(), std::vector<int>{'3'});
}

TEST_F(KeysTest, CtrlPPrintsTheScreenAndIsQueued)
{
    install_fake({});
    EXPECT_EQ(push_key(0x10), 0x10);
    EXPECT_EQ(fake.prints, 1);
    EXPECT_EQ(drain(), std::vector<int>{0x10});
}

TEST_F(KeysTest, WithoutAnySourceOfKeysWaitKeyAnswersEscape)
{
    EXPECT_EQ(wait_key(), 27);
    EXPECT_FALSE(abort_requested());
}

// What a terminal sends after the Esc byte, one byte at a time; its end is a pause longer than
// the wait for the rest of a sequence.
std::string sent;
size_t sent_at = 0;
int next_sent(int) { return sent_at < sent.size() ? static_cast<unsigned char>(sent[sent_at++]) : -1; }

TEST_F(KeysTest, EscapeSequencesAreTheKeysTheyStandFor)
{
    struct Case {
        const char* after_esc;   // the bytes after the Esc byte; 'z' is typed after the sequence
        int key;
        const char* left;        // unread afterwards
    } cases[] = {
        {"", KEY_ESC, ""},                  // the Esc key alone
        {"\x1b", KEY_ESC, ""},              // Esc twice in a row: Esc
        {"az", NO_KEY, "z"},                // Alt+a
        {"[Az", NO_KEY, "z"},               // cursor up
        {"OAz", NO_KEY, "z"},               // cursor up, application mode
        {"\x1b[Az", NO_KEY, "z"},           // Alt+cursor up
        {"[200~z", NO_KEY, "z"},            // start of a bracketed paste
        {"[1;5Pz", NO_KEY, "z"},            // Ctrl+F1
        {"[<0;12;5Mz", NO_KEY, "z"},        // a mouse report
        {"OPz", KEY_F1, "z"},
        {"OSz", 0x3E00, "z"},               // F4
        {"[11~z", KEY_F1, "z"},
        {"[15~z", 0x3F00, "z"},             // F5
        {"[17~z", 0x4000, "z"},             // F6
        {"[21~z", 0x4400, "z"},             // F10
        {"[23~z", NO_KEY, "z"},             // F11: no key code of ours
        {"[[Az", KEY_F1, "z"},              // the Linux console's F1
        {"[[Ez", 0x3F00, "z"},
        {"OMz", KEY_ENTER, "z"},            // the keypad's Enter
        {"[", NO_KEY, ""},                  // cut short: dropped, never Esc
        {"[12", NO_KEY, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.after_esc)));
        sent = c.after_esc;
        sent_at = 0;
        EXPECT_EQ(read_escape_sequence(next_sent), c.key);
        EXPECT_EQ(sent.substr(sent_at), c.left);
    }
    // A flood of bytes that never ends a sequence is read only so far.
    sent = "[" + std::string(100, '1');
    sent_at = 0;
    EXPECT_EQ(read_escape_sequence(next_sent), NO_KEY);
    EXPECT_LT(sent_at, 40u);
}

// Keys pressed at given real times, read by poll when they are due: a terminal with a person
// at it.
std::vector<std::chrono::steady_clock::time_point> presses;

bool pressing_poll(int wait_ms)
{
    if (presses.empty())
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::this_thread::sleep_until(std::min(until, presses.front()));
    if (std::chrono::steady_clock::now() < presses.front())
        return false;
    presses.erase(presses.begin());
    push_key(KEY_ESC);
    return true;
}

TEST_F(KeysTest, APauseReadsKeysAsTheyArrive)
{
    renderer = &fake_renderer;
    add_event_source({-1, pressing_poll});
    clock_set_sleep_wait(wait_events);

    // In virtual time a pause still passes at once and reads nothing.
    presses = {std::chrono::steady_clock::now() + std::chrono::hours(1)};
    uint32_t before = clock_ms();
    sleep_ms(1000);
    EXPECT_EQ(clock_ms() - before, 1000u);
    EXPECT_EQ(presses.size(), 1u);

    // Quiet mode, Esc three times 0.2 s apart: the first is read before a 1 s pause (a paced
    // command), the others during it. Read after the pause, they would look 1 s apart.
    clock_use_virtual(false);
    input.close_disabled = true;
    auto now = std::chrono::steady_clock::now();
    presses = {now, now + std::chrono::milliseconds(200), now + std::chrono::milliseconds(400)};
    pump_events();
    EXPECT_FALSE(abort_requested());
    sleep_ms(1000);
    clock_use_virtual(true);
    EXPECT_TRUE(presses.empty());
    EXPECT_TRUE(abort_requested());
    EXPECT_EQ(drain(), (std::vector<int>{0, 0, 27}));
}

// Two descriptors as event sources (a port and a programmer's pipe, say): each byte that comes
// on one is a key. Pending input of every source is handled, a wait ends when either has some,
// and a removed source is no longer read.
int source_pipes[2][2];
bool read_source(int which)
{
    char c;
    if (::read(source_pipes[which][0], &c, 1) != 1)
        return false;
    push_key(c);
    return true;
}
bool first_source(int) { return read_source(0); }
bool second_source(int) { return read_source(1); }

TEST_F(KeysTest, EventSourcesAreHandledAndWaitedOnTogether)
{
    for (auto& p : source_pipes)
        ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
    ASSERT_TRUE(add_event_source({source_pipes[0][0], first_source}));
    ASSERT_TRUE(add_event_source({source_pipes[1][0], second_source}));
    ASSERT_EQ(::write(source_pipes[0][1], "12", 2), 2);
    ASSERT_EQ(::write(source_pipes[1][1], "3", 1), 1);
    pump_events();
    EXPECT_EQ(drain(), (std::vector<int>{'1', '3', '2'}));

    std::thread late([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!::write(source_pipes[1][1], "4", 1);
    });
    EXPECT_TRUE(poll_event_sources(10000));
    late.join();
    EXPECT_EQ(drain(), std::vector<int>{'4'});

    remove_event_source(first_source);
    ASSERT_EQ(::write(source_pipes[0][1], "5", 1), 1);
    EXPECT_FALSE(poll_event_sources(0));
    EXPECT_TRUE(input.queue.empty);
    for (auto& p : source_pipes) {
        ::close(p[0]);
        ::close(p[1]);
    }
}

}  // namespace
