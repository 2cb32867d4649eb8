#!/usr/bin/python3
"""Drives every request of the plug-in protocol against a running assistant, and malformed ones."""
import math
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plugin_client import *  # noqa: E402,F403

NOPE, WHO, SIZE = fourcc("nope"), fourcc("who?"), fourcc("!siz")
INPT, GLOB = fourcc("inpt"), fourcc("glob")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def code_of(reply):
    code = reply.code
    reply.close()
    return code & 0xFFFFFFFF


service = Port.service()

# Only Connect is served on the service port.
check(code_of(service.get_control_list(1)) == NOPE, "a request other than Connect on the service port")
check(code_of(service.call(header(0x1513, 24, 2002))) == 2**32 - 303, "bad id 2002")
reply = service.call(header(0x1513, 24, 1983))
check(reply.id == 2083 and reply.code == -303, "bad id 1983 is answered with id 2083")
reply = service.call(header(0x1513, 24, 0x7FFFFFFF))
check(reply.id == -(2**31) + 99 and reply.code == -303, "the largest id is answered, its reply id wrapping")

client = client_port(service.connect())
check(code_of(client.connect()) == 2**32 - 1, "Connect on a client port fails")

# GetDeviceStates: one record with the GUID and an empty path.
mine, theirs = pair()
reply = client.get_device_states(theirs.fileno())
theirs.close()
check(reply.id == 2086 and reply.size == 56 and reply.u32(52) == 1, "GetDeviceStates reply")
records = reply.ool()
check(len(records) == 520 and records[8:] == bytes(512), "one 520-byte device record")
guid = struct.unpack_from("<Q", records)[0]
check(guid != 0, "the device has a GUID")

# GetProperties: six device shadows and ten stream ones; the port hears of the next change once.
notify_mine, notify_theirs = pair()
reply = client.get_properties(guid, notify_theirs.fileno(), 0, fourcc("****"), fourcc("****"), 0xFFFFFFFF)
notify_theirs.close()
addresses = reply.ool()
check(reply.u32(52) == 16 and len(addresses) == 16 * 12, "GetProperties lists 16 addresses")
listed = {struct.unpack_from("<III", addresses, 12 * i) for i in range(16)}
check((fourcc("pfta"), INPT, 1) in listed and (fourcc("gone"), GLOB, 0) in listed, "stream and device shadows")
check(code_of(client.get_properties(guid, None, 0, fourcc("****"), fourcc("****"), 0xFFFFFFFF,
                                    disposition=SEND)) == 2**32 - 300, "a port carrying a send right")

# GetPropertyState.
reply = client.get_property_state(guid, fourcc("pfta"), INPT, 1)
check(reply.ool() == struct.pack("<IIII", 0, 32, 720, 480), "the one frame format is ARGB 720 x 480")
reply = client.get_property_state(guid, fourcc("nfr#"), INPT, 1, struct.pack("<I", 0))
check(reply.ool() == struct.pack("<d", 30000 / 1001), "type 0 has one rate")
check(code_of(client.get_property_state(guid, fourcc("nfr#"), INPT, 1, struct.pack("<I", 3))) == WHO,
      "rates of a type the stream lacks")
check(code_of(client.get_property_state(guid, fourcc("nfr#"), INPT, 1, b"\0\0")) == SIZE, "a short qualifier")
check(code_of(client.get_property_state(guid, fourcc("oink"), GLOB, 1)) == WHO, "hog mode at element 1")
reply = client.get_property_state(guid, fourcc("pft "), INPT, 1)
check(reply.ool() == struct.pack("<I", 7), "the stream starts with frame type 7")
reply = client.get_property_state(guid, fourcc("pmn3"), INPT, 1)
check(len(reply.ool()) == 4, "32-bit stream values have 4 bytes")
check(code_of(client.get_property_state(guid + 1, fourcc("pft "), INPT, 1)) == 0xE00002C0, "an unknown GUID")

# SetPropertyState: frame type and rate are checked before anything changes.
check(code_of(client.set_property_state(guid, 1, fourcc("pft "), INPT, 1, struct.pack("<I", 0))) == 0,
      "selecting frame type 0")
