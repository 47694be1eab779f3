#!/usr/bin/env python3
"""The boot block run in mspdebug's MSP430 simulator (with its watchdog): from reset it starts
a present application with the watchdog held, and otherwise, and on every interrupt, parks for
good in LPM4 with interrupts off. mspdebug's disassembler reads back the committed bytes
against the assembler's listing, and the bytes of a listing of every form the assembler knows.
The assembler refuses bad statements with their line.

Usage: boot_block_sim.py ASSEMBLER BOOT_BLOCK.s BOOT_BLOCK.bin ALL_FORMS.s
"""
import os
import re
import subprocess
import sys
import tempfile

RUN_TIMEOUT = 30           # seconds for one simulator or assembler run; each takes milliseconds
STEPS_TO_SETTLE = 30       # the boot block's path from reset is about ten instructions
STEPS_LATER = 50000        # 100000+ cycles: a running watchdog expires three times over
JMP_HERE = "ff 3f"         # jmp $: the application's recognisable first instruction
# An application that starts the watchdog again, turns interrupts on and loops at 0x4008.
WATCHDOG_ON_EINT_LOOP = "b2 40 00 5a 20 01 32 d2 ff 3f"
SR_GIE, SR_CPUOFF, SR_LPM4 = 0x08, 0x10, 0xF0
WDTHOLD = 0x80
ALIASES = {"jne": "jnz", "jeq": "jz", "jlo": "jnc", "jhs": "jc"}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def run(args):
    try:
        return subprocess.run(args, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                              stdin=subprocess.DEVNULL)
    except FileNotFoundError:
        sys.exit(f"cannot run {args[0]} (scripts/deps installs it)")


def mspdebug(*commands):
    result = run(["mspdebug", "-n", "-q", "sim", *commands])
    return result.stdout + result.stderr


def snapshots(output):
    """The register sets that the simulator printed, in order."""
    sets = []
    for name, value in re.findall(r"\(\s*(PC|SP|SR|R\d+):\s*([0-9a-f]+)\)", output):
        if name == "PC":
            sets.append({})
        sets[-1][name] = int(value, 16)
    return sets


def watchdog_held(output):
    m = re.search(r"WDTCTL:\s+0x__([0-9a-f]{2})", output)
    return m is not None and int(m.group(1), 16) & WDTHOLD != 0


def byte_args(word):
    return f"{word & 0xFF:02x} {word >> 8:02x}"


def boot(binary, entry_word, application, *after_reset):
    """Output of a simulated reset with the flash below the block erased, `entry_word` at
    0xFDFE and `application` (hex bytes) at the even address it names, when that is flash."""
    commands = ["simio add wdt wd", "simio add tracer irq", f"load_raw {binary} 0xfe00",
                "fill 0x1100 0xed00 ff", f"mw 0xfdfe {byte_args(entry_word)}"]
    if 0x1100 <= entry_word & ~1 < 0xFDFE:
        commands.append(f"mw 0x{entry_word & ~1:04x} {application}")
    return mspdebug(*commands, "reset", *after_reset, "simio info wd")


def listing(assembler, source, first, last):
    result = run([sys.executable, assembler, source, "--range", f"0x{first:04x}-0x{last:04x}", "--list"])
    if result.returncode != 0:
        sys.exit(f"{source} does not assemble: {result.stderr.strip()}")
    return [(int(a, 16), text) for a, text in re.findall(r"^([0-9a-f]{4}): (.*)$", result.stdout, re.M)]


def normal(text):
    mnemonic, _, operands = text.strip().lower().partition(" ")
    mnemonic = ALIASES.get(mnemonic.removesuffix(".w"), mnemonic.removesuffix(".w"))
    ops = []
    for op in filter(None, (o.strip() for o in operands.split(","))):
        op = re.sub(r"\b(pc|sp|sr)\b", lambda m: "r%d" % ["pc", "sp", "sr"].index(m.group(1)), op)
        ops.append(re.sub(r"0x[0-9a-f]+", lambda m: hex(int(m.group(0), 16)), op))
    return mnemonic, ops


def compare_disassembly(binary, first, rows, name):
    """Each instruction of the assembler's listing against mspdebug's reading of the bytes."""
    instructions = [(a, t) for a, t in rows if not t.endswith(":")]
    length = instructions[-1][0] + 6 - first
    output = mspdebug(f"load_raw {binary} 0x{first:04x}", f"dis 0x{first:04x} {length}")
    seen = {int(a, 16): text for a, text in
            re.findall(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2} )+\s*(.*)$", output, re.M)}
    for address, text in instructions:
        check(normal(seen.get(address, "(none)")) == normal(text),
              f"{name} 0x{address:04x}: listed '{text}', disassembled '{seen.get(address, '(none)')}'")


def parked(regs, sleep):
    return (sleep <= regs["PC"] <= sleep + 4 and regs["SR"] & SR_LPM4 == SR_LPM4
            and regs["SR"] & SR_GIE == 0)


