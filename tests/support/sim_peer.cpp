/*
 * Connects a simulator device to a ScriptedPeer in virtual time. The device's LinePort sends into
 * the peer's readable bytes, hangs the peer up, reads time as milliseconds since construction, and
 * records baud changes and re-enumerations. Written bytes reach the device through on_byte after a
 * tick, link reads tick it through on_poll, and each accepted open calls its connected hook.
 * flash() points memory_out at a fresh temporary file, lets finish() write to it, and reads it
 * back.
 */
#include "support/sim_peer.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/clock.h"
#include "support/test_support.h"

SimPeer::SimPeer(const sim::Options& options) : opt(options)
{
    const uint32_t start_ms = clock_ms();
    sim::LinePort line;
    line.send = [this](const uint8_t* data, size_t n) { peer.send(std::vector<uint8_t>(data, data + n)); };
    line.hang_up = [this] { peer.hang_up(); };
    // start_ms is captured, so the device's time is 0 at construction, whatever the test clock
    // shows.
    line.now = [start_ms] { return static_cast<sim::ms_t>(clock_ms() - start_ms); };
    line.set_baud = [this](unsigned baud) { device_baud = baud; };
    line.re_enumerate = [this](bool returns) { re_enumerations.push_back(returns); };
    device_baud = opt.baud;
    // The device is given the member opt, not the argument, because the device keeps a reference
    // to it.
    device = sim::make_device(opt, line);
    peer.on_byte = [this](ScriptedPeer&, uint8_t b) {
        device.tick();
        device.receive(b);
    };
    peer.on_poll = [this](ScriptedPeer&) { device.tick(); };
    peer.on_open = [this](ScriptedPeer&) {
        if (device.connected)
            device.connected();
    };
}

std::vector<uint8_t> SimPeer::flash()
{
    char path[] = "/tmp/vtrel-sim-flash-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return {};
    ::close(fd);
    opt.memory_out = path;
    const bool written = device.finish();
    // memory_out is cleared again after finish. A failed temporary file or a false finish gives an
    // empty result, and the file is removed in either case.
    opt.memory_out.clear();
    std::vector<uint8_t> bytes = written ? read_bytes(path) : std::vector<uint8_t>{};
    std::remove(path);
    return bytes;
}
