#!/usr/bin/python3
"""Self-test of the test host's media side.

A small client written here (its own media header, envelope and SCP encoding, not the host's
modules) drives the host over loopback UDP: the data manager's INVITE, PINGs and PONGs, peer
notification, ECN, an SCP open on FCC with an APDU each way, acknowledgements, the knobs and
BYE in both directions; once against media_host.py alone and once through signal_host.py over
TLS. The codec checks compare the host's envelope with a nonce and AES-GCM computed here.
"""

import hashlib
import json
import os
import random
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, HERE)

import media_wire  # noqa: E402
import scp_codec  # noqa: E402

PYTHON = "/usr/bin/python3"
WAIT = 10.0
SESSION_ID = bytes.fromhex("0102030405060708")  # the signalling host's default
OFFER_KEY = bytes(range(0x40, 0x60))
OFFER_SALT = 0xF0BADCAF  # top bits set: the whole salt goes into the nonce
OFFER_SPI = 0x0500
ANSWER_KEY = bytes([0xA5] * 32)
ANSWER_SALT = 0x01020304
ANSWER_SPI = 0x4000
INVITE, INVITE_OK, PING, PONG, PEER_NOTIFY = 256, 512, 2, 4, 32
BYE, BYE_OK, NO_ECN = 1024, 2048, 4096
FCC = 8
# Transport header words of this client (priority 3, ECN off: EC bits 10).
WORD_APP = 0x97A00000
WORD_PING = 0x97200000
WORD_FCC = 0x97810000


class HostProcess:
    """A host started as a child; its event lines are gathered by a reader thread."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, prefix, after=0, limit=WAIT):
        """Index and text of the first line from `after` on that starts with `prefix`."""
        deadline = time.monotonic() + limit
        with self.changed:
            while True:
                for index in range(after, len(self.lines)):
                    if self.lines[index].startswith(prefix):
                        return index, self.lines[index]
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise AssertionError("no %r; host said:\n%s%s" % (
                        prefix, "\n".join(self.lines), self.process.stderr.read()
                        if self.process.poll() is not None else ""))
                self.changed.wait(left)

    def value(self, prefix):
        return int(self.wait_for(prefix)[1].split()[-1])

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stdin.close()
        self.process.stderr.close()


class Client:
    """The client's end of the media connection, encoded here."""

    def __init__(self, host_port, answer_key=ANSWER_KEY, answer_salt=ANSWER_SALT,
                 answer_spi=ANSWER_SPI):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.connect(("127.0.0.1", host_port))
        self.sequence = 0
        self.counter = (OFFER_SALT & 0x0FFFFFFF) << 32 | OFFER_SALT
        self.control = 0
        self.next_seq = {}
        self.inbound = AESGCM(answer_key)
        self.answer_salt, self.answer_spi = answer_salt, answer_spi
        self.seen = []

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def send(self, channel, flags, seq, ack, word_a, word_b, payload=b"", word=WORD_APP):
        filler = (12 - len(payload)) % 16
        media = struct.pack(">BBBBHHII", channel, flags, filler, 0, seq, ack, word_a,
                            word_b) + payload + bytes(filler)
        pad = (4 - (len(media) + 18) % 4) % 4
        plain = media + bytes(pad) + bytes([pad, 0])
        head = struct.pack(">IIQ", OFFER_SPI, self.sequence, self.counter)
        nonce = struct.pack(">I", OFFER_SALT) + head[8:]
        sealed = AESGCM(OFFER_KEY).encrypt(nonce, plain, head[:8])
        self.sequence += 1
        self.counter += 1
        self.sock.send(struct.pack(">I", word) + head + sealed)

    def app(self, kind, value=0):
        self.control += 1
        word = WORD_PING if kind in (PING, PONG) else WORD_APP
        self.send(9, 0x08, self.control, 0xFFFF, kind, value, word=word)

    def data(self, channel, payload, ack):
        seq = self.next_seq.get(channel, 0)
        self.next_seq[channel] = seq + 1
        self.send(channel, 0x03, seq, ack, 0, 0, payload, word=WORD_FCC)
        return seq

    def receive(self, limit=WAIT):
        """(transport word, header fields, payload) of the next datagram, or None."""
        if not select.select([self.sock], [], [], limit)[0]:
            return None
        datagram = self.sock.recv(4096)
        (word,) = struct.unpack(">I", datagram[:4])
        head, body = datagram[4:20], datagram[20:]
        nonce = struct.pack(">I", self.answer_salt) + head[8:16]
        plain = self.inbound.decrypt(nonce, body, head[:8])
        assert struct.unpack(">I", head[:4])[0] == self.answer_spi
        media = plain[:len(plain) - plain[-2] - 2]
        fields = struct.unpack(">BBBBHHII", media[:16])
        return word, fields, media[16:len(media) - fields[2]]

    def expect(self, test, limit=WAIT):
        """The first datagram for which test(word, fields, payload) holds."""
        deadline = time.monotonic() + limit
        while True:
            got = self.receive(max(0.0, deadline - time.monotonic()))
            if got is None:
                raise AssertionError("nothing matched; received %r" % self.seen)
            self.seen.append(got)
            if test(*got):
                return got

    def expect_app(self, kind):
        return self.expect(lambda w, f, p: f[1] == 0x08 and f[6] == kind)

    def expect_data(self, channel, seq=None):
        """The next data packet of the channel (with that sequence number: a retransmission
        of an earlier one on a slow machine is passed over)."""
        return self.expect(lambda w, f, p: f[0] == channel and f[1] & 0x01
                           and seq in (None, f[4]))


