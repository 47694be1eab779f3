// The link: one byte channel to the device, serial (termios) or TCP.
#include "link/link.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <csignal>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "console/screen.h"
#include "link/ports.h"
#include "platform/clock.h"
#include "platform/files.h"

Link link_state;

namespace {

// Real elapsed time for bounding OS waits (poll on a real device waits real time, whatever
// clock the protocols run on).
uint64_t real_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---- serial ----

speed_t speed_of(uint32_t baud)
{
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

// Opens a serial device for exclusive use: TIOCEXCL keeps other users out, and an advisory
// lock keeps out other copies of this program even when they run as root (root may open a
// TIOCEXCL device). Non-blocking, so neither a missing carrier nor a full output buffer can
// block; the descriptor stays inheritable for the copies started with -CH.
int serial_device_open(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (!::isatty(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void serial_device_close(int fd)
{
    ::ioctl(fd, TIOCNXCL);   // a pty keeps the flag while its master lives
    ::close(fd);
}

// Raw 8N1, no flow control of any kind, no translation, NULs kept, parity off.
bool serial_configure(int fd, uint32_t baud)
{
    speed_t speed = speed_of(baud);
    if (speed == B0)
        return false;
    struct termios tio;
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                     INPCK | IUCLC | IMAXBEL);
    tio.c_iflag |= IGNPAR;
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
        return false;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    return true;
}

// The modem lines belong to the serial device, also to a handed-over one beside a TCP link.
// Devices without modem lines (pseudo-terminals, some adapters) refuse these; that is fine.
void serial_set_line(char line, bool raise)
{
    if (link_state.comms_handle < 0)
        return;
    int bit = line == 'D' ? TIOCM_DTR : TIOCM_RTS;
    ::ioctl(link_state.comms_handle, raise ? TIOCMBIS : TIOCMBIC, &bit);
}

// Hands out the next byte of what the last read of the device brought in.
bool serial_take(uint8_t* out)
{
    if (link_state.serial_rx_pos == link_state.serial_rx_end)
        return false;
    *out = link_state.serial_rx[link_state.serial_rx_pos++];
    return true;
}

// Reads what the device has received, up to SERIAL_RX_CHUNK bytes: one system call for a burst
// rather than one for each byte. The count read, or what read() returned.
ssize_t serial_fill()
{
    ssize_t n = ::read(link_state.comms_handle, link_state.serial_rx, sizeof link_state.serial_rx);
    if (n > 0) {
        link_state.serial_rx_pos = 0;
        link_state.serial_rx_end = static_cast<uint16_t>(n);
    }
    return n;
}

void serial_forget_received()
{
    link_state.serial_rx_pos = 0;
    link_state.serial_rx_end = 0;
}

uint16_t serial_pending() { return static_cast<uint16_t>(link_state.serial_rx_end - link_state.serial_rx_pos); }

bool serial_read(uint8_t* out)
{
    if (serial_take(out))
        return true;
    const int fd = link_state.comms_handle;
    uint64_t start = real_ms();
    for (;;) {
        uint64_t spent = real_ms() - start;
        int wait = spent >= LINK_READ_TIMEOUT_MS ? 0 : LINK_READ_TIMEOUT_MS - static_cast<int>(spent);
        struct pollfd p = {fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0 && (p.revents & POLLIN)) {
            ssize_t n = serial_fill();
            if (n > 0)
                return serial_take(out);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
        }
        if (r == 0)
            return false;
        // Hang-up or an error: the device has gone. Keep the read grain so that wait loops
        // counting reads do not race.
        link_state.serial_gone = true;
        spent = real_ms() - start;
        if (spent < LINK_READ_TIMEOUT_MS)
            ::poll(nullptr, 0, LINK_READ_TIMEOUT_MS - static_cast<int>(spent));
        return false;
    }
}

// The descriptor is non-blocking: a read finds a byte only when one has arrived.
bool serial_read_waiting(uint8_t* out)
{
    return serial_take(out) || (!link_state.serial_gone && serial_fill() > 0 && serial_take(out));
}

// Waits until the output queue of the device is empty. A stall leaves the device gone.
void serial_flush()
{
    if (link_state.serial_gone)
        return;
    const int fd = link_state.comms_handle;
    int last = -1;
    uint64_t since = real_ms();
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            break;
        if (queued != last) {
            last = queued;
            since = real_ms();
        } else if (real_ms() - since >= static_cast<uint64_t>(link_state.write_stall_ms)) {
            link_state.serial_gone = true;
            return;
        }
        ::poll(nullptr, 0, 1);
    }
    ::tcdrain(fd);   // the last character in the shift register
}

// ---- writing to a descriptor ----

// Writes every byte, waiting for room with poll. False after the write-stall budget without
// progress or on a hard error.
bool fd_write_all(int fd, bool socket, const uint8_t* data, size_t length)
{
    const int budget = link_state.write_stall_ms;
    uint64_t since = real_ms();
    while (length > 0) {
        ssize_t n = socket ? ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            since = real_ms();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        uint64_t spent = real_ms() - since;
        if (spent >= static_cast<uint64_t>(budget))
            return false;
        // Woken at least every 100 ms: a pseudo-terminal can free room without a wake-up.
        struct pollfd p = {fd, POLLOUT, 0};
        int r = ::poll(&p, 1, std::min(100, budget - static_cast<int>(spent)));
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT))
            return false;
    }
    return true;
}

// A device that stopped taking bytes is treated as gone until the link is opened again:
// later writes return at once instead of each waiting out its own stall, and the transfer
// loops, which ask link_peer_closed, end.
void serial_write(const uint8_t* data, size_t length)
{
    if (!link_state.serial_gone && !fd_write_all(link_state.comms_handle, false, data, length))
        link_state.serial_gone = true;
}

bool serial_closed() { return link_state.serial_gone; }

// A handed-over device belongs to the parent and stays open.
void serial_close()
{
    serial_forget_received();
    if (link_state.comms_handle_given || link_state.comms_handle < 0)
        return;
    link_set_rts(false);
    link_set_dtr(false);
    serial_device_close(link_state.comms_handle);
    link_state.comms_handle = -1;
}

// ---- TCP ----

// Wakes a reader waiting in tcp_read.
void rx_signal(int event)
{
    uint64_t one = 1;
    ssize_t n = ::write(event, &one, sizeof one);
    (void)n;   // fails only when the count is full, and then the reader is awake anyway
}

// Stores each chunk into the ring and publishes rx_head once the chunk is stored. Ends when
// the peer closes, on an error, or when link_close asks (it shuts the socket down to wake it).
void* receive_thread(void*)
{
    int sock = link_state.tcp_socket;
    int event = link_state.rx_event;
    uint8_t chunk[100];
    for (;;) {
        ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
        if (link_state.rx_stop.load(std::memory_order_acquire))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            link_state.tcp_peer_gone.store(true, std::memory_order_release);
            rx_signal(event);
            break;
        }
        uint16_t head = link_state.rx_head.load(std::memory_order_relaxed);
        // Never overwrite bytes the reader has not taken yet: wait for room, and let TCP hold
        // the sender back meanwhile. A burst of memory-read lines would otherwise be lost.
        while (!link_state.rx_stop.load(std::memory_order_acquire)) {
            uint16_t tail = link_state.rx_tail.load(std::memory_order_acquire);
            size_t used = static_cast<uint16_t>(head - tail) & RX_RING_MASK;
            if (RX_RING_SIZE - 1 - used >= static_cast<size_t>(n))
                break;
            ::usleep(1000);
        }
        if (link_state.rx_stop.load(std::memory_order_acquire))
            break;
        for (ssize_t i = 0; i < n; i++) {
            link_state.rx_ring[head] = chunk[i];
            head = static_cast<uint16_t>((head + 1) & RX_RING_MASK);
        }
        link_state.rx_head.store(head, std::memory_order_release);
        rx_signal(event);
    }
    return nullptr;
}

