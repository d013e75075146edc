#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/seed-*.

The seeds are valid inputs of each target's own format (see the target's
source): clean runs and a few well-known bad answers, from which the fuzzer
mutates. Run it again after changing a target's input format; inputs that
the fuzzer found later live beside the seeds under their SHA-1 names.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v): return struct.pack('<B', v & 0xFF)
def u16(v): return struct.pack('<H', v & 0xFFFF)
def u32(v): return struct.pack('<I', v & 0xFFFFFFFF)


def piece(b): return u16(len(b)) + b


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'seed-' + name), 'wb') as f:
        f.write(data)


# --- envelope: code, sub, request length, room, flags, byte count, then
# the bytes from offset 28 of the answer (the EXT_IOCTL block, then data).
def ext(status=0, detail=0, reqlen=0, resplen=0, sub=1):
    b = b'LVRS\0\0\0\0' + u16(1) + u16(5) + u16(sub) + u16(0)
    b += u32(status) + u32(detail) + u32(0) + u32(reqlen) + u32(resplen)
    return b + b'\0' * 52


def envelope():
    node = bytes(range(256)) * 3
    cases = {
        'success': (0xF0001001, 1, 0, 696, 2, 812, ext(0, 0, 0, 696) + node[:696]),
        'short-answer': (0xF0001001, 1, 0, 696, 2, 20, ext(0, 0, 0, 20) + node[:20]),
        'more-data': (0xF0001001, 1, 0, 696, 2, 812, ext(16, 0, 0, 1000) + node[:696]),
        'scsi-check': (0xF0001009, 0, 388, 388, 7, 504, ext(15, 2, 388, 388) + node[:388]),
        'scsi-other': (0xF0001009, 0, 388, 388, 7, 504, ext(15, 8, 388, 388)),
        'invalid-index': (0xF0001001, 3, 16, 60, 3, 176, ext(9, 0, 16, 60)),
        'mailbox': (0xF0001001, 2, 0, 56, 2, 172, ext(11, 0, 0, 56)),
        'under-envelope': (0xF0001001, 1, 0, 696, 2, 100, ext(0, 0, 0, 696)),
        'no-room': (0xF0001003, 0, 8, 0, 1, 124, ext(0, 0, 8, 0)),
    }
    for name, (code, sub, req, room, flags, count, over) in cases.items():
        write('envelope', name, u32(code) + u16(sub) + u32(req) + u32(room) +
              u8(flags) + u32(count) + over)


# --- driver: u8 calls, u8 which, u8 capacity, then one changed answer per
# driver request in order (u8 mask, fields, u16 n, bytes).
# --- driver: u8 call, u8 which, u8 room, then one changed answer per
# request in order (u8 mask, fields, u16 n, bytes). The calls, in order:
DRIVER_CALLS = ['open', 'adapter', 'port', 'discovered', 'by-wwn', 'events',
                'statistics', 'ct', 'rnid-mgmt', 'rnid', 'rnid-v2', 'els',
                'inquiry', 'report-luns', 'read-capacity', 'mapping', 'poll']


def change(mask=0, status=None, detail=None, resplen=None, count=None, over=b''):
    b = u8(mask)
    for bit, v in ((1, status), (2, detail), (4, resplen), (8, count)):
        if mask & bit:
            b += u32(v)
    return b + piece(over)


def driver():
    clean = change()
    for call, name in enumerate(DRIVER_CALLS):
        for which in (0, 1, 5):
            write('driver', 'clean-%s-%d' % (name, which), u8(call) + u8(which) + u8(64))
        write('driver', name + '-fails', u8(call) + u8(0) + u8(64) + change(1, status=1))
        write('driver', name + '-index', u8(call) + u8(0) + u8(64) + change(1, status=9))
        write('driver', name + '-long', u8(call) + u8(0) + u8(64) + change(4, resplen=5000))
        write('driver', name + '-short', u8(call) + u8(0) + u8(64) + change(8, count=60))
        write('driver', name + '-rejected', u8(call) + u8(0) + u8(200) +
              change(5, status=0, resplen=300, over=b'\x01\x00\x00\x00\x00\x0b' + b'\xee' * 40))
        write('driver', name + '-scsi-status', u8(call) + u8(1) + u8(3) +
              change(3, status=15, detail=2))
    # The open's chip says another chip; a version text without digits.
    write('driver', 'open-chip-extended', u8(0) + u8(0) + u8(8) + clean +
          change(over=b'\0\0' * 4 + b'\x10\x84'))
    write('driver', 'open-version-text', u8(0) + u8(0) + u8(8) +
          change(over=b'\0' * 96 + b'v.x.9999999999999999999'))
    write('driver', 'discovered-garbage', u8(3) + u8(0) + u8(8) +
          change(5, status=0, resplen=0xFFFFFFFF, over=b'\xff' * 60) +
          change(over=b'\x09' * 8) * 4)
    write('driver', 'target-list-count', u8(4) + u8(0) + u8(8) + change(over=u32(0xFFFFFFFF)))
    write('driver', 'events-long', u8(5) + u8(0) + u8(40) + change(4, resplen=2048 + 16 * 200))
    # A poll that reads three events (link up, RSCN, RLIR in frame 2).
    write('driver', 'poll-events', u8(16) + u8(0) + u8(8) +
          get_aen([(0x8011, 0, 0), (0x8015, 0x010400, 0), (0x8200, 0, 2)]))


