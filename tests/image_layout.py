"""The boot image's table as the loader reads it: the image info record, the module-info
header and its module records, little-endian and byte-packed. The offsets are the fields'
places in src/modules/image_format.h, whose static_asserts pin them. The table lies in the
image as the firmware lays the PE file out in memory (memory_image)."""
import struct

INFO_MAGIC = b"<< Vrel Bootstrap Image Info >>\0"
INFO_PROCESSED = 36
INFO_HEADER_OFFSET = 80

HEADER_NUM_MODS = 32
HEADER_LOADER_CMDLINE = 40
HEADER_MODS_OFFSET = 48

RECORD_SIZE = 96
RECORD_DATA_OFFSET = 40
RECORD_NAME_OFFSET = 56
RECORD_CMDLINE_OFFSET = 64
RECORD_MD5_ALT_OFFSET = 72
RECORD_MD5_OFFSET = 80
RECORD_ATTR_OFFSET = 88
# The record fields that point to NUL-terminated strings, from the record's first byte.
RECORD_STRING_FIELDS = (RECORD_NAME_OFFSET, RECORD_CMDLINE_OFFSET, RECORD_MD5_ALT_OFFSET,
                        RECORD_MD5_OFFSET)


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def u64(data, at):
    return struct.unpack_from("<Q", data, at)[0]


def header_of(data, info):
    """The module-info header's offset, from the image info record at `info`."""
    return u64(data, info + INFO_HEADER_OFFSET)


def num_mods(data, header):
    return u32(data, header + HEADER_NUM_MODS)


def record_of(data, header, i):
    """The offset of module record `i`."""
    return header + u64(data, header + HEADER_MODS_OFFSET) + RECORD_SIZE * i


def module_start(data, record):
    """The offset of a record's module data (the record's offset is signed)."""
    return record + struct.unpack_from("<q", data, record + RECORD_DATA_OFFSET)[0]


def pe_sections(file):
    """(virtual address, file offset, bytes from the file, virtual size) of each section."""
    coff = u32(file, 0x3C) + 4
    table = coff + 20 + u16(file, coff + 16)
    for i in range(u16(file, coff + 2)):
        s = table + 40 * i
        virtual_size, address = u32(file, s + 8), u32(file, s + 12)
        raw_size, raw = u32(file, s + 16), u32(file, s + 20)
        yield address, raw, min(raw_size, virtual_size or raw_size), virtual_size


def memory_image(file):
    """The PE file as the firmware lays it out in memory: headers, then every section's
    bytes at its virtual address, zeros up to the image size."""
    optional = u32(file, 0x3C) + 24
    size_of_image, size_of_headers = u32(file, optional + 56), u32(file, optional + 60)
    image = bytearray(size_of_image)
    image[:size_of_headers] = file[:size_of_headers]
    for address, raw, n, _ in pe_sections(file):
        image[address:address + n] = file[raw:raw + n]
    return bytes(image)


def placed_back(file, image):
    """The PE file with the bytes of its headers and sections taken from `image`, the
    file as the firmware lays it out in memory."""
    out = bytearray(file)
    size_of_headers = u32(file, u32(file, 0x3C) + 24 + 60)
    out[:size_of_headers] = image[:size_of_headers]
    for address, raw, n, _ in pe_sections(file):
        out[raw:raw + n] = image[address:address + n]
    return bytes(out)


def pe_file_offset(file, address):
    """Where the byte the firmware places at `address` from the load address lies in the
    PE file."""
    for start, raw, n, _ in pe_sections(file):
        if start <= address < start + n:
            return raw + address - start
    raise ValueError(f"no section of the PE file holds file bytes for address {address:#x}")
