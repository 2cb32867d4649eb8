"""A camera plug-in client of the assistant, written from the protocol's message tables alone.

Every message is one SOCK_SEQPACKET packet: a 24-byte header (bits, size, remote port, local port, voucher, id),
little-endian fields, packed. Descriptors in the body stand for file descriptors that travel beside the packet."""
import fcntl
import os
import socket
import struct

SERVICE = "com.apple.cmio.DPA.Plumora"
NDR = bytes([0, 0, 0, 0, 1, 0, 0, 0])
COMPLEX = 0x80000000
SEND, SEND_ONCE, MAKE_SEND = 17, 18, 20


def fourcc(text):
    return struct.unpack(">I", text.encode())[0]


def service_path(name=SERVICE):
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "plumora", name)


def header(bits, size, message_id, remote=7):
    return struct.pack("<IIIIIi", bits, size, remote, 0, 0, message_id)


def port_descriptor(name, disposition):
    return struct.pack("<IIHBB", name, 0, 0, disposition, 0)


def ool_descriptor(size):
    return struct.pack("<QBBBBI", 0, 0, 1, 0, 1, size)


def memory(data):
    fd = os.memfd_create("plugin-data", os.MFD_ALLOW_SEALING)
    os.write(fd, data)
    return fd


class Reply:
    def __init__(self, data, fds):
        self.data, self.fds = data, fds
        self.bits, self.size, self.remote, self.local, self.voucher, self.id = struct.unpack_from("<IIIIIi", data)

    @property
    def complex(self):
        return bool(self.bits & COMPLEX)

    @property
    def code(self):
        """Return code of the 36-byte form; 0 for a complex success."""
        if self.complex:
            return 0
        assert self.data[24:32] == NDR, self.data[24:32]
        return struct.unpack_from("<i", self.data, 32)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def ool(self):
        """The bytes of the first out-of-line descriptor (at 28) of a complex reply."""
        address, deallocate, copy, _, kind, size = struct.unpack_from("<QBBBBI", self.data, 28)
        assert (address, deallocate, copy, kind) == (0, 1, 1, 1)
        if size == 0:
            assert not self.fds
            return b""
        seals = fcntl.fcntl(self.fds[0], fcntl.F_GET_SEALS)
        assert seals & fcntl.F_SEAL_WRITE and seals & fcntl.F_SEAL_SHRINK, "reply memory must be sealed"
        return os.pread(self.fds[0], size, 0)

    def close(self):
        for fd in self.fds:
            os.close(fd)


