#!/usr/bin/env python3
"""Measured boot of the demo boot set under EDK2 and U-Boot in QEMU, with a software TPM
(swtpm) that has one bank (sha256) or four (sha1, sha256, sha384, sha512) active. After the
boot the TPM is read from the host with tpm2_pcrread, and PCR 8 and PCR 9 must hold what
`bootimage pcr` predicts for the image, and the firmware's event log, read from the guest's
RAM as QEMU saved it at the kernel's report, must hold the predicted events (PCR, text and
digests) and replay to the same values. The loader must log its events without a warning.
The changed case boots the set with one byte of a module changed: PCR 9 must differ from
the unchanged set's prediction and equal the changed one's (the demo set's command lines
carry each module's digest, so PCR 8 changes too).

QEMU's own exit would shut the TPM down and lose its PCRs, so the boot ends at the kernel's
report with QEMU killed; swtpm then saves its volatile state and stops, and is started
again on that state with a TCP server that tpm2_pcrread talks to.

Prints the PCR values read next to the prediction, and the time from the loader's last
line before the measurements to its line after them.

Exit status: 0 passed, 1 failed, 77 skipped (no loader image, firmware or swtpm)."""
import argparse
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "diff"))
sys.path.insert(0, os.path.join(HERE, "..", "firmware"))
import firmware_boot  # noqa: E402
import qemu_vs_bootsim as demo  # noqa: E402

TOOLS = ["swtpm", "swtpm_setup", "swtpm_ioctl", "tpm2_pcrread"]
ALL_BANKS = ["sha1", "sha256", "sha384", "sha512"]
REPORT_END = "=== KERNEL REPORT END ==="
MEASURED = re.compile(r"^  Measured the boot set into PCR 8 and PCR 9: (\d+) events\r?$", re.M)
# The demo set's five modules, each with its command line, and the loader's command line.
EVENTS = 11
BOOT_TIMEOUT = 150
STOP_TIMEOUT = 10
# The firmware's event log (crypto-agile format): its first event carries this signature,
# each later one a digest per algorithm of the log's header.
SPEC_ID = b"Spec ID Event03\0"
ALGORITHMS = {0x4: "sha1", 0xb: "sha256", 0xc: "sha384", 0xd: "sha512"}
EV_IPL = 13
# The module one byte of which the changed case alters, and where.
CHANGED_MODULE, CHANGED_AT = "hello.txt", 0


class Boot:
    def __init__(self, firmware, bank, changed=False):
        self.firmware, self.bank, self.changed = firmware, bank, changed

    @property
    def banks(self):
        return ALL_BANKS if self.bank == "all" else [self.bank]


CASES = {
    "edk2_sha256": Boot("edk2", "sha256"),
    "edk2_all": Boot("edk2", "all"),
    "uboot_sha256": Boot("uboot", "sha256"),
    "uboot_all": Boot("uboot", "all"),
    "edk2_sha256_changed": Boot("edk2", "sha256", changed=True),
}


def free_port_pair():
    """A TCP port P with P + 1 free too: tpm2-tools' swtpm TCTI finds the control channel
    behind the server's port."""
    for _ in range(50):
        with socket.socket() as first, socket.socket() as second:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            try:
                second.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
            return port
    raise demo.Failure("no two neighbouring free TCP ports")


class Swtpm:
    """A software TPM whose state lives in `state`: swtpm_setup activates the one bank
    asked for; a state never set up has the TPM's four banks active."""

    def __init__(self, state, bank):
        self.state = state
        os.makedirs(state, exist_ok=True)
        if bank != "all":
            self.run(["swtpm_setup", "--tpm2", "--tpmstate", state, "--pcr-banks", bank,
                      "--overwrite"])

    def run(self, cmd):
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60)
        if done.returncode:
            raise demo.Failure(f"{' '.join(cmd)} failed:\n{done.stdout}")
        return done.stdout

    def start(self, *channels):
        pid = os.path.join(self.state, "swtpm.pid")
        self.run(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.state}", *channels,
                  "--daemon", "--pid", f"file={pid}",
                  "--log", f"file={os.path.join(self.state, 'swtpm.log')}"])
        with open(pid) as f:
            self.pid = int(f.read())

    def stop(self, ctrl, save):
        """Stops the TPM and waits until it has let go of its state."""
        if save:
            self.run(["swtpm_ioctl", *ctrl, "-v"])
        self.run(["swtpm_ioctl", *ctrl, "-s"])
        deadline = time.monotonic() + STOP_TIMEOUT
        while time.monotonic() < deadline:
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        raise demo.Failure(f"swtpm (process {self.pid}) did not end")


