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

    # A writer further ahead of a paced line than the buffers on the way is held back, as by a
    # real port: in one second at 9600 bit/s no more than those buffers and about 960 characters.
    sim = Sim("--mode", "logger", "--baud", "9600", "--throttle")
    line = Line(sim.endpoint)
    os.set_blocking(line.fd, False)
    taken, end = 0, time.time() + 1.0
    while taken < 200000 and time.time() < end:
        try:
            taken += os.write(line.fd, b"\xff" * 1024)
        except BlockingIOError:
            time.sleep(0.002)
    os.close(line.fd)
    sim.stop()
    check(taken < 64 * 1024, "throttled line holds the writer back (%d bytes taken in 1 s)" % taken)


WAKE = b"..\r\r\n\n"


def arm_frame(payload):
    """An ARM boot-loader frame: LF, payload and checksum with 0A/0D/1B escaped as 1B, b^FF, then CR."""
    out = bytearray([0x0A])
    for b in list(payload) + [-sum(payload) & 255]:
        out += bytes([0x1B, b ^ 0xFF]) if b in (0x0A, 0x0D, 0x1B) else bytes([b])
    return bytes(out) + b"\x0d"


def arm_replies(raw):
    """(payload, checksum good) of every reply frame in raw."""
    out, cur, esc = [], None, False
    for b in raw:
        if b == 0x0A:
            cur, esc = bytearray(), False
        elif cur is None:
            continue
        elif esc:
            cur.append(b ^ 0xFF)
            esc = False
        elif b == 0x1B:
            esc = True
        elif b == 0x0D:
            out.append((bytes(cur[:-1]), len(cur) >= 2 and sum(cur) & 255 == 0))
            cur = None
        else:
            cur.append(b)
    return out


def arm_ask(line, payload, wake=False, quiet=0.2):
    line.write((WAKE if wake else b"") + arm_frame(payload))
    return arm_replies(line.read(quiet=quiet))


def le(value, n):
    return bytes((value >> (8 * i)) & 255 for i in range(n))


def arm_boot_loader():
    sim = Sim("--mode", "arm", "--hardware-id", "138", "--variant", "2", "--version-major", "3",
              "--version-minor", "42", "--baud", "115200", "--memory-base", "0x80000000",
              "--return-description", "KVX Telvik", "--return-ms", "500")
    table = lambda: open(sim.path("COMPORTS.INI")).read()
    check(table() == "7 %s KVX Device\n" % sim.endpoint, "port table line with the logger's description")
    line = Line(sim.endpoint, 115200)
    line.write(WAKE + b"\x0a\x20\xe0\x0d")
    check(line.read(quiet=0.2) == bytes.fromhex("0AA08A02032AA70D"), "identity 138/2 V3.42 frame on the wire")
    check(arm_ask(line, [0x27, 0x01], wake=True) == [(b"\xa7\x00", True)], "begin programming answered A7 00")
    # Data with every framing byte in it, first and last bytes marked.
    data = bytes([0x5A, 0x0A, 0x0D, 0x1B] + [i & 255 for i in range(504)] + [0x0D, 0x0A, 0x1B, 0xA5])
    check(arm_ask(line, b"\x23" + le(0x80000000, 4) + le(len(data), 2) + data) == [(b"\xa3\x00", True)],
          "512-byte write with escapes acknowledged A3 00")
    check(arm_ask(line, b"\x23" + le(0x80000FFE, 4) + le(4, 2) + b"\x01\x02\x03\x04") == [(b"\xa3\x00", True)],
          "write across a block boundary acknowledged")
    check(arm_ask(line, b"\x23" + le(0x80002000, 4) + le(5, 2) + b"\x01\x02\x03\x04") == [(b"\xa3\x01", True)],
          "write whose length field disagrees is refused A3 01")
    bad = bytearray(arm_frame(b"\x23" + le(0x80003000, 4) + le(1, 2) + b"\x77"))
    bad[-2] ^= 1
    line.write(bytes(bad))
    check(line.read(quiet=0.2) == b"", "frame with a bad checksum is not answered")
    got = arm_ask(line, b"\x22" + le(0x80000000, 4) + le(len(data) + 4, 2))
    check(got == [(b"\xa2\x00" + le(0x80000000, 4) + data + b"\xff\xff\xff\xff", True)],
          "read returns the written bytes, unwritten ones FF")
    # The applet: no answer, then the logger talks at 19200.
    line.write(arm_frame(b"\x34" + bytes(range(1, 201))))
    check(line.read(quiet=0.2) == b"", "applet start not answered")
    line.write(WAKE + arm_frame([0x20]))
    check(arm_replies(line.read(quiet=0.2)) == [], "after the applet nothing is understood at 115200")
    line.close()
    line = Line(sim.endpoint, 19200)
    check(arm_ask(line, [0x20], wake=True) == [(bytes.fromhex("A08A02032A"), True)], "applet answers at 19200")
    check(arm_ask(line, [0x29], wake=True) == [(b"\xa9\x00", True)], "end of programming answered A9 00 at 19200")
    check(table() == "", "after the end the logger leaves the port table")
    time.sleep(0.6)
    check(table() == "8 %s KVX Telvik\n" % sim.endpoint, "and comes back as port 8 with its new description")
    line.close()
    line = Line(sim.endpoint, 115200)
    check(len(arm_ask(line, [0x20], wake=True)) == 1, "restarted logger answers at its own speed again")
    line.close()
    sim.stop()
    check(sim.flash[:len(data)] == data and sim.flash[len(data):0xFFE] == b"\xff" * (0xFFE - len(data)),
          "memory image from the base holds the write and nothing after it")
    check(sim.flash[0xFFE:0x1002] == b"\x01\x02\x03\x04" and sim.flash[0x2000:0x3001] == b"\xff" * 0x1001,
          "block-boundary write stored; refused and bad-checksum writes not")
    check([c["command"] for c in sim.log["commands"]] == ["begin", "applet 200", "end"], "commands in the wire log")
    rx = [f for f in sim.log["frames"] if f["dir"] == "rx"]
    check(rx[0]["hex"] == "20" and not [f for f in rx if f["hex"].startswith("2300300080")][0]["check_ok"],
          "request frames logged with their check")
    check(sim.log["arm"]["state"] == "ended" and sim.log["arm"]["applet_bytes"] == 200, "state and applet in the log")
    check([list(e)[1] for e in sim.log["port_table"]] == ["removed", "added"] and
          sim.log["port_table"][1]["added"] == 8, "re-enumeration in the wire log")


