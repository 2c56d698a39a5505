"""Reads the resources of a PE image: enough to check what torvex build put into a launcher."""
import struct

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST, RT_RCDATA = 3, 14, 16, 24, 10


def resources(image):
    """{(type, id): data} of every resource (first language of each)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0", "not a PE image"
    sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    assert struct.unpack_from("<H", image, optional)[0] == 0x20B, "not a 64-bit image"
    resource_rva = struct.unpack_from("<I", image, optional + 112 + 2 * 8)[0]
    table = optional + optional_size
    spans = []
    for i in range(sections):
        virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        spans.append((rva, max(virtual_size, raw_size), raw_offset))

    def offset(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} lies in no section")

    base = offset(resource_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * i)
            yield name, target

    found = {}
    for type_id, type_dir in entries(0):
        for name_id, name_dir in entries(type_dir & 0x7FFFFFFF):
            _, leaf = next(entries(name_dir & 0x7FFFFFFF))
            data_rva, size = struct.unpack_from("<II", image, base + leaf)
            start = offset(data_rva)
            found[(type_id, name_id)] = image[start:start + size]
    return found


def version_strings(block):
    """The StringFileInfo texts of a version resource, and the fixed file and product versions."""
    strings, fixed = {}, {}

    def parse(data, at, depth):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        end = at + length
        key_start = at + 6
        key_end = key_start
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[key_start:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        if key == "VS_VERSION_INFO":
            ms_file, ls_file, ms_product, ls_product = struct.unpack_from("<IIII", data, value_at + 8)
            fixed["file"] = (ms_file >> 16, ms_file & 0xFFFF, ls_file >> 16, ls_file & 0xFFFF)
            fixed["product"] = (ms_product >> 16, ms_product & 0xFFFF, ls_product >> 16, ls_product & 0xFFFF)
            child = (value_at + value_length + 3) & ~3
        elif kind == 1 and value_length and depth == 3:
            strings[key] = data[value_at:value_at + 2 * value_length].decode("utf-16-le").rstrip("\0")
            child = end
        else:
            child = (value_at + (value_length * (2 if kind == 1 else 1)) + 3) & ~3
        while child < end:
            child = (parse(data, child, depth + 1) + 3) & ~3
        return end

    parse(block, 0, 0)
    return strings, fixed


def stored_checksum(image):
    """The checksum field of the optional header."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    return struct.unpack_from("<I", image, pe + 24 + 64)[0]


def pe_checksum(image):
    """The image checksum as Windows computes it: 16-bit words summed with end-around carry, the
    checksum field read as zero, plus the file length."""
    field = struct.unpack_from("<I", image, 0x3C)[0] + 24 + 64
    data = bytearray(image)
    data[field:field + 4] = b"\0\0\0\0"
    if len(data) % 2:
        data.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16)) + len(image)