// Takes the oldest byte of the ring when the receive thread has published one.
bool tcp_take(uint8_t* out)
{
    uint16_t head = link_state.rx_head.load(std::memory_order_acquire);
    uint16_t tail = link_state.rx_tail.load(std::memory_order_relaxed);
    if (head == tail)
        return false;
    *out = link_state.rx_ring[tail];
    link_state.rx_tail.store(static_cast<uint16_t>((tail + 1) & RX_RING_MASK), std::memory_order_release);
    return true;
}

// Takes the oldest byte of the ring, waiting up to LINK_READ_TIMEOUT_MS for the receive thread
// to publish one. The event is cleared before the ring is looked at again, so a byte published
// meanwhile leaves it set and the wait ends at once.
bool tcp_read(uint8_t* out)
{
    uint64_t start = real_ms();
    for (;;) {
        if (tcp_take(out))
            return true;
        uint64_t spent = real_ms() - start;
        if (spent >= LINK_READ_TIMEOUT_MS)
            return false;
        struct pollfd p = {link_state.rx_event, POLLIN, 0};
        if (::poll(&p, 1, LINK_READ_TIMEOUT_MS - static_cast<int>(spent)) > 0) {
            uint64_t count;
            ssize_t n = ::read(link_state.rx_event, &count, sizeof count);
            (void)n;
        }
    }
}

