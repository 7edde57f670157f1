#!/usr/bin/python3
"""Loopback test host, media side.

The host's end of the encrypted UDP media connection, written from the protocol alone (it
shares no code with the client): it opens packets with the client's key, salt and SPI from
the offer and seals its own with the answer's, answers the data manager's INVITE with
INVITE_OK, sends its own PINGs and answers the client's, acknowledges the reliable channels
cumulatively, plays the SCP server on FCC, HDC, UFCC and UHDC, and ends with BYE / BYE_OK in
either direction. Knobs drop, duplicate, reorder and delay its datagrams.

Run alone (the client's keys on the command line):
  media_host.py --offer-key HEX64 --offer-salt N --offer-spi N [--client-port P] [options]
or inside the signalling host (its own options as before; --answer-media none gives an answer
without media groups), which hands it the offer's keys and port when it sends its answer:
  signal_host.py --mode trusted --workdir DIR --media [options]
N is decimal or 0x-hexadecimal. Options (both ways):
  --address A             the address the host listens on: 127.0.0.1 (default) or ::1
  --media-port P          UDP port (0: any free one; the answer's port is this one)
  --answer-key HEX64 --answer-salt N --answer-spi N   the host's sending keys (the answer's)
  --answer-priority N     session priority of the answer (0-3)
  --answer-transport-header 0|1   whether the answer enables the transport header word
  --answer-mtu N          MTU of the answer; the media payload and SCP MTU follow from it
  --ping-interval-ms N    the host's own PINGs (0: none)
  --reply MGR=MODE        answer to a complete APDU on fcc/hdc/ufcc/uhdc: echo, none or
                          hex:BYTES (default fcc=echo, the others none)
  --drop N --drop-in N --duplicate N --reorder N --delay-ms N   knobs at start (as commands)
  --retransmit-ms N       the host's retransmission time of unacknowledged reliable data
  --control-port P        line-based control on TCP 127.0.0.1:P (0: any free port)
  --stdin-commands        also read commands from standard input
  --on PREFIX=COMMAND     run COMMAND once, when an event line first starts with PREFIX

Commands (control socket, standard input or --on; a socket answers "ok" or "error ..."):
  bye CAUSE | drop N | drop-in N [CHANNEL] | duplicate N | reorder N | delay MS | pings on|off |
  mute on|off | ping | app TYPE VALUE | send MGR USER HEX | reply MGR MODE | quit

Event log on standard output, one line per event (with signal_host.py's own lines between):
  media port P | control port P | media ready (a session's keys are in place) |
  media peer IP:PORT (datagrams come from a new address) |
  media invite | media invite_ok sent | media ping sent V | media ping received V |
  media pong sent V | media pong received V | media peer_notify received V |
  media peer_notify sent V | media no_ecn received | media no_ecn sent | media app NAME V |
  media dropped REASON (unexpected, size, short, length, authentication, spi, sequence, pad,
  filler, channel) | media knob drop|drop-in|duplicate|reorder ... (drop-in with a
  CHANNEL drops that channel's next data packets after opening them) |
  media retransmit CHANNEL COUNT | media data CHANNEL LENGTH (channels without SCP) |
  media thdr CHANNEL got HEX expected HEX (a transport header word of the wrong fields) |
  scp MGR user U invite | scp MGR user U open | scp MGR user U apdu HEX |
  scp MGR user U apdu_long LENGTH SHA256 (over 4096 bytes) | scp MGR user U sent LENGTH |
  scp MGR bad REASON | scp MGR user U bad REASON | scp MGR user U data_while_closed |
  bye received CAUSE | bye_ok sent | bye sent CAUSE |
  bye_ok received | bye unanswered | media closed | command LINE
"""

import argparse
import collections
import hashlib
import os
import queue
import select
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import media_wire as wire  # noqa: E402
import scp_codec as scp  # noqa: E402

WINDOW = 30           # reliable packets in flight per channel
REORDER_ROOM = 64     # how far ahead a reliable packet is kept for later delivery
BYE_ATTEMPTS = 8
LONG_APDU = 4096

_print_lock = threading.Lock()


def say_line(*words):
    with _print_lock:
        print(*words, flush=True)


def number(text):
    return int(text, 0)


def media_payload(mtu):
    """The media payload size a client derives from the MTU (the SCP MTU)."""
    x = mtu - 79
    r = x % 16
    payload = x - r - 4 if r > 12 else x - r - 20
    return payload - payload % 4


