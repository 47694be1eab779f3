#!/usr/bin/env python3
"""Drives vtrel-sim through a pseudo-terminal and TCP the way the PC side of the
protocols does, and checks the device's answers, output files and wire log.
Usage: selfcheck.py PATH/TO/vtrel-sim   (exit status 0 when every check passed)"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty

SIM = sys.argv[1] if len(sys.argv) > 1 else "build-sim/vtrel-sim"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


class Sim:
    """One simulator process in a scratch folder."""

    def __init__(self, *args, tcp=False):
        self.dir = tempfile.mkdtemp(prefix="vtrel-sim-check-")
        self.path = lambda name: os.path.join(self.dir, name)
        ready = self.path("ready")
        cmd = [SIM, *args, "--ready-file", ready, "--wire-log", self.path("wire.json"),
               "--memory-out", self.path("flash.bin"), "--ram-out", self.path("ram.bin"),
               "--port-number", "7", "--comports", self.path("COMPORTS.INI"), "--max-seconds", "60"]
        if tcp:
            cmd += ["--tcp", "0"]
        self.proc = subprocess.Popen(cmd)
        for _ in range(200):
            if os.path.exists(ready):
                break
            time.sleep(0.01)
        self.endpoint = open(ready).read().splitlines()[0]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        with open(self.path("wire.json")) as f:
            self.log = json.load(f)
        self.flash = open(self.path("flash.bin"), "rb").read()
        self.ram = open(self.path("ram.bin"), "rb").read()
        return self


class Line:
    """The PC end: a pty slave opened raw at a speed, or a TCP connection."""

    def __init__(self, endpoint, baud=9600):
        if endpoint.startswith("tcp:"):
            host, port = endpoint[4:].rsplit(":", 1)
            self.sock = socket.create_connection((host, int(port)))
            self.fd = self.sock.fileno()
        else:
            self.sock = None
            self.fd = os.open(endpoint, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.fd)
            attrs = termios.tcgetattr(self.fd)
            speed = getattr(termios, "B%d" % baud)
            attrs[4] = attrs[5] = speed
            termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def write(self, data, pace=0.0):
        if isinstance(data, str):
            data = data.encode("latin-1")
        if pace:
            for b in data:
                os.write(self.fd, bytes([b]))
                time.sleep(pace)
        else:
            os.write(self.fd, data)

    def read(self, quiet=0.3, limit=5.0):
        """Everything that arrives until the line has been quiet for `quiet` seconds."""
        out, end = b"", time.time() + limit
        while time.time() < end:
            r, _, _ = select.select([self.fd], [], [], quiet)
            if not r:
                break
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        return out

    def closed_by_peer(self):
        r, _, _ = select.select([self.fd], [], [], 2.0)
        return bool(r) and os.read(self.fd, 100) == b""

    def close(self):
        if self.sock:
            self.sock.close()
        else:
            os.close(self.fd)


def record(addr, rtype, data):
    body = bytes([len(data), addr >> 8 & 255, addr & 255, rtype]) + bytes(data)
    return ":" + body.hex().upper() + "%02X" % (-sum(body) & 255) + "\r"


def ext(segment):
    return record(0, 4, [segment >> 8, segment & 255])


END = ":00000001FF\r"


def memory_read(line, block, count, memory="P", pace=0.0):
    """The monitor's read: 16 lines a block, 'AAAA' address then 16 bytes."""
    line.write("...%03XPDA%c%X" % (block, memory, count - 1), pace)
    text = line.read(quiet=0.5).decode("latin-1")
    data = b""
    for i, row in enumerate([r for r in text.replace("\r", "\n").split("\n") if r]):
        want = "%04X" % ((block * 256 + i * 16) & 0xFFFF)
        if not row.startswith(want):
            return None
        data += bytes.fromhex(row[len(want):].replace(" ", ""))
    return data if len(data) == count * 256 else None


def frame(data):
    """A binary-mode request frame: SYN, escaped data and check bytes, then EOT CR."""
    s1 = s2 = 0
    for b in data:
        s1 = (s1 + b) & 255
        s2 = (s2 + s1) & 255
    out = bytearray([0x16])
    for b in list(data) + [(-(s1 + s2)) & 255, s2]:
        out += bytes([0x10, b + 0x20]) if b in (0x04, 0x0D, 0x10, 0x16) else bytes([b])
    return bytes(out) + b"\x04\x0d"