def scp_packet(user, kind_of_packet, apdu_length, segment_kind, piece):
    return struct.pack(">BBBBIHBB", user, 0, kind_of_packet, 0, apdu_length, len(piece),
                       segment_kind, 0) + piece


def standalone_host(*extra):
    return HostProcess([PYTHON, os.path.join(HERE, "media_host.py"), "--offer-key",
                        OFFER_KEY.hex(), "--offer-salt", str(OFFER_SALT), "--offer-spi",
                        hex(OFFER_SPI), "--answer-key", ANSWER_KEY.hex(), "--control-port",
                        "0", "--ping-interval-ms", "200"] + list(extra))


class EnvelopeFormat(unittest.TestCase):
    def test_envelope_opens_with_a_nonce_built_here(self):
        key = bytes(range(7, 39))
        sealer = media_wire.Sealer(key, 0xA1B2C3D4, 0x1234567)
        media = media_wire.build_media(9, 0x08, 1, 0xFFFF, INVITE, 0)
        self.assertEqual(len(media), 28, "16 header bytes and 12 filler bytes")
        first, second = sealer.seal(media), sealer.seal(media)
        self.assertEqual(len(first), 64, "16 header, 28 media, 2 filler, count, 0, 16 tag")
        self.assertEqual(first[:16].hex(), "01234567" "00000000" "01b2c3d4" "a1b2c3d4")
        self.assertEqual(second[4:16].hex(), "00000001" "01b2c3d4" "a1b2c3d5")
        nonce = bytes.fromhex("a1b2c3d4" "01b2c3d4a1b2c3d4")
        plain = AESGCM(key).decrypt(nonce, first[16:], bytes.fromhex("0123456700000000"))
        self.assertEqual(plain, media + bytes([0, 0, 2, 0]))

    def test_opener_refusals(self):
        key = bytes(32)

        def envelope(spi=5, sequence=2000, pad=2, tamper=False, plain=None):
            head = struct.pack(">IIQ", spi, sequence, 77)
            plain = bytes(28) + bytes(2) + bytes([pad, 0]) if plain is None else plain
            sealed = head + AESGCM(key).encrypt(struct.pack(">I", 9) + head[8:], plain, head[:8])
            return sealed[:-1] + bytes([sealed[-1] ^ 1]) if tamper else sealed

        cases = [("tampered", envelope(tamper=True), "authentication"),
                 ("short", envelope()[:31], "length"),
                 ("other spi", envelope(spi=6), "spi"),
                 ("1025 behind", envelope(sequence=2000 - 1025), "sequence"),
                 ("pad 4", envelope(pad=4), "pad"),
                 ("no trailer", envelope(plain=b""), "pad")]
        for name, data, reason in cases:
            with self.subTest(name):
                opener = media_wire.Opener(key, 9, 5)
                opener.open(envelope())
                with self.assertRaises(media_wire.WireError) as caught:
                    opener.open(data)
                self.assertEqual(str(caught.exception), reason)
        opener = media_wire.Opener(key, 9, 5)
        opener.open(envelope())
        self.assertEqual(len(opener.open(envelope(sequence=2000 - 1024))[2]), 28)
        self.assertEqual(len(opener.open(envelope(pad=3))[2]), 27)

    def test_transport_words(self):
        cases = [(9, False, 0, 1, 1, 0x8B020000), (9, False, 0, 1, 2, 0x93020000),
                 (9, True, PING, 1, 1, 0x8B200000), (9, True, PONG, 1, 2, 0x93200000),
                 (8, True, 0, 1, 1, 0x8FA00000), (8, False, 0, 1, 2, 0x97810000),
                 (11, False, 0, 2, 2, 0x95430000)]
        for channel, control, word_a, priority, ec, expected in cases:
            with self.subTest(channel=channel, control=control, word_a=word_a, ec=ec):
                self.assertEqual(media_wire.transport_word(channel, control, word_a, priority,
                                                           ec), expected)

    def test_scp_segments_and_reassembly(self):
        mtu = 100
        one = scp_codec.segments(2, scp_codec.TYPE_DATA, bytes(88), mtu)
        self.assertEqual([p[10] for p in one], [4])
        two = scp_codec.segments(2, scp_codec.TYPE_DATA, bytes(range(89)), mtu)
        self.assertEqual([p[10] for p in two], [1, 3])
        self.assertEqual(two[0][:12].hex(), "02000000" "00000059" "0058" "0100")
        joiner = scp_codec.Reassembler(4000)
        parsed = [scp_codec.parse(p) for p in two]
        self.assertIsNone(joiner.feed(*parsed[0][2:4][::-1], parsed[0][4]))
        self.assertEqual(joiner.feed(*parsed[1][2:4][::-1], parsed[1][4]), bytes(range(89)))
        with self.assertRaisesRegex(scp_codec.ScpError, "order"):
            joiner.feed(scp_codec.KIND_LAST, 89, bytes(1))
        for packet, reason in [(bytes([9, 1, 0, 0]) + bytes(8), "pri"),
                               (bytes([8, 0, 0, 0]) + bytes(8), "channel"),
                               (bytes([0, 0, 3, 0]) + bytes(8), "type"),
                               (scp_packet(0, 0, 5, 4, b"ab")[:13], "length")]:
            with self.subTest(reason=reason):
                with self.assertRaisesRegex(scp_codec.ScpError, reason):
                    scp_codec.parse(packet)


