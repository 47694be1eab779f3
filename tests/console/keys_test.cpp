// The key queue, wait_key, the abort test and the quiet-mode Esc rule, in virtual time.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "platform/clock.h"
#include "support/test_support.h"

namespace {

class KeysTest : public ::testing::Test {
protected:
    void SetUp() override { reset_world(); }
    void TearDown() override { console_reset(); }
};

std::vector<int> drain()
{
    std::vector<int> keys;
    while (!input.queue.empty)
        keys.push_back(wait_key());
    return keys;
}

// A renderer that only produces events: each poll runs the next scripted step.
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
    fake_poll,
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

}  // namespace