def unframe(raw):
    """The stored bytes of a SYN reply (between 0x16 and 0x04, escapes removed)."""
    if 0x16 not in raw:
        return b""
    out, esc = bytearray(), False
    for b in raw[raw.index(0x16) + 1:]:
        if esc:
            out.append(b - 0x20)
            esc = False
        elif b == 0x10:
            esc = True
        elif b == 0x04:
            return bytes(out)
        else:
            out.append(b)
    return b""


ROW = list(range(16))
SIG = "--signature=M6012,ABC,0x100,0x2FFF,1,0x02,0x1F0"


def direct_reflash():
    sim = Sim("--mode", "logger", SIG, "--baud", "19200")
    line = Line(sim.endpoint, 19200)
    line.write(".")
    block0 = memory_read(line, 0, 1, pace=0.1)  # the loader types commands at 100 ms a character
    check(block0 is not None and block0[4:8] == bytes([0xF0, 0x01, 0, 0]), "pointer at address 4 names 0x1F0")
    # The signature straddles blocks 1 and 2, as the loader reads it.
    blocks = memory_read(line, 1, 2)
    sig = blocks[0xF0:0xF0 + 24] if blocks else b""
    check(sig == b"M6012\0\0\0ABC\0\0\0\0\0" + bytes([0, 1, 0, 1, 0xFF, 0x2F, 0, 2]), "signature read back")
    line.write("...BOOTU", pace=0.02)
    check(line.read() == b"W", "BOOTU answered W")
    line.write(ext(0))
    check(line.read() == b"\x06", "extended address record ACKed")
    line.write(record(0x100, 0, ROW))
    check(line.read() == b"\x06", "data record ACKed")
    bad = record(0x110, 0, ROW)
    line.write(bad[:-3] + "00\r")
    check(line.read() == b"", "bad checksum: no ACK")
    line.write(record(0x110, 0, ROW) + record(0x120, 0, ROW))
    check(line.read() == b"\x06\x06", "two records in one write: two ACKs")
    line.write(END)
    check(line.read() == b"P", "end record: final P")
    line.close()
    sim.stop()
    check(sim.flash[0x100:0x130] == bytes(ROW) * 3, "records landed in flash")
    check(sim.flash[0x130:0x3000] == b"\xff" * (0x3000 - 0x130), "application code erased")
    check(sim.flash[4:8] == bytes([0xF0, 1, 0, 0]), "below the code start kept")
    check(sim.log["records_accepted"] == 5 and sim.log["records_rejected"] == 1, "record counts in wire log")
    check([c["word"] for c in sim.log["commands"]] == ["...000PDAP0", "...001PDAP1", "...BOOTU"], "commands in wire log")
    check(open(sim.path("COMPORTS.INI")).read() == "7 %s\n" % sim.endpoint, "port table line")


def counted_flash_over_tcp():
    sim = Sim("--mode", "logger", SIG, "--fault", "wrong-count:2", tcp=True)
    line = Line(sim.endpoint)
    line.write("...PSTNFW", pace=0.02)
    check(line.read() == b"W", "PSTNFW answered W")
    line.write(ext(0))
    line.write("Q")
    check(line.read() == b"#001", "count after the extended address record")
    line.write(record(0x200, 0, ROW) + record(0x210, 0, ROW) + record(0x220, 0, ROW))
    line.write("Q")
    check(line.read() == b"#002", "wrong-count:2 answers one short")
    line.write(record(0x200, 0, ROW) + record(0x210, 0, ROW) + record(0x220, 0, ROW))
    line.write("Q")
    check(line.read() == b"#003", "resent block counted")
    line.write(ext(1) + record(0xF000, 0, ROW))
    line.write("Q")
    check(line.read() == b"#002", "records above 64 KB counted")
    line.write(END)
    line.write("Q")
    check(line.read() == b"#001P", "end record counted, then P")
    line.close()
    sim.stop()
    check(sim.flash[0x200:0x230] == bytes(ROW) * 3, "counted records committed to flash")
    check(sim.flash[0x1F000:0x1F010] == bytes(ROW), "extended address applied")
    check([q["answer"] for q in sim.log["count_queries"]] == ["#001", "#002", "#003", "#002", "#001"],
          "count answers in wire log")