class HostileInput(unittest.TestCase):
    """Bytes from a peer: every reader refuses with its own error, never with another."""

    def test_random_bytes_meet_only_the_readers_errors(self):
        rng = random.Random(20261218)
        opener = media_wire.Opener(bytes(32), 0, 0)
        joiner = scp_codec.Reassembler(4000)
        for _ in range(3000):
            data = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 3, 12, 16, 31, 32,
                                                                           48, 64, 200])))
            for reader, error in [(opener.open, media_wire.WireError),
                                  (media_wire.parse_media, media_wire.WireError),
                                  (scp_codec.parse, scp_codec.ScpError)]:
                try:
                    reader(data)
                except error:
                    pass
            try:
                joiner.feed(rng.randint(1, 4), rng.choice([0, 1, 5, 300, 5000]), data)
            except scp_codec.ScpError:
                pass

    def test_host_shrugs_off_garbage_and_still_answers(self):
        host = standalone_host()
        self.addCleanup(host.stop)
        client = Client(host.value("media port"))
        self.addCleanup(client.sock.close)
        host.wait_for("media ready")
        for garbage in [b"", b"\x97", bytes(40), bytes(range(256)) * 7]:
            client.sock.send(garbage)
        client.send(9, 0x08, 1, 0xFFFF, INVITE, 0, payload=b"", word=WORD_APP)
        client.expect_app(INVITE_OK)
        client.send(FCC, 0x03, 0, 0xFFFF, 0, 0, b"\x00\x01\x00\x00" + bytes(8), WORD_FCC)
        host.wait_for("scp fcc bad pri")
        with socket.create_connection(("127.0.0.1", host.value("control port"))) as c:
            stream = c.makefile()
            for line in ["bye", "send fcc 0 zz", "send fcc 9 00", "frobnicate"]:
                c.sendall(line.encode() + b"\n")
                self.assertTrue(stream.readline().startswith("error"), line)
        for reason in ["length", "short"]:
            host.wait_for("media dropped " + reason)