def arm_unbrick_routines():
    df = tempfile.mktemp(prefix="vtrel-sim-dataflash-")
    sim = Sim("--mode", "arm", "--dataflash-out", df, "--fault", "never-returns", "--return-ms", "100")
    line = Line(sim.endpoint)
    page = bytes([0xC3] + [(i * 7) & 255 for i in range(526)] + [0x3C])

    def call(address):
        return arm_ask(line, b"\x2e\x06\x00\x95" + le(address, 4) + b"\x5f", wake=True)

    arm_ask(line, b"\x23" + le(0x20002000, 4) + le(2, 2) + le(3, 2))
    arm_ask(line, b"\x23" + le(0x20002002, 4) + le(528, 2) + page)
    check(call(0x2000108E) == [(b"\xae\x00", True)], "write-page routine call answered AE 00")
    arm_ask(line, b"\x23" + le(0x20002002, 4) + le(528, 2) + bytes(528))
    call(0x20001148)
    got = arm_ask(line, b"\x22" + le(0x20002002, 4) + le(528, 2))
    check(got and got[0][0][6:] == page, "page 3 read back through the read-page routine")
    call(0x200011D4)
    time.sleep(0.3)
    check(open(sim.path("COMPORTS.INI")).read() == "", "never-returns: gone from the port table after finishing")
    line.close()
    sim.stop()
    flash = open(df, "rb").read()
    os.remove(df)
    check(len(flash) == 4096 * 528 and flash[3 * 528:4 * 528] == page and flash[:3 * 528] == b"\xff" * 1584,
          "DataFlash image holds page 3")
    check([c["routine"] for c in sim.log["routine_calls"]] == ["write-page", "read-page", "finish"],
          "routine calls in the wire log")
    check(sim.ram[0x2002:0x2002 + 528] == page, "RAM image from 0x20000000 holds the page read")