def now():
    return time.monotonic()


def address_family(address):
    """The socket family of a numeric address: IPv6 when it has a colon."""
    return socket.AF_INET6 if ":" in address else socket.AF_INET


class Channel:
    """The sequence state of one media channel, both directions."""

    def __init__(self, number_):
        self.number = number_
        self.reliable = number_ in wire.RELIABLE_CHANNELS
        self.next_seq = 0
        self.expected = 0
        self.unacked = collections.OrderedDict()  # seq -> [payload, sent at]
        self.waiting = collections.deque()       # payloads beyond the window
        self.ahead = {}                          # seq -> payload received early
        self.ack_owed = False
        self.out_of_sequence = False

    def last_in_order(self):
        return (self.expected - 1) & 0xFFFF


class ScpUser:
    def __init__(self, largest):
        self.open = False
        self.reassembler = scp.Reassembler(largest)


class MediaHost:
    def __init__(self, options, say=say_line):
        self.options = options
        self._say = say
        self.sock = socket.socket(address_family(options.address), socket.SOCK_DGRAM)
        self.sock.bind((options.address, options.media_port))
        self.port = self.sock.getsockname()[1]
        self.sock.setblocking(False)
        self._wake_r, self._wake_w = socket.socketpair()
        self._posted = queue.Queue()
        self._triggers = [tuple(entry.split("=", 1)) for entry in options.on]
        self._trigger_lock = threading.Lock()
        self.replies = {"fcc": "echo", "hdc": "none", "ufcc": "none", "uhdc": "none"}
        for entry in options.reply:
            manager, mode = entry.split("=", 1)
            self.replies[manager] = mode
        self.knobs = {"drop": options.drop, "drop-in": options.drop_in,
                      "duplicate": options.duplicate, "reorder": options.reorder}
        self.drop_in_channel = None  # drop-in counts only this channel's data when set
        self.delay = options.delay_ms / 1000.0
        self.mute = False
        self.pinging = options.ping_interval_ms > 0
        self.control = None
        self._clients = {}
        self._outgoing = []   # (due time, order, datagram)
        self._order = 0
        self._held = None     # a datagram held back to be sent after the next one
        self._running = True
        self.opener = self.sealer = None
        self.peer = None
        self.open = False
        self.next_ping = None
        self.bye = None
        self.say("media port", self.port)
        if options.control_port is not None:
            self.control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.control.bind(("127.0.0.1", options.control_port))
            self.control.listen(4)
            self.say("control port", self.control.getsockname()[1])

    # ---- events and commands from other threads -------------------------------------

    def say(self, *words):
        line = " ".join(str(word) for word in words)
        self._say(line)
        with self._trigger_lock:  # the signalling thread says things too
            fired = [t for t in self._triggers if line.startswith(t[0])]
            self._triggers = [t for t in self._triggers if t not in fired]
        for _, command in fired:
            self.post(lambda command=command: self.command(command))

    def post(self, action):
        self._posted.put(action)
        self._wake_w.send(b"x")

    def start(self):
        thread = threading.Thread(target=self.run, name="media-host", daemon=True)
        thread.start()
        if self.options.stdin_commands:
            threading.Thread(target=self._read_stdin, name="media-stdin", daemon=True).start()
        return thread

    def _read_stdin(self):
        for line in sys.stdin:
            self.post(lambda line=line.strip(): self.command(line))

    def expect_session(self, offer_key, offer_salt, offer_spi, client_port=None):
        """From any thread: the next session's keys (the client's, from its offer)."""
        self.post(lambda: self._begin(offer_key, offer_salt, offer_spi, client_port))

    # ---- the session ------------------------------------------------------------------

    def _begin(self, offer_key, offer_salt, offer_spi, client_port):
        o = self.options
        self.opener = wire.Opener(offer_key, offer_salt, offer_spi)
        self.sealer = wire.Sealer(bytes.fromhex(o.answer_key), o.answer_salt, o.answer_spi)
        self.priority = o.answer_priority & 3
        self.header_word = bool(o.answer_transport_header)
        self.scp_mtu = media_payload(o.answer_mtu)
        self.channels = {n: Channel(n) for n in range(17)}
        self.users = {(m, u): ScpUser(largest) for m, (_, users, largest) in scp.MANAGERS.items()
                      for u in range(users)}
        self.control_seq = 0
        self.ecn = self.peer_ecn = True
        self.no_ecn_sent_at = -1.0
        self.open = False
        self.next_ping = None
        self.bye = None  # [cause, attempts, period, due] while the host's BYE waits
        self.peer = (self.options.address, client_port) if client_port else None
        self._outgoing, self._held = [], None  # nothing of an earlier session goes out
        self.say("media ready")

    def run(self):
        while self._running:
            readers = [self.sock, self._wake_r] + list(self._clients)
            if self.control is not None:
                readers.append(self.control)
            ready, _, _ = select.select(readers, [], [], self._timeout())
            while not self._posted.empty():  # a session's keys before its first datagram
                self._posted.get()()
            for r in ready:
                if r is self.sock:
                    self._drain_socket()
                elif r is self._wake_r:
                    self._wake_r.recv(4096)
                elif r is self.control:
                    client, _ = self.control.accept()
                    self._clients[client] = b""
                else:
                    self._read_control(r)
            while not self._posted.empty():
                self._posted.get()()
            self._tick()

    def _timeout(self):
        dues = [due for due, _, _ in self._outgoing]
        if self.opener is not None:
            if self.open and self.pinging and self.next_ping is not None:
                dues.append(self.next_ping)
            if self.bye is not None:
                dues.append(self.bye[3])
        if self._held is not None:
            dues.append(self._held[1] + 0.2)
        if not dues:
            return 0.05
        return max(0.0, min(min(dues) - now(), 0.05))

    def _tick(self):
        t = now()
        if self.opener is not None:
            if self.open and self.pinging and self.next_ping is not None and t >= self.next_ping:
                self.next_ping = t + self.options.ping_interval_ms / 1000.0
                value = int(t * 1000) & 0xFFFFFFFF
                self.send_app("ping", value)
                self.say("media ping sent", value)
            if self.bye is not None and t >= self.bye[3]:
                self._resend_bye()
            for channel in self.channels.values():
                self._retransmit_due(channel, t)
                if channel.ack_owed:
                    self._send_ack(channel)
        if self._held is not None and t >= self._held[1] + 0.2:
            self._schedule(self._held[0])  # nothing came after it
            self._held = None
        self._flush_outgoing(t)

    # ---- receiving --------------------------------------------------------------------

    def _drain_socket(self):
        while True:
            try:
                datagram, source = self.sock.recvfrom(4096)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue  # an ICMP error of an earlier send
            self._receive(datagram, source)

    def _receive(self, datagram, source):
        if self.knobs["drop-in"] > 0 and self.drop_in_channel is None:
            self.knobs["drop-in"] -= 1
            self.say("media knob drop-in", len(datagram))
            return
        if self.opener is None or len(datagram) > wire.MAX_DATAGRAM:
            return self.say("media dropped", "unexpected" if self.opener is None else "size")
        word = None
        if self.header_word:
            if len(datagram) < 4:
                return self.say("media dropped short")
            (word,), datagram = struct.unpack(">I", datagram[:4]), datagram[4:]
        try:
            _, _, media = self.opener.open(datagram)
            header, payload = wire.parse_media(media)
        except wire.WireError as error:
            return self.say("media dropped", error)
        if self.peer is None or self.peer[:2] != source[:2]:  # an IPv6 source has four fields
            self.peer = source
            self.say("media peer %s:%d" % source[:2])
        if word is not None:
            self._check_word(header, word)
        if (self.knobs["drop-in"] > 0 and header.channel == self.drop_in_channel
                and header.flags & wire.FLAG_DATA):
            self.knobs["drop-in"] -= 1
            return self.say("media knob drop-in", header.channel, header.seq)
        if header.flags & wire.FLAG_APP:
            return self._receive_app(header)
        channel = self.channels.get(header.channel)
        if channel is None:
            return self.say("media dropped channel")
        if channel.reliable and header.flags & wire.FLAG_ACK:
            self._take_ack(channel, header)
        if header.flags & wire.FLAG_DATA:
            self._receive_data(channel, header, payload)

    def _check_word(self, header, word):
        ec = wire.ec_of(word)
        if ec == 1 and now() - self.no_ecn_sent_at > 0.25:
            self.no_ecn_sent_at = now()
            self.send_app("no_ecn", 0)
            self.say("media no_ecn sent")
        expected = wire.expected_word(header, self.priority, ec)
        if word != expected:
            self.say("media thdr %d got %08x expected %08x" % (header.channel, word, expected))

    def _receive_app(self, header):
        name = wire.APP_TYPES.get(header.word_a)
        value = header.word_b
        if name == "invite":
            self.say("media invite")
            self.send_app("invite_ok", 0)
            self.say("media invite_ok sent")
            if not self.open:
                self.open = True
                self.next_ping = now()
        elif name == "ping":
            self.say("media ping received", value)
            self.send_app("pong", value)
            self.say("media pong sent", value)
        elif name == "pong":
            self.say("media pong received", value)
        elif name == "peer_notify":
            self.say("media peer_notify received", value)
            self.send_app("peer_notify", self.options.peer_limit)
            self.say("media peer_notify sent", self.options.peer_limit)
        elif name == "no_ecn":
            self.peer_ecn = False
            self.say("media no_ecn received")
        elif name == "bye":
            self.say("bye received", value)
            self.send_app("bye_ok", 0)
            self.say("bye_ok sent")
            self._close()
        elif name == "bye_ok":
            self.say("bye_ok received")
            if self.bye is not None:
                self.bye = None
                self._close()
        else:
            self.say("media app", name or header.word_a, value)

    def _close(self):
        if self.open or self.bye is not None:
            self.say("media closed")
        self.open = False
        self.next_ping = None

    def _take_ack(self, channel, header):
        for seq in list(channel.unacked):
            if (header.ack - seq) & 0xFFFF < 0x8000:
                del channel.unacked[seq]
        if header.flags & wire.FLAG_OUT_OF_SEQUENCE and channel.unacked:
            self._retransmit(channel)
        self._pump(channel)

    def _receive_data(self, channel, header, payload):
        if not channel.reliable:
            channel.expected = (header.seq + 1) & 0xFFFF
            return self._deliver(channel, payload)
        ahead = (header.seq - channel.expected) & 0xFFFF
        channel.ack_owed = True
        if ahead == 0:  # acknowledged before delivery, so a reply carries its acknowledgement
            channel.expected = (channel.expected + 1) & 0xFFFF
            self._deliver(channel, payload)
            while channel.expected in channel.ahead:
                early = channel.ahead.pop(channel.expected)
                channel.expected = (channel.expected + 1) & 0xFFFF
                self._deliver(channel, early)
        elif ahead < REORDER_ROOM:
            channel.ahead[header.seq] = payload
            channel.out_of_sequence = True
        # anything else is a duplicate: the acknowledgement owed answers it

    def _deliver(self, channel, payload):
        manager = scp.MANAGER_OF_CHANNEL.get(channel.number)
        if manager is None:
            return self.say("media data", channel.number, len(payload))
        try:
            user, packet_type, apdu_length, kind, piece = scp.parse(payload)
        except scp.ScpError as error:
            return self.say("scp", manager, "bad", error)
        state = self.users.get((manager, user))
        if state is None:
            return self.say("scp", manager, "bad user")
        if packet_type == scp.TYPE_INVITE:
            self.say("scp", manager, "user", user, "invite")
            state.reassembler.flush()
            self._send_scp(manager, user, scp.TYPE_OK, b"\x02")
            if not state.open:
                state.open = True
                self.say("scp", manager, "user", user, "open")
        elif packet_type == scp.TYPE_DATA:
            if not state.open:
                state.reassembler.flush()
                return self.say("scp", manager, "user", user, "data_while_closed")
            try:
                apdu = state.reassembler.feed(kind, apdu_length, piece)
            except scp.ScpError as error:
                return self.say("scp", manager, "user", user, "bad", error)
            if apdu is not None:
                self._apdu_done(manager, user, apdu)

    def _apdu_done(self, manager, user, apdu):
        if len(apdu) > LONG_APDU:
            self.say("scp", manager, "user", user, "apdu_long", len(apdu),
                     hashlib.sha256(apdu).hexdigest())
        else:
            self.say("scp", manager, "user", user, "apdu", apdu.hex())
        mode = self.replies.get(manager, "none")
        if mode == "echo":
            self.send_apdu(manager, user, apdu)
        elif mode.startswith("hex:"):
            self.send_apdu(manager, user, bytes.fromhex(mode[4:]))

    # ---- sending ----------------------------------------------------------------------

    def send_apdu(self, manager, user, apdu):
        self._send_scp(manager, user, scp.TYPE_DATA, apdu)
        self.say("scp", manager, "user", user, "sent", len(apdu))

    def _send_scp(self, manager, user, packet_type, apdu):
        channel = self.channels[scp.MANAGERS[manager][0]]
        for packet in scp.segments(user, packet_type, apdu, self.scp_mtu):
            channel.waiting.append(packet)
        self._pump(channel)

    def _pump(self, channel):
        while channel.waiting and (not channel.reliable or len(channel.unacked) < WINDOW):
            payload = channel.waiting.popleft()
            seq = channel.next_seq
            channel.next_seq = (seq + 1) & 0xFFFF
            if channel.reliable:
                channel.unacked[seq] = [payload, now()]
            self._send_data(channel, seq, payload)

    def _send_data(self, channel, seq, payload):
        flags = wire.FLAG_DATA | wire.FLAG_ACK
        ack = 0
        if channel.reliable:
            ack = channel.last_in_order()
            channel.ack_owed = False
            if channel.out_of_sequence:
                flags |= wire.FLAG_OUT_OF_SEQUENCE
                channel.out_of_sequence = False
        self._send(wire.build_media(channel.number, flags, seq, ack, 0, 0, payload))

    def _send_ack(self, channel):
        flags = wire.FLAG_ACK
        if channel.out_of_sequence:
            flags |= wire.FLAG_OUT_OF_SEQUENCE
            channel.out_of_sequence = False
        channel.ack_owed = False
        self._send(wire.build_media(channel.number, flags, self._next_control(),
                                    channel.last_in_order(), 0, 0))

    def send_app(self, name, value):
        code = wire.APP_CODES[name] if isinstance(name, str) else name
        channel = self.channels[wire.APP_CHANNEL]
        self._send(wire.build_media(wire.APP_CHANNEL, wire.FLAG_APP, self._next_control(),
                                    channel.last_in_order(), code, value))

    def _next_control(self):
        self.control_seq = (self.control_seq + 1) & 0xFFFF
        return self.control_seq

    def _retransmit_due(self, channel, t):
        if channel.unacked:
            oldest = next(iter(channel.unacked.values()))
            if t - oldest[1] >= self.options.retransmit_ms / 1000.0:
                self._retransmit(channel)

    def _retransmit(self, channel):
        """Go-back-N: every unacknowledged packet again, with the current acknowledgement."""
        for seq, entry in channel.unacked.items():
            entry[1] = now()
            self._send_data(channel, seq, entry[0])
        self.say("media retransmit", channel.number, len(channel.unacked))

    def _send(self, media):
        if self.sealer is None:
            return
        header, _ = wire.parse_media(media)
        datagram = self.sealer.seal(media)
        if self.header_word:
            ec = wire.congestion_bits(self.ecn, self.peer_ecn)
            word = wire.expected_word(header, self.priority, ec)
            datagram = struct.pack(">I", word) + datagram
        self._knobs_then_schedule(datagram)

    def _knobs_then_schedule(self, datagram):
        if self.mute or self.peer is None:
            return
        if self.knobs["drop"] > 0:
            self.knobs["drop"] -= 1
            return self.say("media knob drop", len(datagram))
        copies = 1
        if self.knobs["duplicate"] > 0:
            self.knobs["duplicate"] -= 1
            copies = 2
            self.say("media knob duplicate", len(datagram))
        if self._held is None and self.knobs["reorder"] > 0:
            self.knobs["reorder"] -= 1
            self._held = (datagram, now())
            return self.say("media knob reorder", len(datagram))
        for _ in range(copies):
            self._schedule(datagram)
        if self._held is not None:
            self._schedule(self._held[0])
            self._held = None

    def _schedule(self, datagram):
        self._order += 1
        self._outgoing.append((now() + self.delay, self._order, datagram))

    def _flush_outgoing(self, t):
        self._outgoing.sort()
        while self._outgoing and self._outgoing[0][0] <= t:
            _, _, datagram = self._outgoing.pop(0)
            try:
                self.sock.sendto(datagram, self.peer)
            except OSError:
                pass  # the client's socket is gone; the datagram is lost as on a network

    # ---- the host's BYE ---------------------------------------------------------------

    def _start_bye(self, cause):
        self.bye = [cause, 0, 0.125, now()]
        self._resend_bye()

    def _resend_bye(self):
        cause, attempts, period, _ = self.bye
        if attempts >= BYE_ATTEMPTS:
            self.bye = None
            self.say("bye unanswered")
            return self._close()
        self.send_app("bye", cause)
        self.say("bye sent", cause)
        self.bye = [cause, attempts + 1, min(period * 2, 0.5), now() + period]

    # ---- commands ---------------------------------------------------------------------

    def _read_control(self, client):
        try:
            data = client.recv(4096)
        except OSError:
            data = b""
        if not data:
            del self._clients[client]
            client.close()
            return
        buffered = self._clients[client] + data
        *lines, self._clients[client] = buffered.split(b"\n")
        for line in lines:
            reply = self.command(line.decode("utf-8", "replace").strip())
            try:
                client.sendall((reply + "\n").encode())
            except OSError:
                pass

    def command(self, line):
        """Runs one command on the host's thread; "ok" or "error ..."."""
        words = line.split()
        if not words:
            return "ok"
        self.say("command", line)
        try:
            return self._command(words[0], words[1:]) or "ok"
        except (ValueError, KeyError, IndexError) as error:
            return "error %s" % error

    def _command(self, verb, args):
        if verb in self.knobs:
            self.knobs[verb] = int(args[0])
            if verb == "drop-in":
                self.drop_in_channel = int(args[1]) if len(args) > 1 else None
        elif verb == "delay":
            self.delay = int(args[0]) / 1000.0
        elif verb == "mute":
            self.mute = args[0] == "on"
        elif verb == "pings":
            self.pinging = args[0] == "on"
            self.next_ping = now() if self.pinging and self.open else None
        elif verb == "reply":
            if args[0] not in scp.MANAGERS:
                raise ValueError("unknown manager")
            self.replies[args[0]] = args[1]
        elif verb == "quit":
            self._running = False
        elif self.sealer is None:
            return "error no session"
        elif verb == "bye":
            self._start_bye(number(args[0]))
        elif verb == "ping":
            value = int(now() * 1000) & 0xFFFFFFFF
            self.send_app("ping", value)
            self.say("media ping sent", value)
        elif verb == "app":
            self.send_app(number(args[0]), number(args[1]))
        elif verb == "send":
            if (args[0], int(args[1])) not in self.users:
                raise ValueError("unknown manager or user")
            self.send_apdu(args[0], int(args[1]), bytes.fromhex(args[2]))
        else:
            return "error unknown command"
        return None


