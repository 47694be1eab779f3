// The one byte channel to the device: a serial port (termios) or a TCP connection.
//
// Port 0 is TCP to the address in "TCP.INI"; port n (1 and up) is the serial device or TCP
// endpoint that the port table gives for n (link/ports.h). Reads take one byte and wait at
// most LINK_READ_TIMEOUT_MS for it, on a serial port and on TCP alike; writes return when
// the device has taken every byte, or after the link's write-stall budget without progress, so
// a stuck device never hangs the process; after such a stall the link counts as closed by its
// peer. Only the main thread calls these operations; the one other thread is the TCP receive
// thread, which shares rx_ring and the two indices without a lock.
//
// Each kind of channel (serial device, TCP connection, the tests' scripted peer) is one
// record of operations, chosen when the link opens; callers never ask which kind is open, only
// what it can do (link_has_modem_lines).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

constexpr int LINK_READ_TIMEOUT_MS = 10;
constexpr int RX_RING_SIZE = 1024;
constexpr uint16_t RX_RING_MASK = RX_RING_SIZE - 1;
constexpr int SERIAL_RX_CHUNK = 256;             // a serial read takes up to this many bytes at once
constexpr int LINK_CONNECT_TIMEOUT_MS = 5000;    // TCP connect gives up after this
constexpr int LINK_WRITE_STALL_MS = 5000;        // default of Link::write_stall_ms
constexpr int LINK_PURGE_MAX_MS = 1000;          // a purge of a line that never falls silent ends here
constexpr int TCP_INI_LINE_MAX = 79;             // first line of TCP.INI, characters kept

// Test seam: a scripted peer in place of a device. While one is attached, link_open opens it
// whatever the port (after asking `open`, when given), writes go to on_write, and read returns
// the next byte the peer has sent or false (the link then sleeps LINK_READ_TIMEOUT_MS through
// sleep_ms, as a silent line would take, so the virtual clock moves on). The fields after ctx
// are optional and may stay nullptr. tests/support/scripted_peer.h builds one.
struct LinkPeer {
    void (*on_write)(void* ctx, const uint8_t* data, size_t n);
    bool (*read)(void* ctx, uint8_t* out);
    void* ctx;
    bool (*open)(void* ctx, uint16_t port, uint32_t baud) = nullptr;   // false: no device there
    void (*close)(void* ctx) = nullptr;
    void (*set_line)(void* ctx, char line, bool raised) = nullptr;     // line 'D' (DTR) or 'R' (RTS)
    bool (*closed)(void* ctx) = nullptr;                               // the far end has gone
};

struct LinkBackend;   // the operations of one kind of channel

struct Link {
    int comms_handle = -1;            // serial device fd, -1 when none
    bool comms_handle_given = false;  // -CH<fd>: the device belongs to the parent, never closed here
    int tcp_socket = -1;              // -1 when none
    uint16_t char_delay_ms = 0;       // pause after each link_write_byte; callers own it
    int write_stall_ms = LINK_WRITE_STALL_MS;   // a write or drain with no progress for this long
                                                // gives up (real time)
    uint8_t rx_ring[RX_RING_SIZE] = {};
    std::atomic<uint16_t> rx_head{0}; // written by the receive thread only (release)
    std::atomic<uint16_t> rx_tail{0}; // written by the reading side only
    int rx_event = -1;                // eventfd the receive thread counts up after each publish of
                                      // rx_head and when it ends; a TCP read waits on it
    pthread_t rx_thread{};
    bool rx_thread_running = false;   // rx_thread was started and not yet joined
    std::atomic<bool> rx_stop{false};      // link_close asks the receive thread to end
    std::atomic<bool> tcp_peer_gone{false}; // the receive thread saw the peer close (or an error)
    bool serial_gone = false;         // the serial device reported hang-up or an I/O error
    uint8_t serial_rx[SERIAL_RX_CHUNK] = {};   // what the last read of the device brought in
    uint16_t serial_rx_pos = 0;       // next byte of serial_rx to hand out
    uint16_t serial_rx_end = 0;       // bytes in serial_rx
    uint32_t baud = 0;                // speed of the last link_open
    uint16_t port = 0;                // port of the last link_open
    bool dtr = false;                 // last state the link set on the modem lines
    bool rts = false;
    const LinkBackend* backend = nullptr;   // the channel link_open opened; nullptr when none
    LinkPeer* peer = nullptr;         // tests only
};
extern Link link_state;

bool link_open(uint16_t port, uint32_t baud);
void link_close();
void link_hangup_close();
uint8_t link_write_byte(uint8_t byte);
const char* link_write_text(const char* text);
void link_write_bytes(const void* data, size_t length);
bool link_read_byte(uint8_t* out);
// Takes a byte only when one has already arrived; never waits for one.
bool link_read_waiting(uint8_t* out);
void link_purge();
void link_flush();
void link_set_dtr(bool raise);
void link_set_rts(bool raise);
bool link_is_open();
// True when DTR and RTS of the open channel reach the device (serial device, scripted peer);
// false on TCP and with no channel open.
bool link_has_modem_lines();
// True when nothing more can ever arrive on the open channel: the TCP peer closed the
// connection (or the socket failed) and every byte it sent has been read, or the serial
// device hung up (unplugged USB adapter). A loader may end its attempt at once then.
bool link_peer_closed();
// Unread bytes in the TCP ring (0 on serial).
uint16_t link_rx_pending();

void link_attach_peer(LinkPeer* peer);   // tests: link_open then opens the peer; nullptr detaches