class MediaSession(unittest.TestCase):
    def setUp(self):
        self.host = standalone_host()
        self.addCleanup(self.host.stop)
        self.client = Client(self.host.value("media port"))
        self.addCleanup(self.client.sock.close)
        self.host.wait_for("media ready")

    def control(self, *lines):
        """Runs the commands, written at once so the host takes them in one turn."""
        with socket.create_connection(("127.0.0.1", self.host.value("control port"))) as c:
            c.sendall("".join(line + "\n" for line in lines).encode())
            stream = c.makefile()
            for line in lines:
                self.assertEqual(stream.readline().strip(), "ok", line)

    def open_media(self):
        self.client.app(INVITE)
        word, fields, _ = self.client.expect_app(INVITE_OK)
        self.assertEqual(word, 0x8FA00000, "control word: ECN on both sides, SP 3, PP 6")
        self.host.wait_for("media invite_ok sent")

    def open_fcc(self, user=0):
        self.client.data(FCC, scp_packet(user, 1, 1, 4, b"\x01"), 0xFFFF)
        _, fields, payload = self.client.expect_data(FCC)
        self.assertEqual(payload, scp_packet(user, 2, 1, 4, b"\x02"))
        self.host.wait_for("scp fcc user %d open" % user)
        return fields

    def test_handshake_pings_ecn_scp_and_client_bye(self):
        self.open_media()
        _, fields, _ = self.client.expect_app(PING)
        self.client.app(PONG, fields[7])
        self.host.wait_for("media pong received %d" % fields[7])
        self.client.app(PING, 4242)
        word, _, _ = self.client.expect(lambda w, f, p: f[6] == PONG and f[7] == 4242)
        self.client.app(PEER_NOTIFY, 0)
        self.client.expect_app(PEER_NOTIFY)
        self.client.send(9, 0x08, 99, 0xFFFF, 16, 0, word=0x8FA00000)  # ECN claimed
        self.client.expect_app(NO_ECN)
        self.client.app(NO_ECN)
        self.client.expect(lambda w, f, p: f[6] == PING and w >> 27 & 3 == 2)

        fields = self.open_fcc()
        self.assertEqual(fields[4:6], (0, 0), "first host segment; acknowledges sequence 0")
        apdu = bytes(range(256)) * 10  # three segments under the 1100-byte MTU
        self.client.data(FCC, scp_packet(0, 0, len(apdu), 1, apdu[:1088]), 0)
        self.client.data(FCC, scp_packet(0, 0, len(apdu), 2, apdu[1088:2176]), 0)
        self.client.data(FCC, scp_packet(0, 0, len(apdu), 3, apdu[2176:]), 0)
        self.host.wait_for("scp fcc user 0 apdu " + apdu.hex())
        echoed = b""
        for seq in (1, 2, 3):
            _, fields, payload = self.client.expect_data(FCC, seq)
            echoed += payload[12:]
        self.assertEqual(echoed, apdu)
        self.assertEqual(fields[5], 3, "the host acknowledges all four client packets")

        self.client.app(BYE, 7)
        self.client.expect_app(BYE_OK)
        self.host.wait_for("bye received 7")
        self.host.wait_for("media closed")

    def test_host_bye_with_cause_until_bye_ok(self):
        self.open_media()
        self.control("bye 1030")
        _, first, _ = self.client.expect(lambda w, f, p: f[6] == BYE)
        _, again, _ = self.client.expect(lambda w, f, p: f[6] == BYE)
        self.assertEqual((first[7], again[7]), (1030, 1030), "resent until answered")
        self.client.app(BYE_OK)
        self.host.wait_for("bye_ok received")
        self.host.wait_for("media closed")

    def test_dropped_reply_is_retransmitted_and_duplicates_and_order_show(self):
        self.open_media()
        self.open_fcc()
        self.control("drop 1")
        self.client.data(FCC, scp_packet(0, 0, 3, 4, b"abc"), 0)
        at, _ = self.host.wait_for("media knob drop")
        self.host.wait_for("media retransmit 8 1", after=at)
        _, _, payload = self.client.expect_data(FCC, 1)
        self.assertEqual(payload[12:], b"abc")
        self.client.send(FCC, 0x02, 50, 1, 0, 0, word=0x97A00000)  # stand-alone ack
        self.control("duplicate 1")
        self.client.data(FCC, scp_packet(0, 0, 1, 4, b"d"), 1)
        for _ in range(2):
            self.assertEqual(self.client.expect_data(FCC, 2)[2][12:], b"d")
        self.host.wait_for("media knob duplicate")
        self.client.send(FCC, 0x02, 51, 2, 0, 0, word=0x97A00000)
        self.control("reorder 1", "send fcc 0 65", "send fcc 0 66")
        got = [self.client.expect(lambda w, f, p: f[0] == FCC and f[4] in (3, 4))[1][4]
               for _ in range(2)]
        self.assertEqual(got, [4, 3])

    def test_legacy_audio_is_acknowledged_and_imaging_is_not_held_back(self):
        # The data manager's rows: media channel 12 (legacy audio) is reliable, media channel
        # 2 (imaging) is not and takes its packets in whatever order they come.
        self.open_media()
        self.client.data(12, b"audio", 0xFFFF)
        _, fields, _ = self.client.expect(lambda w, f, p: f[0] == 12 and f[1] == 0x02)
        self.assertEqual(fields[5], 0, "acknowledges sequence 0")
        self.client.next_seq[2] = 1
        self.client.data(2, b"tile", 0)
        self.host.wait_for("media data 2 4")

    def test_out_of_order_client_data_is_delivered_in_order(self):
        self.open_media()
        self.open_fcc()
        self.client.next_seq[FCC] = 2
        self.client.data(FCC, scp_packet(0, 0, 2, 3, b"y"), 0)
        _, fields, _ = self.client.expect(lambda w, f, p: f[0] == FCC and f[1] == 0x06)
        self.assertEqual(fields[5], 0, "still at sequence 0, and asks for a retransmission")
        self.client.next_seq[FCC] = 1
        self.client.data(FCC, scp_packet(0, 0, 2, 1, b"x"), 0)
        self.host.wait_for("scp fcc user 0 apdu 7879")