uint16_t tcp_pending()
{
    uint16_t head = link_state.rx_head.load(std::memory_order_acquire);
    uint16_t tail = link_state.rx_tail.load(std::memory_order_relaxed);
    return static_cast<uint16_t>((head - tail) & RX_RING_MASK);
}

// The peer has gone and every byte it sent has been read.
bool tcp_closed() { return link_state.tcp_peer_gone.load(std::memory_order_acquire) && tcp_pending() == 0; }

void tcp_write(const uint8_t* data, size_t length)
{
    if (!tcp_closed() && !fd_write_all(link_state.tcp_socket, true, data, length))
        link_state.tcp_peer_gone.store(true, std::memory_order_release);
}

void tcp_purge() { link_state.rx_tail.store(link_state.rx_head.load(std::memory_order_acquire), std::memory_order_release); }

void tcp_close()
{
    link_state.rx_stop.store(true, std::memory_order_release);
    ::shutdown(link_state.tcp_socket, SHUT_RDWR);
    if (link_state.rx_thread_running) {
        ::pthread_join(link_state.rx_thread, nullptr);
        link_state.rx_thread_running = false;
    }
    ::close(link_state.tcp_socket);
    link_state.tcp_socket = -1;
    ::close(link_state.rx_event);
    link_state.rx_event = -1;
}

// Connects within LINK_CONNECT_TIMEOUT_MS; the socket is left blocking for the receive thread
// (writes use MSG_DONTWAIT).
bool tcp_connect(int sock, const char* address, uint16_t port)
{
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1)
        return false;
    int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    if (::connect(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            return false;
        uint64_t start = real_ms();
        for (;;) {
            uint64_t spent = real_ms() - start;
            if (spent >= LINK_CONNECT_TIMEOUT_MS)
                return false;
            struct pollfd p = {sock, POLLOUT, 0};
            int r = ::poll(&p, 1, LINK_CONNECT_TIMEOUT_MS - static_cast<int>(spent));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return false;
    }
    if (::fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

// The TCP open after the address line is known: line is "address:port" as traced.
bool tcp_open(const char* line)
{
    console_trace("TCP Address = ");
    console_trace(line);
    std::string address;
    uint16_t port = 0;
    TcpEndpoint endpoint = parse_tcp_endpoint(line, &address, &port);
    if (endpoint == TcpEndpoint::NoColon)
        return false;
    console_trace("\nSocket ");
    // Not inherited by the copies of the program or the programmer tool: the connection must
    // end when this link closes it.
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        console_trace("Failed!!\n");
        return false;
    }
    console_trace("OK\n");
    console_trace("Connected ");
    if (endpoint != TcpEndpoint::Usable || !tcp_connect(sock, address.c_str(), port)) {
        ::close(sock);
        console_trace("Failed!!\n");
        return false;
    }
    console_trace("OK\n");
    int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) {
        ::close(sock);
        return false;
    }
    link_state.tcp_socket = sock;
    link_state.rx_event = event;
    link_state.rx_head.store(0, std::memory_order_relaxed);
    link_state.rx_tail.store(0, std::memory_order_relaxed);
    link_state.rx_stop.store(false, std::memory_order_relaxed);
    link_state.tcp_peer_gone.store(false, std::memory_order_relaxed);
    // The thread starts with every signal blocked, so that the close request and other
    // signals always reach the main thread.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    int started = ::pthread_create(&link_state.rx_thread, nullptr, &receive_thread, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started != 0) {
        ::close(sock);
        link_state.tcp_socket = -1;
        ::close(event);
        link_state.rx_event = -1;
        return false;
    }
    link_state.rx_thread_running = true;
    return true;
}

bool tcp_open_ini()
{
    FilePtr f = open_file("TCP.INI", "r");
    if (!f)
        return false;
    char line[TCP_INI_LINE_MAX + 1] = {};
    if (!std::fgets(line, sizeof line, f.get()))
        line[0] = 0;
    if (char* lf = std::strchr(line, '\n'))
        *lf = 0;
    return tcp_open(line);
}

// Port 0 is the address in TCP.INI, another port a TCP line of the port table.
bool tcp_open_port(uint16_t port, uint32_t)
{
    if (port == 0)
        return tcp_open_ini();
    PortEntry entry;
    if (!port_lookup(port, &entry))
        return false;
    char line[TCP_INI_LINE_MAX + 1];
    std::snprintf(line, sizeof line, "%s:%u", entry.tcp_address.c_str(), entry.tcp_port);
    return tcp_open(line);
}