check(notify_mine.recv(64)[20:24] == struct.pack("<i", 2), "the registered port hears the change")
check(notify_mine.recv(64) == b"", "and then closes: one notice per registration")
for frame_type in (3, 11, 0xFFFFFFFF):
    check(code_of(client.set_property_state(guid, 0, fourcc("pft "), INPT, 1, struct.pack("<I", frame_type)))
          == NOPE, "frame type %d refused" % frame_type)
check(code_of(client.set_property_state(guid, 0, fourcc("nfrt"), INPT, 1, struct.pack("<d", 30.0))) == NOPE,
      "an unlisted rate")
reply = client.get_property_state(guid, fourcc("pft "), INPT, 1)
check(reply.ool() == struct.pack("<I", 0), "frame type stays 0")
check(code_of(client.set_property_state(guid, 0, fourcc("pmn1"), INPT, 1, b"\1\0")) == SIZE, "a wrong size")
check(code_of(client.set_property_state(guid, 0, fourcc("pmn1"), INPT, 1, struct.pack("<I", 9), data_count=5))
      == 2**32 - 300, "a data count that differs from the descriptor")
check(code_of(client.set_property_state(guid, 0, fourcc("zzzz"), GLOB, 0, b"\1")) == WHO, "an unknown property")

# Controls: none published.
controls_mine, controls_theirs = pair()
reply = client.get_controls(guid, controls_theirs.fileno(), 0)
controls_theirs.close()
check(reply.u32(52) == 0 and reply.ool() == b"", "GetControls returns nothing")
reply = client.set_control(guid, 1, 5)
check(reply.size == 40 and reply.code == 0 and reply.u32(36) == 0, "SetControl answers the new value 0")
check(code_of(client.set_control(guid, 1, 5, size=44)) == 2**32 - 304, "SetControl of 44 bytes")
check(code_of(client.set_control(guid, 1, 5, size=52)) == 2**32 - 304, "SetControl of 52 bytes")
check(b"<array/>" in client.get_control_list(guid).ool(), "the control list is an empty array")

# With no descriptor left, a request whose answer needs one is answered with the allocation failure, and the
# assistant serves on once descriptors are free again.
# The undefined-behaviour checker tests whether an object's memory can be read through a pipe, so with no
# descriptor left it takes the caught exception for a broken object and ends the assistant: the step runs in the
# builds without it.
assistant_pid = int(os.environ.get("ASSISTANT_PID", "0"))
if "undefined" in os.environ.get("PLUMORA_SANITIZERS", ""):
    print("skipped under the undefined-behaviour checker: the allocation failure at no free descriptor")