def boot_in_qemu(args, image, firmware, sock, workdir):
    """The serial log and the seconds from the loader's line before the measurements to
    its measurement line."""
    cmd = [args.qemu_boot, image, "--firmware", firmware, "--ram", "1G", "--tpm", sock,
           "--stop-on", REPORT_END, "--timeout", str(BOOT_TIMEOUT),
           "--dump-memory", os.path.join(workdir, "ram.bin")]
    with open(os.path.join(workdir, "qemu-boot.err"), "w") as messages:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=messages)
        log, stamps, line = b"", [], b""
        for chunk in iter(lambda: proc.stdout.read1(4096), b""):
            now = time.monotonic()
            log += chunk
            line += chunk
            while b"\n" in line:
                done, line = line.split(b"\n", 1)
                stamps.append((now, done.decode("latin-1")))
        status = proc.wait()
    text = log.decode("latin-1")
    with open(os.path.join(workdir, "qemu.log"), "w", encoding="latin-1") as f:
        f.write(text)
    if status != 125:
        raise demo.Failure(f"the boot did not reach the kernel's report (status {status})")
    found = [i for i, (_, l) in enumerate(stamps) if MEASURED.match(l)]
    if not found:
        raise demo.Failure("the loader logged no measurements")
    i = found[0]
    return text, stamps[i][0] - stamps[i - 1][0]


def parse_log(memory, start):
    """The events of the log whose header event begins at `start`: (pcr, type, digests by
    bank, data). The log ends where the bytes stop being an event of its algorithms."""
    header_size = struct.unpack_from("<I", memory, start + 28)[0]
    spec = start + 32
    count = struct.unpack_from("<I", memory, spec + 24)[0]
    if count > 8:
        return []
    sizes = dict(struct.unpack_from("<HH", memory, spec + 28 + 4 * i) for i in range(count))
    at, events = spec + header_size, []
    while at + 12 <= len(memory):
        pcr, kind, n = struct.unpack_from("<III", memory, at)
        if pcr > 23 or n != count or kind == 0:
            break
        p, digests = at + 12, {}
        for _ in range(n):
            alg = struct.unpack_from("<H", memory, p)[0]
            if alg not in sizes or alg not in ALGORITHMS:
                return events
            digests[ALGORITHMS[alg]] = memory[p + 2:p + 2 + sizes[alg]].hex()
            p += 2 + sizes[alg]
        size = struct.unpack_from("<I", memory, p)[0]
        events.append((pcr, kind, digests, memory[p + 4:p + 4 + size]))
        at = p + 4 + size
    return events


def loader_events(dump):
    """The loader's events in the firmware's event log, from the guest's RAM: of every copy of
    a log there, the longest one that holds them."""
    with open(dump, "rb") as f:
        memory = f.read()
    best = []
    at = memory.find(SPEC_ID)
    while at >= 32:
        events = [e for e in parse_log(memory, at - 32) if e[1] == EV_IPL and e[0] in (8, 9)]
        if len(events) > len(best):
            best = events
        at = memory.find(SPEC_ID, at + 1)
    return best


def replay(events, banks):
    """PCR 8 and 9 per bank, extended from zero with the events' digests."""
    sizes = {"sha1": 20, "sha256": 32, "sha384": 48, "sha512": 64}
    values = {b: {"8": bytes(sizes[b]), "9": bytes(sizes[b])} for b in banks}
    for pcr, _, digests, _ in events:
        for b in banks:
            old = values[b][str(pcr)]
            values[b][str(pcr)] = hashlib.new(b, old + bytes.fromhex(digests[b])).digest()
    return {b: {pcr: v.hex() for pcr, v in values[b].items()} for b in banks}


def check_event_log(events, prediction, banks):
    """The firmware's log holds the predicted events, and replays to the predicted PCRs."""
    logged = [{"pcr": pcr, "text": data.decode("latin-1"),
               "digests": {b: digests.get(b) for b in banks}} for pcr, _, digests, data in events]
    wanted = [{"pcr": e["pcr"], "text": e["text"], "digests": {b: e["digests"][b] for b in banks}}
              for e in prediction["events"]]
    if logged != wanted:
        raise demo.Failure("the firmware's event log holds other events than predicted:\n"
                           f"logged {json.dumps(logged, indent=1)}")
    replayed = replay(events, banks)
    if replayed != {b: prediction["pcrs"][b] for b in banks}:
        raise demo.Failure(f"the event log replays to {replayed}")
    print(f"the firmware's event log holds the {len(events)} predicted events and replays to "
          "the predicted PCR 8 and PCR 9")