bool serial_open(uint16_t port, uint32_t baud)
{
    if (!link_state.comms_handle_given) {
        PortEntry entry;
        if (!port_lookup(port, &entry) || entry.device.empty())
            return false;
        int fd = serial_device_open(entry.device);
        if (fd < 0)
            return false;
        link_state.comms_handle = fd;
    }
    if (link_state.comms_handle < 0)
        return false;
    if (!serial_configure(link_state.comms_handle, baud)) {
        // No half-configured channel is left behind (a handed-over device stays open).
        if (!link_state.comms_handle_given) {
            serial_device_close(link_state.comms_handle);
            link_state.comms_handle = -1;
        }
        return false;
    }
    link_state.serial_gone = false;
    serial_forget_received();
    return true;
}

// ---- the scripted peer of the tests ----

bool peer_read_waiting(uint8_t* out) { return link_state.peer->read(link_state.peer->ctx, out); }

// A silent peer costs the read time a silent line would take, on the virtual clock.
bool peer_read(uint8_t* out)
{
    if (peer_read_waiting(out))
        return true;
    sleep_ms(LINK_READ_TIMEOUT_MS);
    return false;
}

void peer_write(const uint8_t* data, size_t length) { link_state.peer->on_write(link_state.peer->ctx, data, length); }

void peer_set_line(char line, bool raise)
{
    if (link_state.peer->set_line)
        link_state.peer->set_line(link_state.peer->ctx, line, raise);
}

bool peer_open(uint16_t port, uint32_t baud)
{
    return !link_state.peer->open || link_state.peer->open(link_state.peer->ctx, port, baud);
}

void peer_close()
{
    link_set_rts(false);
    link_set_dtr(false);
    link_state.backend = nullptr;   // closed before the peer hears of it
    if (link_state.peer->close)
        link_state.peer->close(link_state.peer->ctx);
}

bool peer_closed() { return link_state.peer->closed && link_state.peer->closed(link_state.peer->ctx); }

// ---- what the backends share ----

// Serial device and scripted peer: waits for the output to leave, then reads until one read
// finds the line silent. A device that never stops talking ends the purge after
// LINK_PURGE_MAX_MS.
void purge_by_reading()
{
    link_flush();
    const uint64_t start = real_ms();
    uint8_t b;
    while (link_read_byte(&b) && real_ms() - start < LINK_PURGE_MAX_MS) {
    }
}

void nothing() {}
void no_line(char, bool) {}
void no_write(const uint8_t*, size_t) {}
// With no channel a read takes the time a silent line would, so a loop that waits for a byte
// never spins.
bool no_byte(uint8_t*)
{
    sleep_ms(LINK_READ_TIMEOUT_MS);
    return false;
}
bool no_byte_waiting(uint8_t*) { return false; }
bool no_open(uint16_t, uint32_t) { return false; }
bool never_closed() { return false; }
uint16_t none_pending() { return 0; }

}  // namespace

// One kind of channel: the operations the link_* functions hand on to it, and what it can do.
struct LinkBackend {
    unsigned capabilities;                               // LINK_CAP_* flags
    bool (*open)(uint16_t port, uint32_t baud);          // false: no such channel or unusable
    void (*close)();
    void (*write)(const uint8_t* data, size_t length);   // a stall leaves the channel gone
    bool (*read)(uint8_t* out);                          // one byte within LINK_READ_TIMEOUT_MS
    bool (*read_waiting)(uint8_t* out);                  // one byte already received, no wait
    void (*purge)();                                     // drops what has arrived unread
    void (*flush)();                                     // returns when the output has left
    void (*set_line)(char line, bool raise);             // 'D' (DTR) or 'R' (RTS)
    bool (*closed)();                                    // nothing more can ever arrive
    uint16_t (*pending)();                               // bytes received and not yet read
};

