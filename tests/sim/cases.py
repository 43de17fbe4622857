"""The golden bootsim runs: for each case the boot set to pack, how bootsim runs it and the
status it must end with. The expected serial log, firmware console and report of a case
are expected/NAME.log, expected/NAME.err and expected/NAME.json."""

# Fixture programs (tests/fixtures) and the small plain file the runner writes.
KERNEL = "kernel.elf"
KERNEL_HYP = "kernel-hyp.elf"
PAGER0 = "pager0.elf"
ROOTTASK = "roottask.elf"
PLAIN = "plain.txt"
# A module of one byte: a file holding only a newline.
NEWLINE = "newline.txt"
BIG = "big.bin"
# The kernel made fixed (its PT_DYNAMIC segment is gone), with its code segment in the last
# bytes of the address space, outside RAM; the runner makes it from KERNEL.
KERNEL_TOP = "kernel-top.elf"
# The kernel whose node-1 page names a version of its own, "release 3"; the runner makes it
# from KERNEL.
KERNEL_RELEASE_3 = "kernel-release-3.elf"

# The kernel whose kernel options records carry 0xa5 where the loader describes its serial
# port; the runner makes it from KERNEL.
KERNEL_DIRTY_UART = "kernel-dirty-uart.elf"

# Every packed set places its first module here, whatever the loader's own size.
FIRST_MODULE_OFFSET = 0x40000

# Exit statuses of bootsim.
KERNEL_CALLED, HALTED, KEYS_RAN_OUT, REBOOTED = 0, 3, 4, 5

# A key for the reboot prompt, so that a panic ends in the reboot.
REBOOT_KEY = ["--keys", "x"]


class Module:
    def __init__(self, role, file, name, args="", attrs=()):
        self.role, self.file, self.name, self.args = role, file, name, args
        self.attrs = list(attrs)

    def pack_args(self, fixtures):
        spec = fixtures[self.file] + (f"={self.args}" if self.args else "")
        out = [f"--{self.role}", spec, "--name", self.name]
        for a in self.attrs:
            out += ["--attr", a]
        return out


def kernel(args="", file=KERNEL, attrs=()):
    return Module("kernel", file, "boot/kernel", args, attrs)


def pager0(name="boot/pager0", attrs=()):
    return Module("pager0", PAGER0, name, attrs=attrs)


def roottask(name="boot/roottask", args="", attrs=()):
    return Module("roottask", ROOTTASK, name, args, attrs)


def plain(i):
    return Module("module", PLAIN, f"cfg/plain{i:03d}", f"-index={i}")


def standard(kernel_args=""):
    return [kernel(kernel_args), pager0(), roottask()]


def plain_modules(total):
    """A kernel, Pager0 and root task, then plain modules up to `total` records."""
    return standard() + [plain(i) for i in range(3, total)]


def mem_ranges(count):
    """"-mem=" options for `count` ranges of 16 MiB, 16 MiB apart, from 0x48000000 on."""
    return " ".join(f"-mem=16M@{0x48000000 + i * 0x2000000:#x}" for i in range(count))


class Case:
    def __init__(self, name, modules=None, cmdline="", sim=(), status=KERNEL_CALLED,
                 loader="rcar3", packed=True, pack=()):
        self.name, self.cmdline, self.sim = name, cmdline, list(sim)
        self.modules = standard() if modules is None else modules
        self.status, self.loader, self.packed = status, loader, packed
        # Further options for bootimage pack.
        self.pack = list(pack)

    @property
    def report(self):
        return self.status == KERNEL_CALLED