def add_arguments(p, standalone):
    """The media side's options; `standalone` adds the client's keys and the answer's key."""
    if standalone:
        p.add_argument("--offer-key", required=True, help="the client's key, 32 bytes hex")
        p.add_argument("--offer-salt", type=number, required=True)
        p.add_argument("--offer-spi", type=number, required=True)
        p.add_argument("--client-port", type=int, help="where to send before the client does")
        p.add_argument("--answer-key", default="a5" * 32)
    p.add_argument("--address", default="127.0.0.1",
                   help="the loopback address the host listens on: 127.0.0.1 or ::1")
    p.add_argument("--media-port", type=int, default=0)
    p.add_argument("--answer-salt", type=number, default=0x01020304)
    p.add_argument("--answer-spi", type=number, default=0x4000)
    p.add_argument("--answer-priority", type=number, default=3)
    p.add_argument("--answer-transport-header", type=number, default=1)
    p.add_argument("--answer-mtu", type=number, default=1200)
    p.add_argument("--ping-interval-ms", type=int, default=1000)
    p.add_argument("--reply", action="append", default=[], help="MGR=echo|none|hex:BYTES")
    p.add_argument("--drop", type=int, default=0)
    p.add_argument("--drop-in", type=int, default=0)
    p.add_argument("--duplicate", type=int, default=0)
    p.add_argument("--reorder", type=int, default=0)
    p.add_argument("--delay-ms", type=int, default=0)
    p.add_argument("--retransmit-ms", type=int, default=300)
    p.add_argument("--peer-limit", type=number, default=0,
                   help="value of the host's peer notification (kB/s, 0: none)")
    p.add_argument("--control-port", type=int)
    p.add_argument("--stdin-commands", action="store_true")
    p.add_argument("--on", action="append", default=[], help="EVENT_PREFIX=COMMAND")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_arguments(p, standalone=True)
    args = p.parse_args()
    host = MediaHost(args)
    host.expect_session(bytes.fromhex(args.offer_key), args.offer_salt, args.offer_spi,
                        args.client_port)
    try:
        host.start().join()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