class Port:
    """One socket to the assistant: the service port, or a client port that Connect returned."""

    def __init__(self, sock):
        self.sock = sock

    @classmethod
    def service(cls):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        sock.connect(service_path())
        return cls(sock)

    def send(self, data, fds=()):
        socket.send_fds(self.sock, [data], list(fds))

    def receive(self, timeout=5.0):
        self.sock.settimeout(timeout)
        data, fds, flags, _ = socket.recv_fds(self.sock, 65536, 8)
        if not data:
            raise EOFError("the port closed")
        return Reply(data, fds)

    def call(self, data, fds=()):
        self.send(data, fds)
        return self.receive()

    def silent(self, timeout=0.3):
        """True when nothing arrives within the time."""
        try:
            self.receive(timeout)
        except socket.timeout:
            return True
        return False

    # The eighteen requests, in id order.
    def connect(self, pid=1234):
        return self.call(header(0x1513, 36, 1984) + NDR + struct.pack("<i", pid))

    def disconnect(self):
        return self.call(header(0x1513, 24, 1985))

    def get_device_states(self, port_fd):
        body = struct.pack("<I", 1) + port_descriptor(5, SEND_ONCE)
        return self.call(header(COMPLEX | 0x1513, 40, 1986) + body, [port_fd])

    def get_properties(self, guid, port_fd, time, selector, scope, element, disposition=SEND_ONCE):
        name = 6 if port_fd is not None else 0
        body = struct.pack("<I", 1) + port_descriptor(name, disposition) + NDR
        body += struct.pack("<QQIII", guid, time, selector, scope, element)
        return self.call(header(COMPLEX | 0x1513, 76, 1987) + body, [port_fd] if port_fd is not None else [])

    def set_property_state(self, guid, notify, selector, scope, element, data, qualifier=b"", data_count=None):
        fds = [memory(x) for x in (qualifier, data) if x]
        body = struct.pack("<I", 2) + ool_descriptor(len(qualifier)) + ool_descriptor(len(data)) + NDR
        body += struct.pack("<QIIIIII", guid, notify, selector, scope, element, len(qualifier),
                            len(data) if data_count is None else data_count)
        try:
            return self.call(header(COMPLEX | 0x1513, 100, 1988) + body, fds)
        finally:
            for fd in fds:
                os.close(fd)

    def get_property_state(self, guid, selector, scope, element, qualifier=b""):
        fds = [memory(qualifier)] if qualifier else []
        body = struct.pack("<I", 1) + ool_descriptor(len(qualifier)) + NDR
        body += struct.pack("<QIIII", guid, selector, scope, element, len(qualifier))
        try:
            return self.call(header(COMPLEX | 0x1513, 76, 1989) + body, fds)
        finally:
            for fd in fds:
                os.close(fd)

    def get_controls(self, guid, port_fd, time):
        body = struct.pack("<I", 1) + port_descriptor(8, SEND_ONCE) + NDR + struct.pack("<QQ", guid, time)
        return self.call(header(COMPLEX | 0x1513, 64, 1990) + body, [port_fd])

    def set_control(self, guid, control, value, size=48):
        data = header(0x1513, size, 1991) + NDR + struct.pack("<QII", guid, control, value)
        return self.call(data.ljust(size, b"\0")[:size])

    def rs422(self, guid, command, response_length):
        padded = command.ljust((len(command) + 3) // 4 * 4, b"\0")
        size = 48 + len(padded)
        body = NDR + struct.pack("<QI", guid, len(command)) + padded + struct.pack("<I", response_length)
        return self.call(header(0x1513, size, 1992) + body)

    def start_stream(self, guid, frame_fd, scope=fourcc("inpt"), element=1):
        body = struct.pack("<I", 1) + port_descriptor(9, SEND) + NDR + struct.pack("<QII", guid, scope, element)
        return self.call(header(COMPLEX | 0x1513, 64, 1993) + body, [frame_fd])

    def stream_request(self, message_id, guid, scope=fourcc("inpt"), element=1, extra=b""):
        data = NDR + struct.pack("<QII", guid, scope, element) + extra
        return self.call(header(0x1513, 24 + len(data), message_id) + data)

    def stop_stream(self, guid):
        return self.stream_request(1994, guid)

    def get_control_list(self, guid):
        return self.call(header(0x1513, 40, 1995) + NDR + struct.pack("<Q", guid))

    def start_deck_threads(self, guid):
        return self.stream_request(1996, guid)

    def stop_deck_threads(self, guid):
        return self.stream_request(1997, guid)

    def deck_play(self, guid):
        return self.stream_request(1998, guid)

    def deck_stop(self, guid):
        return self.stream_request(1999, guid)

    def deck_jog(self, guid, speed):
        return self.stream_request(2000, guid, extra=struct.pack("<i", speed))

    def deck_cue_to(self, guid, timecode, play_on_cue):
        return self.stream_request(2001, guid, extra=struct.pack("<dI", timecode, play_on_cue))


def client_port(reply):
    """The client port that a Connect reply hands over."""
    assert reply.id == 2084 and reply.complex and reply.size == 40 == len(reply.data), reply.data
    count, name, _, _, disposition, kind = struct.unpack_from("<IIIHBB", reply.data, 24)
    assert (count, disposition, kind) == (1, MAKE_SEND, 0) and name != 0
    assert len(reply.fds) == 1
    return Port(socket.socket(fileno=reply.fds[0]))


def pair():
    """A socket pair: our end, and the end to hand over as a port."""
    return socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)


FRAME_SIZE = 720 * 480 * 4


def parse_frame(reply):
    """Fields of a frame-arrived message, and its pixels."""
    assert reply.id == 3 and reply.size == 144 == len(reply.data) and reply.complex
    assert reply.bits & 0x1F == 19
    address, deallocate, copy, _, kind, size = struct.unpack_from("<QBBBBI", reply.data, 28)
    assert (address, kind) == (0, 1) and size == FRAME_SIZE and len(reply.fds) == 1
    frame_type, host_time = struct.unpack_from("<IQ", reply.data, 44)
    times = [struct.unpack_from("<qiIq", reply.data, 56 + 24 * i) for i in range(3)]
    flags, reserved_count, reserved_time = struct.unpack_from("<IIQ", reply.data, 128)
    pixels = os.pread(reply.fds[0], size, 0)
    reply.close()
    return {"type": frame_type, "host": host_time, "duration": times[0], "pts": times[1], "dts": times[2],
            "flags": flags, "reserved": (reserved_count, reserved_time), "pixels": pixels}