def ram_load_and_read():
    sim = Sim("--mode", "logger", tcp=True)
    line = Line(sim.endpoint)
    line.write("...PSTNRM", pace=0.02)
    check(line.read() == b"W", "PSTNRM answered W")
    line.write(record(0x0300, 0, ROW) + "Q")
    check(line.read() == b"#001", "RAM record counted")
    line.write(END + "Q")
    check(line.read() == b"#001P", "RAM load ends with P")
    check(memory_read(line, 3, 1, "D")[:16] == bytes(ROW), "data memory read returns the RAM load")
    check(memory_read(line, 3, 1, "P")[:16] == b"\xff" * 16, "program memory untouched by a RAM load")
    line.close()
    sim.stop()
    check(sim.ram[0x300:0x310] == bytes(ROW) and sim.flash[0x300:0x310] == b"\xff" * 16, "RAM image written")


def boot_region_pass():
    sim = Sim("--mode", "logger", SIG, tcp=True)
    line = Line(sim.endpoint)
    line.write("...BOOTB", pace=0.02)
    check(line.read() == b"W", "BOOTB answered W")
    line.write(record(0x3000, 0, ROW) + "Q")
    check(line.read() == b"#001", "boot record counted")
    line.close()
    sim.stop()
    check(sim.flash[0x3000:0x3010] == b"\xff" * 16, "boot region untouched without an end record")


def clock_frame():
    sim = Sim("--mode", "logger", tcp=True)
    line = Line(sim.endpoint)
    line.write("....JXJKJO\r", pace=0.02)
    line.write(frame([0x02, 0, 0, 0, 0x03, 0x02, 0x57, 0]))
    reply = unframe(line.read())
    check(len(reply) >= 8 and reply[0] == 0x04 and reply[5] == 0x57, "binary mode first request answered")
    values = {0x70: 58, 0x71: 59, 0x72: 23, 0x73: 31, 0x74: 12, 0x75: 19}
    data = [0x80, 0, 0, 0, 0x25, 0, 0]
    for addr, value in values.items():
        data += [0x83, 0x45, addr, 0, 0, value]
    line.write(frame(data + [0x5F]))
    reply = unframe(line.read())
    check(len(reply) >= 8 and reply[0] == 0x03 and reply[5] == 0x06, "EEPROM write acknowledged")
    broken = bytearray(frame([0x02, 0, 0, 0, 0x03, 0x02, 0x57, 0]))
    broken[3] ^= 1
    line.write(bytes(broken))
    check(line.read() == b"", "frame with a bad check is not answered")
    line.write("...000PDAP0", pace=0.02)
    check(len(line.read(quiet=0.5)) == 16 * 55, "monitor commands work again after binary mode")
    line.close()
    sim.stop()
    check(sim.log["clock"] and sim.log["clock"]["utc"] == "2019-12-31T23:59:58Z", "clock decoded in wire log")


def ack_faults():
    sim = Sim("--mode", "logger", "--fault", "drop-ack:2", "--fault", "corrupt-ack:3",
              "--fault", "silent-after:4", tcp=True)
    line = Line(sim.endpoint)
    line.write("...BOOTU", pace=0.02)
    line.read()
    answers = []
    for i in range(5):
        line.write(record(0x100 + 16 * i, 0, ROW))
        answers.append(line.read(quiet=0.2))
    check(answers == [b"\x06", b"", b"\x86", b"\x06", b""], "drop-ack, corrupt-ack, silent-after")
    line.write("...000PDAP0", pace=0.02)
    check(line.read(quiet=0.5) == b"", "silent device ignores commands")
    line.close()
    sim.stop()
    check(sim.flash[0x140:0x150] == b"\xff" * 16, "record after silence not stored")