class ThroughSignalling(unittest.TestCase):
    def connect(self, *options):
        """The signalling host with its media side, its session tag and its port."""
        workdir = tempfile.TemporaryDirectory(prefix="vorna-media-host-")
        self.addCleanup(workdir.cleanup)
        host = HostProcess([PYTHON, os.path.join(HERE, "signal_host.py"), "--mode", "trusted",
                            "--workdir", workdir.name, "--media"] + list(options))
        self.addCleanup(host.stop)
        tag = host.wait_for("TAG ")[1][4:]
        port = int(host.wait_for("PORT ")[1].split()[1])
        return host, tag, port

    def open_tls(self, port):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
        tls = context.wrap_socket(socket.create_connection(("127.0.0.1", port)))
        self.addCleanup(tls.close)
        return tls, tls.makefile("rb")

    def hello(self, tls, stream, tag, sign=True):
        """Sends a HELLO for the host's session and certificate; the host's answer body."""
        thumb = hashlib.sha256(tls.getpeercert(binary_form=True)
                               + hashlib.sha256(SESSION_ID).digest()).digest()
        signed = hashlib.sha256(tag.encode() + thumb + b"localhost").digest()
        hello = ('<VORNA><HELLO version="1.0" sessionID="%s" spi="0"><SESSION thumbprint="%s" '
                 'serverName="localhost" /><SIGNATURE>%s</SIGNATURE></HELLO></VORNA>'
                 % (SESSION_ID.hex(), thumb.hex(), (signed if sign else bytes(32)).hex()))
        tls.sendall(b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(hello)
                    + hello.encode())
        length = 0
        for line in iter(stream.readline, b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        return stream.read(length)

    def start(self, *options):
        """The signalling host with its media side, after a HELLO and the client's INVITE:
        the host, the TLS stream and the answer's records."""
        host, tag, port = self.connect(*options)
        tls, stream = self.open_tls(port)
        self.assertIn(b"<VERSION", self.hello(tls, stream, tag))
        host.wait_for("HELLO ok")
        self.client = Client(0)
        self.addCleanup(self.client.sock.close)
        offer = b"".join(tlv(t, v) for t, v in [
            (b"cprt", struct.pack(">H", self.client.port)), (b"psec", struct.pack(">I", 2)),
            (b"2key", OFFER_KEY), (b"2slt", struct.pack(">I", OFFER_SALT)),
            (b"2spi", struct.pack(">I", OFFER_SPI))])
        send_apdu(tls, tlv(b"ssig", struct.pack(">I", 0)) + offer)
        answer = read_tlvs(read_apdu(tls, stream)[12:])
        self.assertEqual(json.loads(host.wait_for("OFFER ")[1][6:])["keys"]["2key"],
                         OFFER_KEY.hex())
        return host, tls, stream, answer

    def test_a_hello_that_fails_the_checks_is_refused(self):
        host, tag, port = self.connect()
        tls, stream = self.open_tls(port)
        self.assertIn(b"<FAIL", self.hello(tls, stream, tag, sign=False))
        host.wait_for("HELLO bad signature")

    def test_a_unit_that_a_host_refuses_ends_the_connection(self):
        host, tag, port = self.connect()
        invite = tlv(b"ssig", struct.pack(">I", 0))
        cases = [("an APDU frame above 4096 bytes", True,
                  bytes(4) + struct.pack(">I", 4097) + invite + bytes(4097 - len(invite))),
                 ("an empty APDU frame", True, bytes(8)),
                 ("a length field in other letters", False,
                  b"POST / HTTP/1.1\r\ncontent-length: 7\r\n\r\n<VORNA>"),
                 ("neither a frame nor a request", False, b"GET / HTTP/1.1\r\n\r\n")]
        for name, after_hello, unit in cases:
            with self.subTest(name):
                with host.changed:
                    seen = len(host.lines)
                tls, stream = self.open_tls(port)
                try:
                    if after_hello:
                        self.assertIn(b"<VERSION", self.hello(tls, stream, tag))
                    tls.sendall(unit)
                    closed = host.wait_for("CLOSED", after=seen)[0]
                finally:  # so that a host still serving it takes the next connection
                    stream.close()
                    tls.close()
                with host.changed:
                    taken = [line for line in host.lines[seen:closed]
                             if line.startswith(("APDU", "OFFER", "HELLO bad"))]
                self.assertEqual(taken, [])

    def test_answer_without_media_groups(self):
        _, _, _, answer = self.start("--answer-media", "none")
        tags = [tag for tag, _ in answer]
        self.assertIn(b"2spi", tags)
        self.assertNotIn(b"mtyp", tags)

    def test_offer_answer_then_media_and_signalling_bye(self):
        host, tls, stream, records = self.start(
            "--answer-priority", "1", "--reply", "fcc=hex:c0ffee", "--on",
            "scp fcc user 3 apdu=bye 9")
        answer, client = dict(records), self.client
        media_port = struct.unpack(">H", answer[b"cprt"][:2])[0]
        self.assertEqual(media_port, host.value("media port"))
        self.assertEqual(answer[b"pspr"][0], 1)
        client.sock.connect(("127.0.0.1", media_port))
        client.inbound = AESGCM(answer[b"2key"])
        client.answer_salt = struct.unpack(">I", answer[b"2slt"])[0]
        client.answer_spi = struct.unpack(">I", answer[b"2spi"])[0]

        client.app(INVITE)
        client.expect_app(INVITE_OK)
        host.wait_for("media invite_ok sent")
        client.app(PING, 5)  # priority 3 where the answer says 1
        host.wait_for("media thdr 9 got 97200000 expected 93200000")
        client.data(FCC, scp_packet(3, 1, 1, 4, b"\x01"), 0xFFFF)
        host.wait_for("scp fcc user 3 open")
        client.data(FCC, scp_packet(3, 0, 2, 4, b"hi"), 0)
        _, _, payload = client.expect(lambda w, f, p: f[0] == FCC and p[2:3] == b"\x00")
        self.assertEqual(payload[12:], bytes.fromhex("c0ffee"))
        _, fields, _ = client.expect_app(BYE)
        self.assertEqual(fields[7], 9, "the --on trigger's BYE")
        client.app(BYE_OK)
        host.wait_for("bye_ok received")

        send_apdu(tls, tlv(b"ssig", struct.pack(">I", 4)) + tlv(b"byec", struct.pack(">I", 3)))
        host.wait_for("APDU BYE 3")
        self.assertEqual(read_apdu(tls, stream)[8:12], struct.pack(">I", 5), "BYE_OK")


def tlv(tag, value):
    return tag + struct.pack(">I", len(value)) + value + bytes(-len(value) % 4)


def read_tlvs(data):
    out, at = [], 0
    while at + 8 <= len(data):
        (length,) = struct.unpack(">I", data[at + 4:at + 8])
        out.append((data[at:at + 4], data[at + 8:at + 8 + length]))
        at += 8 + length + (-length % 4)
    return out


def send_apdu(tls, body):
    tls.sendall(bytes(4) + struct.pack(">I", len(body)) + body)


def read_apdu(tls, stream):
    head = stream.read(8)
    return stream.read(struct.unpack(">I", head[4:])[0])


if __name__ == "__main__":
    unittest.main()