def arm_faults():
    sim = Sim("--mode", "arm", "--hardware-id", "0x18A", "--variant", "5", "--arm-target", "5",
              "--fault", "wrong-identity:1", "--fault", "drop-reply:2", "--fault", "corrupt-reply:3",
              "--fault", "nak-write:1", "--fault", "silent-after:6")
    line = Line(sim.endpoint)
    answers = [arm_ask(line, [0x20], wake=True) for _ in range(4)]
    check(answers[0] == [(bytes.fromhex("A08B45035A"), True)], "wrong-identity:1 reports hardware id 0x18B")
    check(answers[1] == [], "drop-reply:2: no answer")
    check(len(answers[2]) == 1 and not answers[2][0][1], "corrupt-reply:3: checksum wrong")
    check(answers[3] == [(bytes.fromhex("A08A45035A"), True)], "identity 0x18A variant 5 (bits 8-9 in byte 3)")
    write = b"\x23" + le(0x1000, 4) + b"\x11\x22\x33"  # no length field for this boot-loader
    check(arm_ask(line, write) == [(b"\xa3\x01", True)], "nak-write:1 answers A3 01")
    check(arm_ask(line, write) == [(b"\xa3\x00", True)], "write without a length field acknowledged")
    check(arm_ask(line, [0x20], wake=True) == [], "silent after 6 requests")
    line.close()
    sim.stop()
    check(sim.flash[0x1000:0x1003] == b"\x11\x22\x33" and sim.flash[0xFFF] == 0xFF and sim.flash[0x1003] == 0xFF,
          "write stored once")
    check([f["kind"] for f in sim.log["faults_fired"]] ==
          ["wrong-identity", "drop-reply", "corrupt-reply", "nak-write", "silent-after"], "faults in the wire log")


def samba(line, text, quiet=0.15):
    """A monitor command and what it answers."""
    line.write(text)
    return line.read(quiet=quiet)


def samba_word(line, address):
    return samba(line, "w%08X,#" % address)


def samba_send(line, address, data):
    line.write("S%08X,%X#" % (address, len(data)))
    line.write(data)


def samba_applet(line, applet, code, a0=0, a1=0, a2=0):
    """Fills the mailbox at the applet's start + 0x40 and runs the applet; returns the status word."""
    for offset, value in ((0, code), (4, 0xFFFFFFFF), (8, a0), (12, a1), (16, a2)):
        line.write("W%08X,%08X#" % (applet + 0x40 + offset, value))
    line.write("G%08X#" % applet)
    return samba_word(line, applet + 0x44)


AT91 = "AT91 USB to Serial Converter"


def samba_monitor_commands():
    sim = Sim("--mode", "samba")
    check(open(sim.path("COMPORTS.INI")).read() == "7 %s %s\n" % (sim.endpoint, AT91), "monitor's port-table line")
    line = Line(sim.endpoint, 115200)
    check(samba(line, "N#") == b"\n\r", "N# answered LF CR")
    check(samba(line, "W20400100,12345678#") == b"", "word write not answered")
    check(samba_word(line, 0x20400100) == b"\x78\x56\x34\x12", "read word: least significant byte first")
    # Raw data with '#' in it; first and last bytes marked.
    data = bytes([0xA5] + [(0x23 + i) & 255 for i in range(1000)] + [0x5A])
    samba_send(line, 0x20401000, data)
    check(samba_word(line, 0x20401000) == data[:4] and samba_word(line, 0x20401000 + len(data) - 4) == data[-4:],
          "send data stored raw in RAM")
    junk = "W2040010a,1#w20400100#X12#W20400100,#S20400100#W" + "1" * 70 + ",1#G#"
    check(samba(line, junk) == b"", "malformed commands not answered")
    check(samba_word(line, 0x20400100) == b"\x78\x56\x34\x12", "malformed commands change nothing")
    check(samba(line, "T#") == b"\n\r\n\r>", "T# answers and prompts")
    check(samba(line, "w20400100,#") == b"\n\r0x12345678\n\r>", "terminal mode reads the word as text")
    samba(line, "N#")
    samba(line, "W00400000,00000000#")
    check(samba_word(line, 0x00400000) == b"\xff" * 4, "a bus write does not change the flash")
    line.close()
    sim.stop()
    check(sim.ram[0x1000:0x1000 + len(data)] == data and sim.ram[0xFFF] == 0 and sim.ram[0x1000 + len(data)] == 0,
          "RAM image from 0x20400000 holds the data and nothing around it")
    check(len(sim.flash) == 0x200000 and sim.flash == b"\xff" * 0x200000, "2 MiB flash left erased")
    what = [c["what"] for c in sim.log["samba"]["commands"]]
    check(what.count("malformed") == 7 and what[:4] == ["non-interactive", "write-word", "read-word", "send-data"],
          "commands in the wire log")


