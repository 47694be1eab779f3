// The one byte channel to the device: a serial port (termios) or a TCP connection.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

constexpr int LINK_READ_TIMEOUT_MS = 10;
constexpr int RX_RING_SIZE = 1024;

// Test seam: a scripted peer in place of a device. on_write sees every byte written;
// read returns the next byte the peer has sent, or false (the link then advances the
// virtual clock by the read time-out, as a silent line would take).
struct LinkPeer {
    void (*on_write)(void* ctx, const uint8_t* data, size_t n);
    bool (*read)(void* ctx, uint8_t* out);
    void* ctx;
};

struct Link {
    int comms_handle = -1;            // serial device fd
    bool comms_handle_given = false;  // -CH<fd>: the device belongs to the parent
    int tcp_socket = -1;
    uint16_t char_delay_ms = 0;
    uint8_t rx_ring[RX_RING_SIZE] = {};
    std::atomic<uint16_t> rx_head{0};
    std::atomic<uint16_t> rx_tail{0};
    std::thread rx_thread;
    uint32_t baud = 0;
    uint16_t port = 0;
    LinkPeer* peer = nullptr;         // tests only
    bool peer_open = false;
};
extern Link link_state;

bool link_open(uint16_t port, uint32_t baud);
void link_close();
void link_hangup_close();
uint8_t link_write_byte(uint8_t byte);
const char* link_write_text(const char* text);
void link_write_bytes(const void* data, size_t length);
bool link_read_byte(uint8_t* out);
void link_purge();
void link_flush();
void link_set_dtr(bool raise);
void link_set_rts(bool raise);
bool link_is_open();

void link_attach_peer(LinkPeer* peer);   // tests: link_open then opens the peer