def read_pcrs(swtpm, banks):
    """PCR 8 and 9 of each bank, from the TPM restarted on its saved state."""
    server = free_port_pair()
    ctrl = server + 1
    swtpm.start("--server", f"type=tcp,port={server}", "--ctrl", f"type=tcp,port={ctrl}",
                "--flags", "not-need-init")
    try:
        out = swtpm.run(["tpm2_pcrread", "-T", f"swtpm:host=127.0.0.1,port={server}",
                         "+".join(f"{b}:8,9" for b in banks)])
    finally:
        swtpm.stop(["--tcp", f"127.0.0.1:{ctrl}"], save=False)
    values, bank = {}, None
    for line in out.splitlines():
        m = re.match(r"^\s*(sha\d+):\s*$", line)
        if m:
            bank = m.group(1)
            values[bank] = {}
            continue
        m = re.match(r"^\s*(\d+)\s*:\s*0x([0-9A-Fa-f]+)\s*$", line)
        if m and bank:
            values[bank][m.group(1)] = m.group(2).lower()
    return values


def predict(args, image, bank):
    out = subprocess.run([args.bootimage, "pcr", image, "--bank", bank, "--json"], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)["measurements"]


def changed_demo(args, workdir):
    """The demo folder with one byte of one module changed."""
    folder = os.path.join(workdir, "changed-demo")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(args.demo):
        target = os.path.join(folder, name)
        if os.path.lexists(target):
            os.remove(target)
        if name == CHANGED_MODULE:
            with open(os.path.join(args.demo, name), "rb") as f:
                data = bytearray(f.read())
            data[CHANGED_AT] ^= 1
            with open(target, "wb") as f:
                f.write(data)
        else:
            os.symlink(os.path.abspath(os.path.join(args.demo, name)), target)
    return folder


def run_boot(args, boot):
    # A TPM state left from an earlier run would hold its PCRs.
    for entry in os.listdir(args.workdir):
        if entry.startswith("swtpm-"):
            shutil.rmtree(os.path.join(args.workdir, entry))
    case = demo.CASES["el1"]
    image = os.path.join(args.workdir, "demo-boot-set.efi")
    demo.pack(args, case, image)
    original = image
    if boot.changed:
        image = os.path.join(args.workdir, "demo-boot-set-changed.efi")
        demo.pack(argparse.Namespace(**{**vars(args), "demo": changed_demo(args, args.workdir)}),
                  case, image)
    state = tempfile.mkdtemp(prefix="swtpm-", dir=args.workdir)
    swtpm = Swtpm(state, boot.bank)
    sock = os.path.join(state, "ctrl.sock")
    swtpm.start("--ctrl", f"type=unixio,path={sock}")
    try:
        log, took = boot_in_qemu(args, image, boot.firmware, sock, args.workdir)
    finally:
        swtpm.stop(["--unix", sock], save=True)
    serial = demo.loader_part(log)
    _, report = demo.split_report(serial)
    demo.check_kernel_report(case, report)
    warnings = [l.strip() for l in serial.splitlines() if "WARNING:" in l]
    events = int(MEASURED.search(serial).group(1))
    if warnings or events != EVENTS:
        raise demo.Failure(f"{events} events (expected {EVENTS}), warnings: {warnings}")

    read = read_pcrs(swtpm, ALL_BANKS)
    inactive = [b for b in ALL_BANKS if b not in boot.banks and read.get(b)]
    if inactive:
        raise demo.Failure(f"the TPM has banks active that the case did not ask for: {inactive}")
    measurements = predict(args, image, boot.bank)
    check_event_log(loader_events(os.path.join(args.workdir, "ram.bin")), measurements,
                    boot.banks)
    os.remove(os.path.join(args.workdir, "ram.bin"))
    prediction = measurements["pcrs"]
    problems = []
    for bank in boot.banks:
        for pcr in ("8", "9"):
            got, want = read.get(bank, {}).get(pcr), prediction[bank][pcr]
            print(f"{boot.firmware} {bank} PCR {pcr}: TPM {got}, predicted {want}")
            if got != want:
                problems.append(f"{bank} PCR {pcr}")
    if boot.changed:
        unchanged = predict(args, original, boot.bank)["pcrs"]["sha256"]
        if unchanged["9"] == prediction["sha256"]["9"]:
            problems.append("the changed module leaves PCR 9 as it was")
        print(f"unchanged set's prediction: PCR 8 {unchanged['8']}, PCR 9 {unchanged['9']}")
    if problems:
        raise demo.Failure("the TPM does not hold the prediction: " + ", ".join(problems))
    print(f"measurements under {boot.firmware} with {len(boot.banks)} bank(s): {EVENTS} events "
          f"in {took:.3f} s")


def main():
    return firmware_boot.main_for(__doc__.splitlines()[0], CASES, run_boot, TOOLS)


if __name__ == "__main__":
    sys.exit(main())
