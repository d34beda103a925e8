"""The Android ABIs: the kind of executable each one runs (its ELF class and machine), the
executables a run was given, one per ABI, the ABIs a device says it runs, in its own order,
and the executable a device gets: the first of its ABIs that one was given for."""

import hashlib
import os
import struct

from .errors import Refused

# The Android ABIs the driver is built for, each with the ELF class and machine of its
# executables: (1, 40) is ELF32 ARM. A directory of executables holds ABI/pm_integration.
ABIS = {"armeabi-v7a": (1, 40), "arm64-v8a": (2, 183), "x86": (1, 3), "x86_64": (2, 62)}
MACHINES = {3: "x86", 40: "ARM", 62: "x86-64", 183: "AArch64"}


def elf_kind(path):
    """(class, machine) of an ELF file, or None for anything else."""
    with open(path, "rb") as file:
        head = file.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[4] not in (1, 2) or head[5] not in (1, 2):
        return None
    return head[4], int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")


def build_id(path):
    """The GNU build id of an ELF file in hex, as readelf -n shows it, from its program
    headers' notes; None when it has none."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    table = struct.unpack_from(order + ("Q" if wide else "I"), data, 0x20 if wide else 0x1c)[0]
    size, count = struct.unpack_from(order + "HH", data, 0x36 if wide else 0x2a)
    for number in range(count):
        at = table + number * size
        kind = struct.unpack_from(order + "I", data, at)[0]
        if kind != 4:  # PT_NOTE
            continue
        offset, length = struct.unpack_from(order + ("4xQ16xQ" if wide else "I8xI"), data,
                                            at + 4)
        end, at = offset + length, offset
        while at + 12 <= end:
            name_size, desc_size, note = struct.unpack_from(order + "III", data, at)
            name = data[at + 12:at + 12 + name_size]
            desc = at + 12 + (name_size + 3) // 4 * 4
            if note == 3 and name == b"GNU\0":  # NT_GNU_BUILD_ID
                return data[desc:desc + desc_size].hex()
            at = desc + (desc_size + 3) // 4 * 4
    return None


def abi_of(kind):
    """The ABI whose executables are of this kind, or None."""
    return next((abi for abi, its in ABIS.items() if its == kind), None)


def executables_of(path):
    """{ABI: path} of EXECUTABLE: one file, for the ABI of its ELF class and machine, or a
    directory of ABI/pm_integration files (the bundle's layout), each of its ABI's kind.
    ValueError says what does not fit; OSError when a file cannot be read."""
    if not os.path.isdir(path):
        kind = elf_kind(path)
        if kind is None:
            raise ValueError("%s is not an ELF executable" % path)
        if abi_of(kind) is None:
            raise ValueError("%s is %s, an executable of no Android ABI the driver is built "
                             "for (%s)" % (path, describe_elf(kind), ", ".join(ABIS)))
        return {abi_of(kind): path}
    found = {}
    for abi, kind in ABIS.items():
        candidate = os.path.join(path, abi, "pm_integration")
        if os.path.isfile(candidate):
            got = elf_kind(candidate)
            if got != kind:
                raise ValueError("%s is %s, not an %s executable (%s)" % (
                    candidate, describe_elf(got) if got else "no ELF file", abi,
                    describe_elf(kind)))
            found[abi] = candidate
    if not found:
        raise ValueError("%s holds no ABI/pm_integration, ABI one of %s" % (
            path, ", ".join(ABIS)))
    return found


def device_abis(facts):
    """The ABIs a device runs, in its own order: ro.product.cpu.abilist from level 21, else
    ro.product.cpu.abi and ro.product.cpu.abi2."""
    listed = [abi.strip() for abi in facts["abilist"].split(",") if abi.strip()]
    return listed or [abi for abi in (facts["abi"].strip(), facts["abi2"].strip()) if abi]


def choose(abis, executables):
    """The first of the device's ABIs that an executable was given for; Refused when there is
    none, in words that name both."""
    chosen = next((abi for abi in abis if abi in executables), None)
    if chosen is None:
        raise Refused("it runs %s; the executables given are for %s" % (
            ", ".join(abis) or "no ABI it names (ro.product.cpu.abi is empty)",
            ", ".join(sorted(executables))))
    return chosen


def describe_elf(kind):
    return "ELF%d %s" % (32 if kind[0] == 1 else 64, MACHINES.get(kind[1], "machine %d" % kind[1]))


def abi_kind(abi):
    """The kind of the executables of an ABI: ELF32 ARM for armeabi-v7a."""
    return describe_elf(ABIS[abi]) if abi in ABIS else abi


def file_digest(path, kind="sha256"):
    """The hex digest of a local file, of hashlib's `kind`."""
    digest = hashlib.new(kind)
    with open(path, "rb") as file:
        for chunk in iter(lambda: file.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def executable_identity(path):
    """{"sha256", "build_id"} of an executable: what tells one build of the product from
    another in the history."""
    return {"sha256": file_digest(path), "build_id": build_id(path)}


def bundle_lines(folder):
    """What a CI log should show of the bundle the runner came in (`folder`, the one that
    holds it): each executable of it, one a line, with its digest and build id; or why there
    is none."""
    found = {}
    single = os.path.join(folder, "pm_integration")
    kind = elf_kind(single) if os.path.isfile(single) else None
    if kind and abi_of(kind):
        found[abi_of(kind)] = single
    else:
        try:
            found = executables_of(folder)
        except (OSError, ValueError):
            return ["no bundle in %s: each run's journal names the digests of the executables "
                    "it was given" % folder]
    lines = ["bundle %s:" % folder]
    for abi in sorted(found):
        identity = executable_identity(found[abi])
        lines.append("  %-12s sha256 %s  build-id %s  %s" % (
            abi, identity["sha256"], identity["build_id"] or "none",
            os.path.relpath(found[abi], folder)))
    return lines