def samba_flash_and_boot():
    sim = Sim("--mode", "samba", "--samba-row", "2", "--flash-size", "0x40000", "--return-ms", "500")
    table = lambda: open(sim.path("COMPORTS.INI")).read()
    line = Line(sim.endpoint, 115200)
    samba(line, "N#")
    applet, buffer = 0x20001000, 0x20001C40
    samba_send(line, applet, bytes(128))
    image = bytes([0x00, 0x10, 0x00, 0x20, 0x01, 0x04, 0x40, 0x00] + [(i * 13) & 255 for i in range(0x1230)] + [0x5A])
    samba_send(line, buffer, image[:0x1000])
    check(samba_applet(line, applet, 2, buffer, 0x1000, 0) == le(0x0F, 4), "WRITE before INIT refused")
    check(samba_applet(line, applet, 0, 0, 4, 0) == le(0, 4), "INIT: status 0")
    check(samba_applet(line, applet, 2, buffer, 0x1000, 0) == le(0, 4), "WRITE: status 0")
    check(samba_word(line, applet + 0x48) == le(0x1000, 4), "WRITE: bytes written in the mailbox")
    samba_send(line, buffer, image[0x1000:])
    samba_applet(line, applet, 2, buffer, len(image) - 0x1000, 0x1000)
    check(samba_applet(line, applet, 2, buffer, 0x20, 0x3FFF0) == le(2, 4), "WRITE past the flash's end fails")
    check(samba_applet(line, applet, 6, 1, 1) == le(0, 4), "GPNVM: bit 1 set")
    samba(line, "W400E1800,A500000D#")  # the other chip's reset register
    samba(line, "W400E1400,0000000D#")  # no key
    check(table() == "7 %s %s\n" % (sim.endpoint, AT91) and samba(line, "N#") == b"\n\r",
          "reset writes without the key or to the other chip's register do nothing")
    line.write("W400E1400,A500000D#")
    check(line.read(quiet=0.1) == b"" and table() == "", "reset: the monitor leaves the port table at once")
    check(samba(line, "N#") == b"", "nothing answers while the chip is gone")
    time.sleep(0.5)
    check(table() == "8 %s KVX Device\n" % sim.endpoint, "the firmware comes back as port 8, KVX Device")
    check(arm_ask(line, [0x20], wake=True) == [(bytes.fromhex("A08A02035A"), True)], "logger's boot-loader answers")
    got = arm_ask(line, b"\x22" + le(0x00400000, 4) + le(8, 2)) + \
        arm_ask(line, b"\x22" + le(0x00400000 + len(image) - 4, 4) + le(8, 2))
    check([g[0][6:] for g in got] == [image[:8], image[-4:] + b"\xff" * 4], "it holds the flashed firmware")
    line.close()
    sim.stop()
    check(len(sim.flash) == 0x40000 and sim.flash[:len(image)] == image and
          sim.flash[len(image):0x3FFF0] == b"\xff" * (0x3FFF0 - len(image)) and
          sim.flash[0x3FFF0:] == image[0x1000:0x1010],
          "flash image: the firmware, erased after it, the partial write at the end")
    log = sim.log["samba"]
    check([(c["command"], c["status"]) for c in log["applet_calls"]] ==
          [("write", 15), ("init", 0), ("write", 0), ("write", 0), ("write", 2), ("gpnvm", 0)],
          "applet calls in the wire log")
    check(log["state"] == "logger" and log["gpnvm"] == 2 and log["out_of_range_bytes"] == 16 and
          sim.log["arm"]["hardware_id"] == 138, "state, GPNVM and the logger in the wire log")
    check([list(e)[1] for e in sim.log["port_table"]] == ["removed", "added"] and
          sim.log["port_table"][1]["added"] == 8, "re-enumeration in the wire log")


