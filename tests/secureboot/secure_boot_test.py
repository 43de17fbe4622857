#!/usr/bin/env python3
"""One case of the Secure Boot tests: packs and signs the demo boot set with the snakeoil
key that Debian's firmware package ships, and boots it under the firmware with Secure Boot
on. Exit status 0 when the case holds, 1 when it does not, 77 when something it needs is
missing. The key is encrypted; it is decrypted into a temporary directory for the run."""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
FIRMWARE_DIR = "/usr/share/qemu-efi-aarch64"
KEY = os.path.join(FIRMWARE_DIR, "PkKek-1-snakeoil.key")
CERT = os.path.join(FIRMWARE_DIR, "PkKek-1-snakeoil.pem")
NEEDED_FILES = (KEY, CERT, "/usr/share/AAVMF/AAVMF_CODE.fd",
                "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd")
NEEDED_TOOLS = ("sbsign", "sbverify", "openssl", "qemu-system-aarch64", "mkfs.vfat", "mcopy")
REFUSED = "Access Denied"
REPORT_END = "=== KERNEL REPORT END ==="


class Failure(Exception):
    pass


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, errors="replace", **kwargs)


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


class Case:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.key = os.path.join(work, "snakeoil.key")
        decrypted = run(["openssl", "pkey", "-in", KEY, "-passin", "pass:snakeoil",
                         "-out", self.key])
        if decrypted.returncode:
            raise Failure("cannot decrypt the snakeoil key: " + decrypted.stderr)
        os.chmod(self.key, 0o600)

    def bootimage(self, *arguments):
        return run([self.args.bootimage, *arguments])

    def pack(self, name, signed, loader=None):
        """The demo boot set as scripts/demo packs it; each module names its digest."""
        demo = self.args.demo
        image = os.path.join(self.work, name)
        cmd = ["pack", "--loader", loader or self.args.loader, "-o", image,
               "--platform", "qemu-virt"]
        for option, file, module_name, extra in (
                ("--kernel", "demo-kernel.elf", "demo-kernel", []),
                ("--pager0", "demo-pager0.elf", "pager0", []),
                ("--roottask", "demo-roottask.elf", "roottask", []),
                ("--module", "hello.txt", "hello.txt", []),
                ("--module", "blob.bin", "blob.bin", ["--attr", "nodes=0"])):
            path = os.path.join(demo, file)
            cmd += [option, f"{path}=md5={md5(path)}", "--name", module_name, *extra]
        if signed:
            cmd += ["--sign-key", self.key, "--sign-cert", CERT]
        packed = self.bootimage(*cmd)
        if packed.returncode:
            raise Failure("packing failed:\n" + packed.stderr)
        if "qemu-virt (qemu-virt): BOOTABLE" not in packed.stdout:
            raise Failure("the check does not call the demo set bootable:\n" + packed.stdout)
        return image

    def boot(self, image):
        boot = run([self.args.qemu_boot, image, "--secure-boot", "--keys", "x",
                    "--timeout", "150", "--stop-on", REFUSED, "--stop-on", REPORT_END])
        print(boot.stdout)
        print(boot.stderr, file=sys.stderr)
        return boot.stdout

    def expect_refused(self, image):
        log = self.boot(image)
        if REFUSED not in log:
            raise Failure(f"the firmware did not refuse the image with '{REFUSED}'")
        if "Vq Bootstrapper" in log:
            raise Failure("the loader ran")

    def signed_boots(self):
        image = self.pack("signed.efi", signed=True)
        listed = self.bootimage("list", image)
        if "signature: signed by /C=US/ST=Colorado/L=Fort Collins/O=SnakeOil" not in listed.stdout:
            raise Failure("list does not name the signer:\n" + listed.stdout)
        log = self.boot(image)
        if REFUSED in log or REPORT_END not in log:
            raise Failure("the signed boot set did not reach the kernel's report")
        if '"md5_ok": false' in log:
            raise Failure("a module arrived changed")

    def unsigned_refused(self):
        self.expect_refused(self.pack("unsigned.efi", signed=False))

    def tampered_refused(self):
        image = self.pack("tampered.efi", signed=True)
        modules = json.loads(self.bootimage("list", image, "--json").stdout)["modules"]
        blob = next(m for m in modules if m["name"] == "blob.bin")
        with open(image, "r+b") as f:
            f.seek(blob["offset"] + blob["size"] // 2)
            byte = f.read(1)[0]
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte ^ 0x01]))
        verified = self.bootimage("verify", image)
        if "blob.bin: MISMATCH" not in verified.stdout:
            raise Failure("the flipped byte is not inside the module:\n" + verified.stdout)
        self.expect_refused(image)

    def pack_refuses_signed_loader(self):
        signed_loader = os.path.join(self.work, "signed-loader.efi")
        signed = run(["sbsign", "--key", self.key, "--cert", CERT, "--output", signed_loader,
                      self.args.loader])
        if signed.returncode:
            raise Failure("sbsign failed: " + signed.stderr)
        output = os.path.join(self.work, "signed.efi")
        refused = self.bootimage("pack", "--loader", signed_loader, "-o", output, "--no-check",
                                 "--kernel", os.path.join(self.args.demo, "demo-kernel.elf"))
        if refused.returncode == 0 or "is signed, and packing would break its signature" not in refused.stderr:
            raise Failure("pack took a signed loader:\n" + refused.stderr)
        if os.path.exists(output):
            raise Failure("pack left a file behind")
        dropped = self.bootimage("pack", "--loader", signed_loader, "-o", output, "--no-check",
                                 "--drop-signature", "--kernel",
                                 os.path.join(self.args.demo, "demo-kernel.elf"))
        if dropped.returncode:
            raise Failure("--drop-signature did not pack the loader:\n" + dropped.stderr)


def missing(args):
    for path in (*NEEDED_FILES, args.loader, args.bootimage):
        if not os.path.exists(path):
            return path
    for tool in NEEDED_TOOLS:
        if not shutil.which(tool):
            return tool
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=["signed_boots", "unsigned_refused", "tampered_refused",
                                         "pack_refuses_signed_loader"])
    parser.add_argument("--bootimage", required=True)
    parser.add_argument("--qemu-boot", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--demo", required=True)
    args = parser.parse_args()
    absent = missing(args)
    if absent:
        print(f"skipped: {absent} is missing")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="secureboot-") as work:
        try:
            getattr(Case(args, work), args.case)()
        except Failure as failure:
            print(f"FAILED: {failure}", file=sys.stderr)
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
