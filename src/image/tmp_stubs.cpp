// Stand-ins for the session and console services until their own modules are in this tree.
// Every definition is weak, so the real module wins as soon as it is linked.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "console/dialogs.h"
#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "platform/process.h"
#include "session/options.h"
#include "session/session.h"

#define WEAK __attribute__((weak))

WEAK SessionOptions options;
WEAK void options_reset() { options = SessionOptions{}; }

WEAK const Renderer* renderer = nullptr;

namespace {
// Status text by row, kept for console_row_trimmed, which returns it as stored.
std::string stub_rows[SCREEN_ROWS];
}

WEAK void console_reset()
{
    for (auto& r : stub_rows)
        r.clear();
}
WEAK void console_status(int row, const char* text)
{
    // Rows outside 0 to SCREEN_ROWS - 1 are dropped, and reading them gives an empty string.
    if (row >= 0 && row < SCREEN_ROWS)
        stub_rows[row] = text;
}
WEAK std::string console_row_trimmed(int row)
{
    return row >= 0 && row < SCREEN_ROWS ? stub_rows[row] : std::string();
}
WEAK void trace_printf(const char* format, ...) {}
WEAK void keys_reset() {}
WEAK void pump_events() {}
WEAK std::string caption_text() { return PRODUCT_NAME; }

WEAK BoxAnswer message_box(const char* text, const char* caption, BoxKind kind)
{
    // Without a renderer or its message_box hook, every box answers Ok.
    if (renderer && renderer->message_box)
        return renderer->message_box(text, caption, kind);
    return BoxAnswer::Ok;
}

WEAK void upload_log_printf(const char* format, ...) {}

WEAK void end_session(const char* message)
{
    // A null message writes no status rows and exits with the result_code already set.
    if (message) {
        console_status(3, message);
        console_status(4, "Press Any Key To Exit");
        // While a phone list is open, an error returns to the caller without exiting or setting
        // the result code.
        if (options.phone_list)
            return;
        // At quiet level 2 the message also replaces vtrelw.err in the working folder; a failed
        // open is ignored.
        if (options.quiet == 2) {
            if (std::FILE* f = std::fopen("vtrelw.err", "w")) {
                std::fputs(message, f);
                std::fclose(f);
            }
        }
        options.result_code = 1;
    }
    // Reached only without a message, or from an error when no phone list is open.
    if (options.phone_list) {
        std::fclose(options.phone_list);
        options.phone_list = nullptr;
    }
    process_exit(options.result_code);
}