def check_boot(binary, sleep):
    # Present: the entry is flash below the entry word, and even.
    for entry in (0x4000, 0x1100, 0xFDFC):
        output = boot(binary, entry, JMP_HERE, f"step {STEPS_TO_SETTLE}", f"step {STEPS_LATER}")
        regs = snapshots(output)
        if check(len(regs) == 2, f"entry 0x{entry:04x}: no registers from the simulator:\n{output}"):
            for when, r in zip(("at first", "later"), regs):
                check(r["PC"] == entry and r["SR"] & SR_CPUOFF == 0,
                      f"entry 0x{entry:04x}: {when} PC 0x{r['PC']:04x} SR 0x{r['SR']:02x}, not running the application")
            check(0x0200 < regs[0]["SP"] <= 0x0A00 and regs[0]["SP"] % 2 == 0,
                  f"entry 0x{entry:04x}: stack pointer 0x{regs[0]['SP']:04x} is not in RAM")
        check(watchdog_held(output), f"entry 0x{entry:04x}: the watchdog is not held")

    # Absent: erased, the entry word itself, below flash, odd, one byte of the word programmed.
    for entry in (0xFFFF, 0xFDFE, 0x10FE, 0x0000, 0x4001, 0xFF40, 0x40FF):
        output = boot(binary, entry, JMP_HERE, f"step {STEPS_TO_SETTLE}", f"step {STEPS_LATER}")
        regs = snapshots(output)
        if check(len(regs) == 2, f"entry 0x{entry:04x}: no registers from the simulator:\n{output}"):
            for when, r in zip(("at first", "later"), regs):
                check(parked(r, sleep),
                      f"entry 0x{entry:04x}: {when} PC 0x{r['PC']:04x} SR 0x{r['SR']:02x}, not parked")
        check(watchdog_held(output), f"entry 0x{entry:04x}: the watchdog is not held")

    # Every vector but reset, taken from a running application with the watchdog running and
    # interrupts on.
    for irq in range(15):
        vector = 0xFFE0 + 2 * irq
        output = boot(binary, 0x4000, WATCHDOG_ON_EINT_LOOP, f"step {STEPS_TO_SETTLE}",
                      f"simio config irq trigger {irq}", f"step {STEPS_TO_SETTLE}", f"step {STEPS_LATER}")
        regs = snapshots(output)
        if check(len(regs) == 3, f"vector 0x{vector:04x}: no registers from the simulator:\n{output}"):
            check(regs[0]["PC"] == 0x4008 and regs[0]["SR"] & SR_GIE,
                  f"vector 0x{vector:04x}: the application did not run with interrupts on")
            for when, r in zip(("at first", "later"), regs[1:]):
                check(parked(r, sleep),
                      f"vector 0x{vector:04x}: {when} PC 0x{r['PC']:04x} SR 0x{r['SR']:02x}, not parked")
        check(watchdog_held(output), f"vector 0x{vector:04x}: the watchdog is not held")


# Statements the assembler refuses, each with the line it must name.
REFUSED = [
    (".org 0xC000\n mov 2(r5), r6\n", 2),            # indexed mode is not offered
    (".org 0xC000\n nop\n mov r5, #4\n", 3),         # immediate destination
    (".org 0xC000\n mov.l r5, r6\n", 2),             # unknown size
    (".org 0xC000\n frob r5\n", 2),                  # unknown instruction
    (".org 0xC000\n mov #nowhere, r5\n", 2),         # undefined name
    (".org 0xC000\n mov @r3+, r5\n", 2),             # r3 is the constant generator
    (".org 0xC000\n mov r16, r5\n", 2),              # no such register
    (".org 0xC000\n nop\nr5: nop\n", 3),             # a label that reads as a register
    (".org 0xC000\n jmp 0xC800\n", 2),               # out of a jump's reach
    (".org 0xC000\n rra.b r5\n", 2),                 # single-operand byte forms are not offered
    (".org 0xC000\n .word 0x10000\n", 2),            # does not fit
    (".org 0xC000\n nop\n .org 0xC000\n nop\n", 4),  # the same address twice
    (".org 0xBFFE\n nop\n nop\n", 2),                # outside the range
    (".org 0xC001\n nop\n", 2),                      # odd address
]


def check_refusals(assembler, folder):
    source = os.path.join(folder, "bad.s")
    for text, line in REFUSED:
        with open(source, "w") as f:
            f.write(text)
        result = run([sys.executable, assembler, source, "--range", "0xC000-0xC0FF",
                      "-o", os.path.join(folder, "bad.bin")])
        check(result.returncode == 1 and f"{source}:{line}:" in result.stderr,
              f"not refused at line {line} (exit {result.returncode}, '{result.stderr.strip()}'): {text!r}")


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    assembler, source, binary, all_forms = sys.argv[1:]
    rows = listing(assembler, source, 0xFE00, 0xFFFF)
    labels = {text[:-1]: address for address, text in rows if text.endswith(":")}
    if "sleep" not in labels:
        sys.exit(f"{source} has no 'sleep' label (the low-power loop)")
    compare_disassembly(binary, 0xFE00, rows, "boot block")
    check_boot(binary, labels["sleep"])
    with tempfile.TemporaryDirectory() as folder:
        forms_bin = os.path.join(folder, "all_forms.bin")
        result = run([sys.executable, assembler, all_forms, "--range", "0xC000-0xC0FF", "-o", forms_bin])
        if check(result.returncode == 0, f"{all_forms} does not assemble: {result.stderr.strip()}"):
            compare_disassembly(forms_bin, 0xC000, listing(assembler, all_forms, 0xC000, 0xC0FF), "all forms")
        check_refusals(assembler, folder)
    for failure in failures:
        print("FAIL:", failure)
    print("boot block: all checks passed" if not failures else f"{len(failures)} checks failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