elif assistant_pid:
    import resource

    def descriptors():
        return {int(name) for name in os.listdir("/proc/%d/fd" % assistant_pid)}

    # The assistant's own threads open and close descriptors now and then; a request answered while one of them had
    # just freed a descriptor below the limit proves nothing, and is asked again.
    limits = resource.prlimit(assistant_pid, resource.RLIMIT_NOFILE)
    for attempt in range(5):
        before = descriptors()
        lowest_free = next(n for n in range(len(before) + 1) if n not in before)
        resource.prlimit(assistant_pid, resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
        try:
            code = code_of(client.get_control_list(guid))
            unchanged = descriptors() == before
        finally:
            resource.prlimit(assistant_pid, resource.RLIMIT_NOFILE, limits)
        if code == 2**32 - 1 or unchanged:
            break
    check(code == 2**32 - 1, "an answer that cannot be allocated")
    check(b"<array/>" in client.get_control_list(guid).ool(), "the assistant serves on after an allocation failure")

# The serial command: capped, and at most the asked length written.
reply = client.rs422(guid, b"\x20\x01\x02\x03\x04", 2)
check(len(reply.data) == 60 and reply.u32(52) == 2 and reply.ool() == b"\1\2", "RS422 with 2 bytes of room")
reply = client.rs422(guid, b"\x20", 0xFFFFFFFF)
response = reply.ool()
check(reply.u32(52) == 4 and len(response) == 512 and response[:4] == b"\1\2\3\4", "RS422 response is capped")
check(code_of(client.rs422(guid + 1, b"\x20", 8)) == 0xE00002C0, "RS422 to an unknown GUID")
big = header(0x1513, 48 + 516, 1992) + NDR + struct.pack("<QI", guid, 513) + bytes(516) + struct.pack("<I", 4)
check(code_of(client.call(big)) == 2**32 - 304, "RS422 with n = 513")
odd = header(0x1513, 52, 1992) + NDR + struct.pack("<QI", guid, 5) + bytes(4) + struct.pack("<I", 4)
check(code_of(client.call(odd)) == 2**32 - 304, "RS422 with n = 5 must be 56 bytes")

# A stream: the placeholder arrives.
frames_mine, frames_theirs = pair()
check(code_of(client.start_stream(guid, frames_theirs.fileno())) == 0, "StartStream")
frames_theirs.close()
frames_mine.settimeout(5)
data, fds, _, _ = socket.recv_fds(frames_mine, 4096, 4)
frame = parse_frame(Reply(data, fds))
check(frame["pixels"][:4] == bytes([255, 50, 50, 50]), "the placeholder's corner is opaque dark grey")
check(frame["type"] == 0 and frame["duration"][:2] == (1000, 30001), "frame type 0, 1000/30001 s a frame")
check(frame["pts"][1] == 30001 and frame["dts"][2] == 0, "time stamps")
check(code_of(client.stop_stream(guid)) == 0, "StopStream")

# The deck.
check(code_of(client.start_deck_threads(guid)) == 0, "StartDeckThreads")
check(code_of(client.deck_jog(guid, -5)) == 0, "DeckJog")
check(code_of(client.deck_play(guid)) == 0, "DeckPlay")
check(code_of(client.deck_stop(guid)) == 0, "DeckStop")
check(code_of(client.deck_cue_to(guid, math.nan, 1)) == NOPE, "a cue to NaN")
check(code_of(client.deck_cue_to(guid, math.inf, 1)) == NOPE, "a cue to infinity")
check(code_of(client.deck_cue_to(guid, 12.4, 256)) == 0, "DeckCueTo")
check(code_of(client.stop_deck_threads(guid)) == 0, "StopDeckThreads")
reply = client.get_property_state(guid, fourcc("deck"), INPT, 1)
check(len(reply.ool()) == 12, "the deck record has 12 bytes")

# Malformed packets.
check(code_of(client.call(header(0x1513, 28, 1985) + bytes(4))) == 2**32 - 304, "Disconnect of 28 bytes")
check(code_of(client.call(header(0x1513, 99, 1985))) == 2**32 - 304, "a size field that is not the length")
lost_mine, lost_theirs = pair()
body = struct.pack("<I", 1) + port_descriptor(5, SEND_ONCE)
check(code_of(client.call(header(COMPLEX, 40, 1986) + body)) == 2**32 - 300, "a port named but not sent")
check(code_of(client.call(header(0x1513, 24, 1985), [lost_theirs.fileno()])) == 2**32 - 300,
      "a descriptor beside a simple request")
check(code_of(client.call(header(COMPLEX, 40, 1986) + struct.pack("<I", 2) + port_descriptor(5, SEND_ONCE)))
      == 2**32 - 304, "a wrong descriptor count")
memory_fd = memory(b"x")
check(code_of(client.call(header(COMPLEX, 40, 1986) + body, [memory_fd])) == 2**32 - 300,
      "memory where a port belongs")
os.close(memory_fd)
client.send(bytes(20))
check(client.silent(), "a packet shorter than a header is dropped")
client.send(header(0x1513, 9000, 1985) + bytes(9000 - 24))
check(client.silent(), "a packet larger than 8,192 bytes is dropped")
check(code_of(client.set_control(guid, 1, 5)) == 0, "the port still serves")

# Disconnect, after which the port is gone.
check(code_of(client.disconnect()) == 0, "Disconnect")
try:
    client.set_control(guid, 1, 5)
    check(False, "a request after Disconnect")
except (EOFError, BrokenPipeError, ConnectionResetError):
    pass

print("%d faults" % len(failures))
sys.exit(1 if failures else 0)