def disconnect_fault():
    sim = Sim("--mode", "logger", "--fault", "disconnect-after:2", tcp=True)
    line = Line(sim.endpoint)
    line.write("...BOOTU", pace=0.02)
    line.read()
    line.write(record(0x100, 0, ROW))
    line.read()
    line.write(record(0x110, 0, ROW))
    got = line.read(quiet=0.3)
    check(got == b"\x06", "ACK of the last record before the hang-up")
    check(line.closed_by_peer(), "connection closed after 2 records")
    line.close()
    again = Line(sim.endpoint)
    again.write("...000PDAP0", pace=0.02)
    check(len(again.read(quiet=0.5)) == 16 * 55, "a new connection is served")
    again.close()
    sim.stop()
    check(sim.log["connections"] == 2, "two connections logged")


def probes():
    sim = Sim("--mode", "tarnex", SIG)
    line = Line(sim.endpoint, 9600)
    line.write("\r\r", pace=0.1)
    line.write("\rTARNEX")
    check(b"TARNEX" in line.read(quiet=0.1), "Tarnex probe answers at 9600")
    block0 = memory_read(line, 0, 1)
    check(block0 is not None and block0[4] == 0xF0, "logger behind the Tarnex probe answers a read")
    line.close()
    line = Line(sim.endpoint, 19200)
    line.write("\rTARNEX")
    check(b"TARNEX" not in line.read(quiet=0.2), "Tarnex probe deaf at 19200")
    line.close()
    sim.stop()
    check(sim.log["garbled_bytes"] > 0 and 19200 in sim.log["line_speeds_seen"], "speed mismatch logged")

    sim = Sim("--mode", "irwand")
    line = Line(sim.endpoint, 9600)
    line.write("\rTARNEX")
    check(line.read(quiet=0.2) == b"", "wand ignores the Tarnex query")
    line.close()
    line = Line(sim.endpoint, 19200)
    line.write("\r\r\rV\r")
    check(b"V1." in line.read(quiet=0.2), "wand answers its version at 19200")
    line.close()
    sim.stop()

    sim = Sim("--mode", "logger", "--probe", "tarnex", "--fault", "no-probe")
    line = Line(sim.endpoint, 9600)
    line.write("\r\r\rTARNEX")
    check(line.read(quiet=0.2) == b"", "no-probe: no answer")
    line.close()
    sim.stop()


def baud_mismatch():
    sim = Sim("--mode", "logger", "--baud", "19200")
    line = Line(sim.endpoint, 9600)
    check(memory_read(line, 0, 1) is None, "logger at 19200 does not understand 9600")
    line.close()
    line = Line(sim.endpoint, 19200)
    check(memory_read(line, 0, 1) is not None, "logger at 19200 answers at 19200")
    line.close()
    sim.stop()


def throttled_line():
    sim = Sim("--mode", "logger", "--baud", "9600", "--throttle", tcp=True)
    line = Line(sim.endpoint)
    start = time.time()
    data = memory_read(line, 0, 1)  # 880 characters: about 0.92 s at 9600 bit/s
    took = time.time() - start - 0.5 - 0.25  # minus the quiet that ends the read and the command
    line.close()
    sim.stop()
    check(data is not None and 0.85 < took < 1.3, "throttled read takes the line time (%.2f s)" % took)


REOPEN = """import fcntl, os, sys, termios
name = sys.argv[1]
fd = os.open(name, os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCEXCL)
try:
    os.open(name, os.O_RDWR | os.O_NOCTTY)
    print("shared")
except OSError:
    print("exclusive")
os.close(fd)
import time; time.sleep(0.1)
fd = os.open(name, os.O_RDWR | os.O_NOCTTY)
print("reopened")
"""


def exclusive_reopen():
    # Root ignores the exclusive-use flag, so this runs the PC side as an ordinary user.
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("skip exclusive_reopen (needs root and setpriv)")
        return
    sim = Sim("--mode", "logger")
    os.chmod(sim.endpoint, 0o666)
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                          "-c", REOPEN, sim.endpoint], capture_output=True, text=True).stdout.split()
    sim.stop()
    check(out == ["exclusive", "reopened"], "port is exclusive while open and can be reopened after close")
    check(sim.log["connections"] == 2, "opens of the pty counted")


for test in [direct_reflash, counted_flash_over_tcp, ram_load_and_read, boot_region_pass, clock_frame,
             ack_faults, disconnect_fault, probes, baud_mismatch, throttled_line, exclusive_reopen]:
    try:
        test()
    except Exception as e:  # a crash in one check must not hide the others
        check(False, "%s raised %r" % (test.__name__, e))

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