# --- event_store: u8 slot, per handle (3) u8 adapter, u8 number flag
# [u8 number], u8 driver; u8 writes + writes (u32 word, u32 value); then
# ops, each u8 op and its fields; driver answers are changed as above.
SLOT = 34324
HEADS, SIZES, TAILS, ADAPTERS = 33284, 33544, 33804, 34064
SHARED = 274592


def word(offset, value): return u32(offset // 4) + u32(value)


def column(p, c, size=32, head=0, tail=0, adapter=0):
    base = SLOT * p
    return (word(base + SIZES + 4 * c, size) + word(base + HEADS + 4 * c, head) +
            word(base + TAILS + 4 * c, tail) + word(base + ADAPTERS + 4 * c, adapter))


def get_aen(records):
    data = b''
    for code, param, frame in records:
        data += u32(code) + u32(param) + u8(frame) + b'\0' * 7
    return change(4, resplen=2048 + 16 * len(records), over=data)


def event_store():
    handles = u8(0) + u8(0) + u8(0) + u8(0) + u8(0) + u8(0) + u8(1) + u8(0) + u8(0)
    inuse = word(0, 1) + word(SLOT, 1)
    cols = column(0, 1) + column(0, 2) + column(1, 5, adapter=0) + column(0, 3, adapter=1)
    writes = inuse + cols
    n = len(writes) // 8
    head = u8(0) + handles + u8(n) + writes
    rscn = [(0x8015, 0x010200 + i, 0) for i in range(5)]
    write('event_store', 'fetch-and-drain', head +
          u8(1) + u8(2) + get_aen(rscn) +
          u8(0) + u8(8) + u8(0x10) + u8(32))
    write('event_store', 'event-buffer', head + u8(2) + u8(6) + get_aen(rscn) + u8(0x12) + u8(3) + get_aen([]))
    write('event_store', 'register-unregister', head + u8(3) + change() + change() + u8(4) + change())
    write('event_store', 'rlir-frames', head + u8(1) + u8(0) +
          get_aen([(0x8200, 0, 3), (0x8200, 0, 9), (0x8012, 0, 0)]) + u8(0) + u8(31))
    # Hostile words: a head far outside, a tail at the ring's end, a size
    # that is not 32, written before and between the operations.
    hostile = (column(0, 1, head=0xFFFF0000) + column(0, 2, size=0x7FFFFFFF) +
               column(0, 3, tail=32, adapter=1) + word(SHARED, 0xFFFFFFFF))
    write('event_store', 'hostile-words', u8(0) + handles + u8(len(hostile) // 8) + hostile +
          u8(2) + u8(200) + get_aen(rscn) + u8(0) + u8(255) + u8(5) + word(SLOT * 0 + HEADS + 4, 77) +
          u8(0x10) + u8(40))
    write('event_store', 'full-ring', head + (u8(1) + u8(0) + get_aen(rscn * 6)) * 2 + u8(0) + u8(40))


# --- endpoint_replies: u8 which (0 registry, 1 open, 2 control, 3 close),
# u16 room, then the raw bytes the host sends back.
def reply(*words, tail=b''):
    body = b''.join(u32(w) for w in words) + tail
    return u32(len(body)) + body


def endpoint_replies():
    value = b'svfmpd\0'
    cases = {
        'registry-good': (0, 16, reply(0, 1, len(value), tail=value)),
        'registry-more-data': (0, 4, reply(0, 1, len(value), tail=value)),
        'registry-missing': (0, 16, reply(2, 0, 0)),
        'registry-size-lies': (0, 16, reply(0, 1, 100, tail=value)),
        'registry-cut': (0, 16, u32(20) + u32(0)),
        'open-good': (1, 0, reply(0, 7)),
        'open-long': (1, 0, reply(0, 7, 0)),
        'control-good': (2, 8, reply(0, 8, 8, tail=bytes(range(8)))),
        'control-over-room': (2, 4, reply(0, 8, 8, tail=bytes(range(8)))),
        'control-count-lies': (2, 8, reply(0, 9, 8, tail=bytes(range(8)))),
        'control-counts-more-than-it-carries':
            (2, 8, reply(0, 8, 4, tail=bytes(range(4)))),
        'split-counts-more-than-it-carries':
            (0x82, 8, reply(0, 8, 6, tail=bytes(range(6)))),
        'control-failed': (2, 8, reply(31, 0, 0)),
        'length-over-limit': (2, 8, u32(0x01000001)),
        'close-good': (3, 0, reply(0)),
    }
    for name, (which, room, stream) in cases.items():
        write('endpoint_replies', name, u8(which) + u16(room) + stream)


# --- sim_requests: request bodies, each u16 n then n bytes; the device of
# a control or close is an index into the devices opened for the input
# (0 scsi2, 1 scsi5, 2 PhysicalDrive1, 3 TAPE0).
def text(s): return s.encode()


def registry(key, value):
    return u32(1) + u32(0x80000002) + u16(len(key)) + text(key) + u16(len(value)) + text(value)


def open_req(path): return u32(2) + u32(0xC0000000) + u16(len(path)) + text(path)


def envelope_request(code, sub, payload, room):
    r = max(len(payload), room)
    b = u32(28) + b'LVRS\0\0\0\0' + u32(30) + u32(code) + u32(0) + u32(r + 88)
    b += b'LVRS\0\0\0\0' + u16(1) + u16(5) + u16(sub) + u16(0) + u32(0) * 3
    b += u32(len(payload)) + u32(room) + b'\0' * 52 + payload
    return b


def ioctl(device, code, data, out):
    return u32(3) + u32(device) + u32(code) + u32(len(data)) + u32(out) + data


def miniport(device, code, sub, payload, room):
    env = envelope_request(code, sub, payload, room)
    return ioctl(device, 0x4D008, env, 116 + max(len(payload), room))


def sim_requests():
    reqs = {
        'registry': [registry('HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2', 'Driver'),
                     registry('SOFTWARE\\SNIA\\HBA\\SVFCHB', 'DebugFile')],
        'open-close': [open_req('\\\\.\\scsi2:'), open_req('\\\\.\\Changer0'),
                       u32(4) + u32(0)],
        'queries': [miniport(0, 0xF0001001, 1, b'', 696), miniport(0, 0xF0001001, 2, b'', 56),
                    miniport(1, 0xF0001001, 3, u16(0) + u16(1) + b'\0' * 12, 60),
                    miniport(0, 0xF0001001, 8, b'', 80), miniport(0, 0xF000100F, 1, b'', 256)],
        'events': [miniport(0, 0xF0001003, 0, u32(0xFFFFFFFF) + u32(0), 0),
                   u32(101) + u32(0) + u32(0x8015) + u32(0x010200) + u32(0),
                   u32(101) + u32(0) + u32(0x8200) + u32(0) + u32(4) + b'RLIR',
                   miniport(0, 0xF0001004, 0, b'', 2560), u32(111) + u32(0)],
        'target-list': [miniport(0, 0xF0001007, 106, u32(0), 176136)],
        'scsi-inquiry': [miniport(0, 0xF0001009, 0,
                                  b'\0\0\x03\0\0\0' + b'\0' * 10 + b'\x01\x06' +
                                  b'\x12\0\0\0\x24\0' + b'\0' * 330, 352 + 36)],
        'get-address': [ioctl(2, 0x41018, b'', 8), ioctl(3, 0x41018, b'', 4)],
        'control': [u32(100), u32(102) + u32(0) + u32(1), u32(104) + u32(0) + struct.pack('<Q', 5),
                    u32(105) + u32(0) + u32(0xF0001001) + u32(0xFFFFFFFF) +
                    struct.pack('<qqq', 11, -1, -1) + u32(0) * 4,
                    u32(112) + u32(1) + u32(2) + u32(31) + u32(9), u32(113),
                    u32(107) + u32(0), u32(108), u32(106)],
        'load-topology': [u32(109) + u32(len(b'{"ports": []}')) + b'{"ports": []}',
                          u32(109) + u32(9) + b'{"ports":'],
        'malformed': [b'', u32(1), u32(3) + u32(0) + u32(0x4D008) + u32(100) + u32(0),
                      u32(999)],
    }
    for name, bodies in reqs.items():
        write('sim_requests', name, b''.join(piece(b) for b in bodies))


if __name__ == '__main__':
    envelope()
    driver()
    event_store()
    endpoint_replies()
    sim_requests()
