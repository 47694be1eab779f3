/*
 * Picks the renderer: VTREL_UI=plain forces plain output, VTREL_UI=tty forces curses, otherwise
 * curses only when tty_usable agrees, else plain.
 */
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "console/renderer.h"

const Renderer* choose_renderer()
{
    const char* ui = std::getenv("VTREL_UI");
    const Renderer* tty = tty_renderer();
    if (ui && std::strcmp(ui, "plain") == 0)
        return plain_renderer();
    if (ui && std::strcmp(ui, "tty") == 0 && tty)
        return tty;
    if (tty && tty_usable())
        return tty;
    return plain_renderer();
}
