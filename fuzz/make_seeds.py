#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are committed; this script only documents how they were made and
remakes them (deterministically) when a target's input layout changes.
Usage: fuzz/make_seeds.py
"""
import gzip
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

RULES = (
    "# model ; current revision ; image ; new revision\n"
    "KV1000*;  KV01*  ; kv1000_v2.lod ; KV02*\n"
    "KV2000?X;*;kv2000.lod;2.0.*\r\n"
    "\t\n"
    "KV3000;1.2.3.4.AB;kv3000.lod;1.2.3.5.*;remark\r"
    "KV4000;A?C*D;kv4000.lod;  # new revision with a remark\n"
)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def member(text):
    return gzip.compress(text.encode(), compresslevel=9, mtime=0)


def container():
    write("cfs_container", "rules_pad1", member(RULES) + b"\x01")
    write("cfs_container", "rules_pad8", member(RULES) + b"\x08" * 8)
    write("cfs_container", "empty_text", member("") + b"\x03" * 3)
    write("cfs_container", "text_1024", member("x" * 1023 + "\n") + b"\x01")
    write("cfs_container", "pad0_keeps_all", member(RULES) + b"\x00")
    write("cfs_container", "second_member_ignored",
          member(RULES) + member("KV9;*;other.lod;*\n") + b"\x01")
    cut = member(RULES)
    write("cfs_container", "member_cut_short", cut[: len(cut) // 2] + b"\x01")
    write("cfs_container", "pad_past_start", b"\x1f\x8b\x08\x00\xff")


def lookup():
    cases = {
        "found": ("KV1000A", "KV01X", RULES),
        "up_to_date": ("KV1000A", "KV02Y", RULES),
        "fw_mismatch": ("KV3000", "1.2.3.3.AB", RULES),
        "model_mismatch": ("XX1", "1", RULES),
        "remark_in_field4": ("KV4000", "ABCD", RULES),
        "syntax_three_fields": ("KV1", "1", "KV1;1;a.lod\n"),
        "hash_in_field2": ("KV1", "1", "KV1;1#x;a.lod;2\n"),
        "crlf_and_comments": ("KV5", "7", "#c\r\n\r\n  KV5 ; 7 ; f.lod ; 8 \r\n"),
        "long_new_fw": ("KV6", "1", "KV6;1;f.lod;" + "9" * 47 + "\n"),
        "absent_fields": ("KV7", "1", " ; 1 ; f.lod ; 2\nKV7;;f.lod;2\nKV8;1;;2\n"),
    }
    for name, (model, fw, text) in cases.items():
        write("cfs_lookup", name, f"{model}\0{fw}\0{text}".encode())


def match():
    rows = [("*", ""), ("", ""), ("", "a"), ("abc", "ABC"), ("A?C", "AC"), ("A*", "A"),
            ("*C", "ABD"), ("*?", ""), ("a*?", "a"), ("*ab", "aab"), ("*ABC", "ABABC"),
            ("*aab", "aaab"), ("*?b", "xab"), ("KV02*", "KV02.1.0"), ("1.2.*.?", "1.2.33.4")]
    for i, (pattern, text) in enumerate(rows):
        write("cfs_match", f"row{i:02d}", f"{pattern}\0{text}".encode())


def sense_input(masked, host=0, driver=0, resid=0, keep=0xEE, sense=b"", sb_len=None):
    sb = len(sense) if sb_len is None else sb_len
    return struct.pack("<BBHHiB", masked, sb, host, driver, resid, keep) + sense


def fixed(key, asc, ascq, length=18):
    s = bytearray(length)
    s[0], s[2], s[7], s[12], s[13] = 0x70, key, length - 8, asc, ascq
    return s


def sense():
    write("sense_decode", "good", sense_input(0))
    write("sense_decode", "busy_no_sense", sense_input(0x04))
    write("sense_decode", "unit_attention_fixed",
          sense_input(0x01, driver=0x08, sense=bytes(fixed(6, 0x3F, 0x01))))
    s = fixed(1, 0x00, 0x1D, 32)
    s[18], s[19], s[21], s[30], s[31] = 0x09, 0x0C, 0x04, 0x40, 0x51
    write("sense_decode", "fixed_with_ata_desc", sense_input(0x01, driver=0x08, sense=bytes(s)))
    d = bytes([0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14, 0x09, 0x0C, 0, 0x04, 0, 1, 0, 0, 0, 0, 0,
               0, 0x40, 0x51])
    write("sense_decode", "desc_with_ata_desc", sense_input(0x01, driver=0x08, sense=d))
    write("sense_decode", "desc_other_descriptor",
          sense_input(0x01, driver=0x08, sense=bytes([0x72, 5, 0x24, 0, 0, 0, 0, 4, 0, 2, 0, 0])))
    bit7 = fixed(6, 0x29, 0)
    bit7[0] = 0xF0
    write("sense_decode", "fixed_bit7_set", sense_input(0x01, sense=bytes(bit7)))
    write("sense_decode", "host_timeout", sense_input(0, host=0x03))
    write("sense_decode", "driver_timeout", sense_input(0, driver=0x06))
    write("sense_decode", "sb_len_past_32", sense_input(0x01, sense=bytes(fixed(5, 0x20, 0, 32)),
                                                          sb_len=200))


def ata_text(text, words):
    raw = text.encode().ljust(2 * words, b" ")
    out = bytearray()
    for k in range(words):
        out += bytes([raw[2 * k + 1], raw[2 * k]])
    return out


def identify(model="KV1000-A", fw="KV01", word0=0x0040, marked=False, lba48=False):
    d = bytearray(512)
    d[0:2] = struct.pack("<H", word0)
    d[20:40] = ata_text("SN123456", 10)
    d[46:54] = ata_text(fw, 4)
    d[54:94] = ata_text(model, 20)
    d[120:124] = struct.pack("<I", 1000000)
    if lba48:
        d[166:168] = struct.pack("<H", 1 << 10)
        d[200:208] = struct.pack("<Q", 7814037168)
    return d


def identify_input(first, second=b"", marked=False, mn_len=0, fw_len=0):
    head = bytes([1 if marked else 0, mn_len, fw_len]) + struct.pack("<H", len(second))
    return head + bytes(first) + bytes(second)


def identify_seeds():
    first = identify()
    vendor = bytearray(512)
    vendor[0:10] = b"1.2.3.4.5\0"
    vendor[464:468] = b"ABCD"
    write("identify_text", "marked_dotted", identify_input(first, vendor, marked=True))
    blank_suffix = bytearray(vendor)
    blank_suffix[464:468] = b" \t\r "
    write("identify_text", "marked_blank_suffix", identify_input(first, blank_suffix, True))
    write("identify_text", "unmarked_ignored", identify_input(first, first[:2], mn_len=3))
    other = bytearray(512)
    other[0:2] = b"\x55\xaa"
    other[2:20] = b" 9 8 7 6 5 4 3 2 1"
    write("identify_text", "unmarked_answered", identify_input(first, other, fw_len=9))
    write("identify_text", "lba48_blank_model",
          identify_input(identify(model=" \t\f KV  ", lba48=True), b""))


if __name__ == "__main__":
    container()
    lookup()
    match()
    sense()
    identify_seeds()