CASES = [
    # One node, the R-Car r8a7795 ES2.0 with its four banks; kernel options, a plain module.
    Case("one_node", modules=standard("-serial_esc -tbuf_entries=0x80 -kmo_cmd=go")
         + [Module("module", PLAIN, "cfg/setup.cfg", "--verbose")]),
    Case("one_node_qemu", loader="qemu", sim=["--platform", "qemu-virt"]),
    # Loaded lower than usual: the image info record is adapted to the new place.
    Case("load_address", sim=["--load-address", "0x50000000"]),
    # Nodes 0 and 1, each with its own Pager0 and root task: node 1's images must move, and
    # node 1's page gets node 0's strings in place of its own "release 3".
    Case("two_nodes", sim=["--nodes", "2"],
         modules=[kernel(file=KERNEL_RELEASE_3),
                  pager0("boot/pager0-n0", ["nodes=0"]),
                  roottask("boot/roottask-n0", attrs=["nodes=0"]),
                  pager0("boot/pager0-n1", ["nodes=1"]),
                  roottask("boot/roottask-n1", attrs=["nodes=1"])]),
    # Whatever the kernel's records hold where the serial port is described, the loader
    # writes the whole description: bytes it does not set are zero.
    Case("kernel_options_uart_dirty", modules=[kernel(file=KERNEL_DIRTY_UART), pager0(),
                                               roottask()]),
    # Nodes 1 and 2; the kernel has a page for node 1 only, so node 2 is passed over.
    Case("first_node_page_only", sim=["--nodes", "2", "--first-node", "1"]),
    # As many nodes as the loader handles; only node 0 has programs.
    Case("nodes_most", modules=[kernel(), pager0(attrs=["nodes=0"]),
                                roottask(attrs=["nodes=0"])],
         sim=["--nodes", "256"]),
    # Every node loads its own copies of the shared Pager0 and root task, two used regions a
    # node: 146 nodes fill the used-regions list to its last slot (the boot then stops at the
    # kernel info page's room for memory descriptors); one plain module more overflows it.
    Case("regions_full", sim=["--nodes", "146"] + REBOOT_KEY, status=REBOOTED),
    Case("regions_one_too_many", modules=standard() + [plain(3)],
         sim=["--nodes", "146"] + REBOOT_KEY, status=REBOOTED),
    Case("no_pager0", modules=[kernel(), roottask()]),
    Case("no_roottask", modules=[kernel(), pager0()]),
    Case("noserial_no_acpi", cmdline="-noserial", sim=["--acpi", "none"]),
    Case("wait_key", cmdline="-wait", sim=["--keys", "k"]),
    Case("wait_no_keys", cmdline="-wait", status=KEYS_RAN_OUT),
    # The firmware left the SCIF's receiver stopped by an overrun: the key wait restarts it.
    Case("wait_key_overrun", cmdline="-wait", sim=["--keys", "k", "--overrun"]),
    Case("mem_taken", cmdline="-mem=0x10000000@0x48000000"),
    Case("mem_two", cmdline="-mem=256M@1G -mem=1G@0x600000000"),
    # A one-byte definition is valid, though the RAM list drops a region of one byte.
    Case("mem_one_byte", cmdline="-mem=256M@0x48000000 -mem=1@0x60000000"),
    # The last two pass the top of the address space, the very last by one byte.
    Case("mem_ignored",
         cmdline="-mem=256M -mem=0@0x48000000 -mem=x@0 -mem=64m@0x48000000"
                 " -mem=0x2000@0xfffffffffffff000 -mem=0x1001@0xfffffffffffff000"),
    Case("mem_overlap", cmdline="-mem=256M@0x48000000 -mem=16M@0x4f000000",
         sim=REBOOT_KEY, status=REBOOTED),
    Case("maxmem", cmdline="-maxmem=1024"),
    # A used region up to the last address stays whole; the boot stops when the kernel loads.
    Case("kernel_at_top", modules=[kernel(file=KERNEL_TOP), pager0(), roottask()],
         sim=REBOOT_KEY, status=REBOOTED),
    # As many ranges as the RAM list holds, and one more; none of them touch, so none merge.
    Case("mem_full", cmdline=mem_ranges(32)),
    Case("mem_one_too_many", cmdline=mem_ranges(33), sim=REBOOT_KEY, status=REBOOTED),
    # The boot modules go to the page behind RAM base + "-modaddr".
    Case("modaddr_unaligned", cmdline="-modaddr 0x1001"),
    Case("modaddr_blank", cmdline="-modaddr 0x2000000"),
    Case("modaddr_equals", cmdline="-modaddr=0x100"),
    Case("modaddr_missing", cmdline="-modaddr"),
    Case("modaddr_bogus", cmdline="-modaddr 0xffffffffb7ffffff", sim=REBOOT_KEY,
         status=REBOOTED),
    # Above every bank of the r8a7795: nowhere to put the modules.
    Case("modaddr_above_ram", cmdline="-modaddr 0x700000000", sim=REBOOT_KEY,
         status=REBOOTED),
    Case("presetmem", cmdline="-mem=32M@0x48000000 -presetmem=0x1a5"),
    Case("utest_fits", modules=standard("-utest_opts=abc def")),
    Case("utest_truncated", modules=standard("-utest_opts=abcdefghijkl"),
         sim=["--nodes", "2"]),
    Case("modules_128", modules=plain_modules(128)),
    # More than the loader boots: the image tool packs it for this test only.
    Case("modules_129", modules=plain_modules(129), sim=REBOOT_KEY, status=REBOOTED,
         pack=["--allow-too-many-modules"]),
    Case("hyp_el1", modules=[kernel(file=KERNEL_HYP), pager0(), roottask()],
         sim=["--el", "1"] + REBOOT_KEY, status=REBOOTED),
    Case("hyp_el2", modules=[kernel(file=KERNEL_HYP), pager0(), roottask()], sim=["--el", "2"]),
    Case("non_hyp_el1", sim=["--el", "1"]),
    Case("r8a7796", sim=["--prr", "0x5210"]),
    Case("unknown_product", sim=["--prr", "0x5510"]),
    Case("no_platform", sim=["--platform", "none"], status=HALTED),
    Case("unprocessed_loader", packed=False, sim=REBOOT_KEY, status=REBOOTED),
    # The only kernel is meant for node 1.
    Case("no_kernel", modules=[kernel(attrs=["nodes=1"]), pager0(), roottask()],
         sim=REBOOT_KEY, status=REBOOTED),
    # The kernel has pages for nodes 0 and 1 only.
    Case("no_kip", sim=["--first-node", "2"] + REBOOT_KEY, status=REBOOTED),
    Case("panic_noserial", cmdline="-noserial -modaddr 0xffffffffffffffff", status=REBOOTED),
    # The firmware keeps the top of the first bank (its code, the loader's stack, its heap
    # and tables): presetting the RAM that "-mem=" defines there leaves it alone. The image
    # lies outside that RAM, so that the log does not depend on the loader's size.
    Case("presetmem_firmware", cmdline="-mem=128M@0x78000000 -presetmem=0xa5",
         sim=["--load-address", "0x50000000"]),
    # A module target inside the firmware's memory: the modules go to the next bank up.
    Case("modaddr_in_firmware", cmdline="-modaddr 0x35d00000"),
    # ... and with the first bank alone there is no room left above the target.
    Case("modaddr_in_firmware_one_bank", cmdline="-mem=0x38000000@0x48000000 -modaddr 0x35d00000",
         sim=REBOOT_KEY, status=REBOOTED),
    # A boot set of 48 MiB, loaded right below the firmware; every module moves intact.
    Case("large_set", modules=standard() + [Module("module", BIG, "data/big.bin")]),
    # The firmware above every bank: no firmware region, the kernel's view as without it.
    Case("firmware_outside", sim=["--firmware", "outside"]),
    # A one-byte module boots, reserved: presetting spares its byte (its digest holds).
    Case("one_byte_module", cmdline="-mem=32M@0x48000000 -presetmem=0x5a",
         modules=standard() + [Module("module", NEWLINE, "cfg/newline")]),
    # RAM that starts inside a page the firmware lists free: its part of the page is free RAM
    # (preset from 0x48000100), the page claimed whole.
    Case("mem_off_page", cmdline="-mem=0xfff00@0x48000100 -mem=0x37f00000@0x48100000 "
         "-presetmem=0x5a"),
    # Firmware memory that crosses the first bank's end: RAM below, nothing behind.
    Case("firmware_across_bank_end", sim=["--firmware", "0x7ff00000-0x800fffff"]),
    # Free memory the firmware cannot map write-back, where the modules were asked to go: it
    # stays the firmware's, and the modules go behind it.
    Case("firmware_uncached", cmdline="-modaddr 0x18000000", sim=["--firmware", "u-boot-uncached"]),
    # U-Boot's device tree copy reaches into the loader's RAM at 0x48000000.
    Case("qemu_u_boot", loader="qemu", sim=["--platform", "qemu-virt", "--firmware", "u-boot"]),
    # EDK2 with 1 GiB: its memory and the image lie in the loader's RAM.
    Case("qemu_edk2_1g", loader="qemu", sim=["--platform", "qemu-virt", "--firmware", "edk2-1g"]),
    # A firmware with a TPM: the command lines into PCR 8, the modules into PCR 9.
    Case("tpm_sha256", modules=standard("-serial_esc -kmo_cmd=go")
         + [Module("module", PLAIN, "cfg/setup.cfg", "--verbose")], sim=["--tpm", "sha256"]),
    # Every module of the table is measured, whichever node receives it, before the images
    # are loaded and free memory is preset over their module files.
    Case("tpm_all_two_nodes", cmdline="-mem=32M@0x48000000 -presetmem=0xaa", sim=["--nodes", "2", "--tpm", "all"],
         modules=[kernel(),
                  pager0("boot/pager0-n0", ["nodes=0"]),
                  roottask("boot/roottask-n0", attrs=["nodes=0"]),
                  pager0("boot/pager0-n1", ["nodes=1"]),
                  roottask("boot/roottask-n1", attrs=["nodes=1"])]),
]

BY_NAME = {c.name: c for c in CASES}
assert len(BY_NAME) == len(CASES), "case names must be unique"
