"""Wire format of the test host's media side, written from the protocol alone.

A datagram is [transport header word] + protected envelope; the envelope is a 16-byte clear
header (SPI, sequence number, 60-bit nonce counter), the AES-256-GCM ciphertext of the media
packet with its trailer (zero filler to a multiple of 4, the filler count, 0) and the tag. The
media packet is a 16-byte media header and its payload, padded so the envelope fills whole
16-byte blocks. Nothing here is shared with the client's code.
"""

import struct
from collections import namedtuple

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# Application packets of the data manager (media channel 9, flags 0x08): word A is the type.
APP_TYPES = {2: "ping", 4: "pong", 8: "loss_report", 16: "sleep", 32: "peer_notify",
             64: "rate_report", 256: "invite", 512: "invite_ok", 1024: "bye", 2048: "bye_ok",
             4096: "no_ecn"}
APP_CODES = {name: code for code, name in APP_TYPES.items()}
APP_CHANNEL = 9

FLAG_DATA, FLAG_ACK, FLAG_OUT_OF_SEQUENCE, FLAG_APP = 0x01, 0x02, 0x04, 0x08

# The media channels whose data packets are sequenced and acknowledged: the data manager's
# reliable rows (USB URB and OHCI, legacy audio, HDC, virtual channels, FCC). Imaging (2) is
# not one of them.
RELIABLE_CHANNELS = {4, 6, 8, 10, 12, 16}

HEADER_BYTES = 16
TAG_BYTES = 16
SEQUENCE_WINDOW = 1024  # how far behind the highest sequence number a packet may be
MAX_DATAGRAM = 1564     # the largest datagram a receiver reads

MediaHeader = namedtuple("MediaHeader", "channel flags pad sack seq ack word_a word_b")
_MEDIA_HEADER = struct.Struct(">BBBBHHII")


class WireError(ValueError):
    """A datagram or media packet that a receiver drops; str() is a one-word reason."""


def nonce_seed(salt):
    """The 60-bit counter a sender starts from: the salt in the low word, its low 28 bits above."""
    return ((salt & 0x0FFFFFFF) << 32) | salt


class Sealer:
    """One sending direction: its key, salt and SPI, and the header words of the next packet."""

    def __init__(self, key, salt, spi):
        if len(key) != 32:
            raise ValueError("an AES-256-GCM key has 32 bytes")
        self._aead = AESGCM(key)
        self.salt = salt
        self.spi = spi
        self.sequence = 0
        self.counter = nonce_seed(salt)

    def seal(self, media):
        pad = -(len(media) + 18) % 4
        plaintext = media + bytes(pad) + bytes([pad, 0])
        if (HEADER_BYTES + len(plaintext)) % 16:
            raise WireError("unaligned")  # the media layer pads packets so this cannot happen
        header = struct.pack(">IIII", self.spi, self.sequence, self.counter >> 32,
                             self.counter & 0xFFFFFFFF)
        nonce = struct.pack(">I", self.salt) + header[8:16]
        sealed = header + self._aead.encrypt(nonce, plaintext, header[:8])
        self.sequence = (self.sequence + 1) & 0xFFFFFFFF
        # A plain count: it never repeats under one key, whatever the salt.
        self.counter = (self.counter + 1) % (1 << 60)
        return sealed


class Opener:
    """One receiving direction: the sender's key, salt and SPI, and the receive window."""

    def __init__(self, key, salt, spi):
        if len(key) != 32:
            raise ValueError("an AES-256-GCM key has 32 bytes")
        self._aead = AESGCM(key)
        self.salt = salt
        self.spi = spi
        self.highest = None

    def open(self, envelope):
        """(spi, sequence, media packet), or raises WireError."""
        if len(envelope) < HEADER_BYTES + TAG_BYTES or len(envelope) % 16:
            raise WireError("length")
        header = envelope[:HEADER_BYTES]
        nonce = struct.pack(">I", self.salt) + header[8:16]
        try:
            plaintext = self._aead.decrypt(nonce, envelope[HEADER_BYTES:], header[:8])
        except InvalidTag:
            raise WireError("authentication") from None
        spi, sequence = struct.unpack(">II", header[:8])
        if spi != self.spi:
            raise WireError("spi")
        highest = sequence if self.highest is None else max(self.highest, sequence)
        self.highest = highest
        if highest - sequence > SEQUENCE_WINDOW:
            raise WireError("sequence")
        if len(plaintext) < 2 or plaintext[-2] > 3:  # no room for the trailer, or filler over 3
            raise WireError("pad")
        pad = plaintext[-2]
        return spi, sequence, plaintext[:len(plaintext) - pad - 2]


# ---- media packets -----------------------------------------------------------------------

def media_pad(length, encrypted=True):
    """Filler bytes after a payload of `length`: to 12 modulo 16 when encrypted, else to 6."""
    if encrypted:
        return (12 - length) % 16
    return max(0, 6 - length)


def build_media(channel, flags, seq, ack, word_a, word_b, payload=b"", sack=0, encrypted=True):
    pad = media_pad(len(payload), encrypted)
    header = _MEDIA_HEADER.pack(channel, flags, pad, sack, seq & 0xFFFF, ack & 0xFFFF,
                                word_a & 0xFFFFFFFF, word_b & 0xFFFFFFFF)
    return header + payload + bytes(pad)


def parse_media(media):
    """(MediaHeader, payload without filler), or raises WireError."""
    if len(media) < HEADER_BYTES:
        raise WireError("short")
    header = MediaHeader(*_MEDIA_HEADER.unpack(media[:HEADER_BYTES]))
    if header.pad > len(media) - HEADER_BYTES:
        raise WireError("filler")
    return header, media[HEADER_BYTES:len(media) - header.pad]


# ---- the transport header word -----------------------------------------------------------

# (packet priority, media channel index) of data packets per media channel.
DATA_WORD_FIELDS = {2: (4, 0), 4: (3, 7), 5: (3, 7), 16: (3, 7), 6: (3, 9), 7: (4, 8),
                    8: (6, 1), 9: (4, 2), 10: (5, 3), 11: (5, 3), 13: (5, 4)}
CONTROL_PRIORITY = 3


def congestion_bits(ecn, peer_ecn):
    return 1 if ecn and peer_ecn else (2 if ecn else 0)


def transport_word(channel, control, word_a, priority, ec_bits):
    """The 32-bit word in front of a datagram; EC in bits 28-27, session priority in 26-25."""
    if control:
        if word_a in (APP_CODES["ping"], APP_CODES["pong"]):
            sp, pp = priority, 4
        else:
            sp, pp = CONTROL_PRIORITY, 6
        c, mci = 1, 0
    else:
        pp, mci = DATA_WORD_FIELDS.get(channel, (0, 0))
        sp = CONTROL_PRIORITY if channel == 8 else priority
        c = 0
    return (1 << 31 | (ec_bits & 3) << 27 | (sp & 3) << 25 | (pp & 7) << 22 | c << 21
            | (mci & 0x1F) << 16)


def is_control(header):
    return not header.flags & FLAG_DATA


def expected_word(header, priority, ec_bits):
    return transport_word(header.channel, is_control(header), header.word_a, priority, ec_bits)


def ec_of(word):
    return (word >> 27) & 3
