"""SCP packets of the management channels, as the test host's server side speaks them.

An SCP packet is the payload of one media packet: channel id, PRI number (0), packet type
(0 data, 1 INVITE, 2 OK), 0, the APDU's length (32-bit), this segment's length (16-bit), the
segment kind (1 first, 2 middle, 3 last, 4 only), 0, then the segment's bytes. INVITE and OK
carry a one-byte APDU (1 and 2). An APDU is cut into segments of at most MTU - 12 bytes.
"""

import struct

TYPE_DATA, TYPE_INVITE, TYPE_OK = 0, 1, 2
KIND_FIRST, KIND_MIDDLE, KIND_LAST, KIND_ONLY = 1, 2, 3, 4
HEADER_BYTES = 12
CHANNELS = 8
_HEADER = struct.Struct(">BBBBIHBB")

# name: (media channel, users, largest APDU)
MANAGERS = {"fcc": (8, 7, 4000), "hdc": (10, 7, 132096), "ufcc": (9, 6, 450),
            "uhdc": (11, 1, 132096)}
MANAGER_OF_CHANNEL = {channel: name for name, (channel, _, _) in MANAGERS.items()}


class ScpError(ValueError):
    """A packet the server drops; str() is a one-word reason."""


def segments(channel, packet_type, apdu, mtu):
    """The SCP packets that carry `apdu` on `channel`."""
    room = mtu - HEADER_BYTES
    if room < 1:
        raise ValueError("the MTU leaves no room for a segment")
    pieces = [apdu[at:at + room] for at in range(0, len(apdu), room)] or [b""]
    out = []
    for index, piece in enumerate(pieces):
        if len(pieces) == 1:
            kind = KIND_ONLY
        elif index == 0:
            kind = KIND_FIRST
        elif index == len(pieces) - 1:
            kind = KIND_LAST
        else:
            kind = KIND_MIDDLE
        out.append(_HEADER.pack(channel, 0, packet_type, 0, len(apdu), len(piece), kind, 0)
                   + piece)
    return out


def parse(packet):
    """(channel, type, APDU length, kind, segment bytes), or raises ScpError."""
    if len(packet) < HEADER_BYTES:
        raise ScpError("short")
    channel, pri, packet_type, _, apdu_length, length, kind, _ = _HEADER.unpack(
        packet[:HEADER_BYTES])
    if pri != 0:
        raise ScpError("pri")
    if channel >= CHANNELS:
        raise ScpError("channel")
    if packet_type > TYPE_OK:
        raise ScpError("type")
    if kind not in (KIND_FIRST, KIND_MIDDLE, KIND_LAST, KIND_ONLY):
        raise ScpError("kind")
    if HEADER_BYTES + length > len(packet):
        raise ScpError("length")
    return channel, packet_type, apdu_length, kind, packet[HEADER_BYTES:HEADER_BYTES + length]


class Reassembler:
    """Joins the segments of one channel; a segment out of order drops the APDU under way."""

    def __init__(self, largest):
        self.largest = largest
        self.flush()

    def flush(self):
        self._parts = None
        self._length = 0

    def feed(self, kind, apdu_length, piece):
        """The complete APDU, or None while one is under way; raises ScpError."""
        if kind in (KIND_FIRST, KIND_ONLY):  # a new APDU replaces one left unfinished
            if apdu_length > self.largest:
                raise ScpError("size")
            self._parts, self._length = [], apdu_length
        elif self._parts is None or apdu_length != self._length:
            self.flush()
            raise ScpError("order")
        self._parts.append(piece)
        got = sum(len(part) for part in self._parts)
        if got > self._length or (kind in (KIND_LAST, KIND_ONLY)) != (got == self._length):
            self.flush()
            raise ScpError("length")
        if got < self._length:
            return None
        apdu = b"".join(self._parts)
        self.flush()
        return apdu
