/*
 * Holds the single global options record, resets it to defaults and builds the caption.
 */
#include "platform/options.h"

SessionOptions options;

void options_reset()
{
    if (options.phone_list)
        std::fclose(options.phone_list);
    options = SessionOptions{};
}

std::string caption_text()
{
    return std::string(PRODUCT_NAME) + " " + " - " + PRODUCT_VERSION;
}
