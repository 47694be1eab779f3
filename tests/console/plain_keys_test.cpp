// The plain renderer's keys from a script: standard input is a pipe, every byte is one key,
// line ends are Enter and DEL is Backspace, and the byte after a NUL is a scan code as it is.
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "support/test_support.h"

namespace {

// The keys queued when standard input holds these bytes and then ends.
std::vector<int> keys_of_script(const std::string& bytes)
{
    keys_reset();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    int saved_stdin = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    renderer = plain_renderer();
    renderer->open("keys");
    pump_events();
    renderer->close();
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    std::vector<int> keys;
    while (!input.queue.empty)
        keys.push_back(wait_key());
    return keys;
}

TEST(PlainKeys, ScriptBytesAreKeys)
{
    reset_process_state();
    struct Case {
        std::string bytes;
        std::vector<int> keys;
    } cases[] = {
        {"7\n", {'7', KEY_ENTER}},
        {"7\r\n5\r", {'7', KEY_ENTER, '5', KEY_ENTER}},      // CR LF is one line end
        {"\n\n", {KEY_ENTER, KEY_ENTER}},
        {std::string("9\x7f\b", 3), {'9', KEY_BACKSPACE, KEY_BACKSPACE}},
        // A button press: NUL and its scan code, which is never mapped.
        {std::string("\0\x3c\0\x0d\0\x7f\0\x1b\r", 9), {0, 0x3C, 0, 0x0D, 0, 0x7F, 0, 0x1B, KEY_ENTER}},
        // Not a terminal: an Esc is the Esc key, and what follows it are keys of their own.
        {"\x1b[A", {KEY_ESC, '[', 'A'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(keys_of_script(c.bytes), c.keys);
        EXPECT_TRUE(input.input_ended);
    }
    reset_process_state();
}

}  // namespace
