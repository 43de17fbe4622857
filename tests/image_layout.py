"""The boot image's table as the loader reads it: the image info record, the module-info
header and its module records, little-endian and byte-packed. The offsets are the fields'
places in src/modules/image_format.h, whose static_asserts pin them."""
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