def samba_resets():
    sim = Sim("--mode", "samba", "--return-ms", "300")
    table = lambda: open(sim.path("COMPORTS.INI")).read()
    line = Line(sim.endpoint, 115200)
    samba(line, "N#")
    samba(line, "W400E1400,A500000D#")  # the other chip's register: a plain word
    check(table() != "" and samba_word(line, 0x400E1400) == le(0xA500000D, 4), "row 2's reset register is RAM on row 1")
    samba(line, "W400E1800,A500000D#")
    check(table() == "", "row 1 reset: gone")
    time.sleep(0.4)
    check(table() == "7 %s %s\n" % (sim.endpoint, AT91) and samba(line, "N#") == b"\n\r",
          "without GPNVM bit 1 the monitor comes back as port 7")
    samba_send(line, 0x20401000, bytes(128))
    samba_applet(line, 0x20401000, 0, 0, 4, 0)
    samba_applet(line, 0x20401000, 6, 1, 1)
    samba(line, "W400E1800,A500000D#")
    time.sleep(0.4)
    check(table() == "" and samba(line, "N#") == b"", "GPNVM bit 1 with erased flash: locked up, nothing comes back")
    line.close()
    sim.stop()
    check(sim.log["samba"]["state"] == "locked" and sim.log["samba"]["resets"] == 2, "lock-up in the wire log")


def samba_faults():
    sim = Sim("--mode", "samba", "--fault", "no-monitor")
    line = Line(sim.endpoint, 115200)
    check(samba(line, "N#") == b"" and samba_word(line, 0) == b"", "no-monitor: nothing answered")
    samba_send(line, 0x20401000, b"\x11\x22")
    line.close()
    sim.stop()
    check(sim.ram[0x1000:0x1002] == b"\0\0" and sim.log["samba"]["silent"], "no-monitor: nothing stored")

    sim = Sim("--mode", "samba", "--fault", "ignore-go", "--fault", "no-reset", "--return-ms", "100")
    line = Line(sim.endpoint, 115200)
    samba(line, "N#")
    samba_send(line, 0x20401000, bytes(128))
    check(samba_applet(line, 0x20401000, 0, 0, 4, 0) == b"\xff" * 4, "ignore-go: the applet does not run")
    samba(line, "W400E1800,A500000D#")
    time.sleep(0.2)
    check(open(sim.path("COMPORTS.INI")).read() != "" and samba(line, "N#") == b"\n\r",
          "no-reset: the monitor stays")
    line.close()
    sim.stop()
    check([f["kind"] for f in sim.log["samba"]["faults_fired"]] == ["ignore-go", "no-reset"], "faults in the wire log")
def logger_arm_part():
    arm_out = tempfile.mktemp(prefix="vtrel-sim-arm-")
    sim = Sim("--mode", "logger", SIG, "--baud", "19200", "--arm-memory-out", arm_out)
    line = Line(sim.endpoint, 19200)
    line.write("...LSOJJC", pace=0.02)
    check(line.read() == b"", "LSOJJC not answered")
    check(arm_ask(line, [0x20], wake=True) == [(bytes.fromhex("A08A02035A"), True)],
          "after LSOJJC the ARM boot-loader answers its identity")
    line.write("...BOOTU", pace=0.02)
    check(line.read() == b"", "while the ARM boot-loader has the line the logger takes no command word")
    data = bytes([0xA5] + [(i * 13) & 255 for i in range(510)] + [0x5A])
    check(arm_ask(line, b"\x23" + le(0x100, 4) + le(len(data), 2) + data) == [(b"\xa3\x00", True)],
          "ARM write acknowledged")
    line.write(arm_frame([0x2F]))
    check(line.read() == b"", "ARM end of programming not answered")
    block1 = memory_read(line, 1, 2)
    check(block1 is not None and block1[0xF0:0xF5] == b"M6012",
          "after the ARM part leaves its boot-loader the logger's monitor answers again")
    line.close()
    sim.stop()
    arm = open(arm_out, "rb").read()
    os.remove(arm_out)
    check(arm[0x100:0x300] == data and arm[0xFF] == 0xFF and arm[0x300] == 0xFF, "ARM memory holds the write")
    check(sim.flash[0x100:0x300] != data, "the logger's flash does not")
    part = sim.log.get("arm_part", {})
    check(part.get("handovers") == 1 and not part.get("has_line") and
          [c["command"] for c in part.get("commands", [])] == ["end-run"], "ARM part in the wire log")
    check([c["word"] for c in sim.log["commands"]] == ["...LSOJJC", "...001PDAP1"], "logger's words in the wire log")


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
             ack_faults, disconnect_fault, probes, baud_mismatch, throttled_line, exclusive_reopen,
             arm_boot_loader, arm_unbrick_routines, arm_faults, samba_monitor_commands, samba_flash_and_boot,
             samba_resets, samba_faults, logger_arm_part]:
    try:
        test()
    except Exception as e:  # a crash in one check must not hide the others
        check(False, "%s raised %r" % (test.__name__, e))

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