namespace {

constexpr unsigned LINK_CAP_MODEM_LINES = 1;   // DTR and RTS reach the device

const LinkBackend SERIAL_BACKEND = {
    .capabilities = LINK_CAP_MODEM_LINES,
    .open = &serial_open,
    .close = &serial_close,
    .write = &serial_write,
    .read = &serial_read,
    .read_waiting = &serial_read_waiting,
    .purge = &purge_by_reading,
    .flush = &serial_flush,
    .set_line = &serial_set_line,
    .closed = &serial_closed,
    .pending = &serial_pending,
};

// The modem lines of a handed-over serial device stay reachable beside the connection, but
// the connection itself has none.
const LinkBackend TCP_BACKEND = {
    .capabilities = 0,
    .open = &tcp_open_port,
    .close = &tcp_close,
    .write = &tcp_write,
    .read = &tcp_read,
    .read_waiting = &tcp_take,
    .purge = &tcp_purge,
    .flush = &nothing,
    .set_line = &serial_set_line,
    .closed = &tcp_closed,
    .pending = &tcp_pending,
};

const LinkBackend PEER_BACKEND = {
    .capabilities = LINK_CAP_MODEM_LINES,
    .open = &peer_open,
    .close = &peer_close,
    .write = &peer_write,
    .read = &peer_read,
    .read_waiting = &peer_read_waiting,
    .purge = &purge_by_reading,
    .flush = &nothing,
    .set_line = &peer_set_line,
    .closed = &peer_closed,
    .pending = &none_pending,
};

const LinkBackend NO_CHANNEL = {
    .capabilities = 0,
    .open = &no_open,
    .close = &nothing,
    .write = &no_write,
    .read = &no_byte,
    .read_waiting = &no_byte_waiting,
    .purge = &nothing,
    .flush = &nothing,
    .set_line = &no_line,
    .closed = &never_closed,
    .pending = &none_pending,
};

// The open channel. A device handed over by the parent is open from the start and is never
// closed here: with no other channel open, the link is that device.
const LinkBackend& channel()
{
    if (link_state.backend)
        return *link_state.backend;
    return link_state.comms_handle >= 0 ? SERIAL_BACKEND : NO_CHANNEL;
}

// The channel link_open uses for a port: the scripted peer while one is attached, TCP for
// port 0 and for a TCP line of the port table, else the serial device (always a handed-over
// one).
const LinkBackend& channel_for(uint16_t port)
{
    if (link_state.peer)
        return PEER_BACKEND;
    if (port == 0)
        return TCP_BACKEND;
    PortEntry entry;
    if (!link_state.comms_handle_given && port_lookup(port, &entry) && entry.is_tcp)
        return TCP_BACKEND;
    return SERIAL_BACKEND;
}

void set_line(char line, bool raise)
{
    if (line == 'D')
        link_state.dtr = raise;
    else
        link_state.rts = raise;
    channel().set_line(line, raise);
}

void channel_write(const uint8_t* data, size_t length)
{
    if (length > 0)
        channel().write(data, length);
}

}  // namespace

bool link_open(uint16_t port, uint32_t baud)
{
    link_close();
    link_state.port = port;
    link_state.baud = baud;
    const LinkBackend& chosen = channel_for(port);
    if (!chosen.open(port, baud))
        return false;
    link_state.backend = &chosen;
    if (chosen.capabilities & LINK_CAP_MODEM_LINES) {
        set_line('R', true);
        set_line('D', true);
    }
    return true;
}

void link_close()
{
    channel().close();
    link_state.backend = nullptr;
}

void link_hangup_close()
{
    set_line('R', false);
    set_line('D', false);
    link_close();
}

uint8_t link_write_byte(uint8_t byte)
{
    channel_write(&byte, 1);
    if (link_state.char_delay_ms)
        sleep_ms(link_state.char_delay_ms);
    return byte;
}

const char* link_write_text(const char* text)
{
    if (!text || !*text)
        return text;
    if (link_state.char_delay_ms) {
        for (const char* p = text; *p; p++)
            link_write_byte(static_cast<uint8_t>(*p));
    } else {
        channel_write(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    }
    return text;
}

void link_write_bytes(const void* data, size_t length)
{
    channel_write(static_cast<const uint8_t*>(data), length);
}

bool link_read_byte(uint8_t* out) { return channel().read(out); }

bool link_read_waiting(uint8_t* out) { return channel().read_waiting(out); }

void link_purge() { channel().purge(); }

void link_flush() { channel().flush(); }

void link_set_dtr(bool raise) { set_line('D', raise); }

void link_set_rts(bool raise) { set_line('R', raise); }

bool link_is_open() { return &channel() != &NO_CHANNEL; }

bool link_has_modem_lines() { return (channel().capabilities & LINK_CAP_MODEM_LINES) != 0; }

bool link_peer_closed() { return channel().closed(); }

uint16_t link_rx_pending() { return channel().pending(); }

void link_attach_peer(LinkPeer* peer)
{
    if (link_state.backend == &PEER_BACKEND)
        link_close();
    link_state.peer = peer;
}
