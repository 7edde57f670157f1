#!/usr/bin/python3
"""Loopback test host, signalling side.

A TLS listener that plays the host for one client at a time: the session-start hello in
HTTP (VERSION, FAIL or REJECTED), then the signalling APDUs in their frames (INVITE answered
by INVITE_OK with a session description, or NOT_ACCEPTABLE; ACK, BYE, BYE_OK, PING, PONG).
It shares no code with the client: its TLV codec, answer writer, tag minting and key
handling are its own, so a mistake both sides share shows up.

Output, one line each, for the test that started it:
  TAG <tag>            the version-1 session tag minted for this host's certificate
  PORT <port>          listening
  HELLO <ok|bad> ...   the client's HELLO as this host judged it (a bad one gets FAIL)
  REJECT               the client sent REJECT
  OFFER <json>         the client's offer, decoded
  APDU <name> [cause]  every APDU received
  TRICKLING            an answer is being sent a byte at a time (--hello-reply or
                       --ping-reply trickle)
  CLOSED               a connection ended
Behaviour comes from the command line (see parse_args). With --media the host's media side
(media_host.py, whose head documents its options, commands and event lines) runs in this
process: its UDP port goes into the answer, and each INVITE_OK hands it the offer's keys.
"""

import argparse
import base64
import datetime
import fcntl
import hashlib
import json
import os
import re
import select
import socket
import ssl
import struct
import sys
import termios
from xml.etree import ElementTree

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_host  # noqa: E402

APDU = {0: "INVITE", 1: "INVITE_OK", 2: "NOT_ACCEPTABLE", 3: "ACK", 4: "BYE", 5: "BYE_OK",
        6: "PING", 7: "PONG"}
CODE = {name: code for code, name in APDU.items()}
KEY_TYPES = {b"1key", b"2key", b"s12k"}
MEDIA = None  # the media side, with --media
NEWER = False  # with --newer: write as a newer host would, with parts this client does not know
MAX_APDU, MAX_HTTP = 4096, 4103  # the largest APDU frame and HTTP message a host takes
TRICKLE_SECONDS = 0.1  # between the bytes of an answer that is trickled
HEX16, HEX64 = re.compile("[0-9a-fA-F]{16}"), re.compile("[0-9a-fA-F]{64}")


def say(*words):
    if MEDIA is not None:
        MEDIA.say(*words)  # one output, and its --on triggers see these lines too
    else:
        media_host.say_line(*words)


# ---- TLV codec -------------------------------------------------------------------------

def tlv(tag, value):
    if isinstance(tag, str):
        tag = tag.encode()
    assert len(tag) == 4
    return tag + struct.pack(">I", len(value)) + value + b"\0" * (-len(value) % 4)


def u32(tag, value):
    return tlv(tag, struct.pack(">I", value))


def u16(tag, value):
    return tlv(tag, struct.pack(">H", value))


def u8(tag, value):
    return tlv(tag, bytes([value]))


def decode_tlvs(data):
    """[(tag, value)], or raises ValueError for a record that runs past the end or bad padding."""
    out, pos = [], 0
    while pos < len(data):
        if len(data) - pos < 8:
            raise ValueError("short header at %d" % pos)
        tag = data[pos:pos + 4]
        (length,) = struct.unpack(">I", data[pos + 4:pos + 8])
        end = pos + 8 + length
        padded = end + (-length % 4)
        if padded > len(data):
            raise ValueError("record %r at %d runs past the end" % (tag, pos))
        if any(data[end:padded]):
            raise ValueError("non-zero padding after %r" % tag)
        out.append((tag, data[pos + 8:end]))
        pos = padded
    return out


def apdu(kind, body=b""):
    return u32("ssig", CODE[kind]) + body


def newer_apdu(kind, body=b""):
    """An APDU as a newer host writes it: with --newer a record this client does not know
    follows the ones it knows."""
    return apdu(kind, body) + (tlv("xnew", b"\x01\x02\x03\x04\x05") if NEWER else b"")


def bye(cause):
    return newer_apdu("BYE", u32("byec", cause))


# ---- session tags and certificates ----------------------------------------------------

def make_certificate(workdir, name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(workdir, name + ".pem")
    key_path = os.path.join(workdir, name + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path, cert.public_bytes(serialization.Encoding.DER)


def thumbprint_hash(der, session_id):
    return hashlib.sha256(der + hashlib.sha256(session_id).digest()).digest()


def mint_tag(der, session_id):
    """A version-1 tag whose peer hash matches the certificate; also its two pads."""
    peer = thumbprint_hash(der, session_id)
    value_a = os.urandom(16) + peer[16:]
    value_b = os.urandom(16) + peer[:16]
    flag_a, flag_b = 0x80, 0x5A  # the magic the client checks
    tag = ("SCS1" + base64.b64encode(value_a + bytes([flag_a])).decode()
           + base64.b64encode(value_b + bytes([flag_b])).decode()
           + base64.b64encode(session_id + b"\0").decode())
    assert len(tag) == 104
    return tag, value_a, value_b


def tag_pads(tag):
    """The offer pad (value A) and the answer pad (value B) of a version-1 tag, else None."""
    if not (tag.startswith("SCS") and len(tag) >= 104):
        return None
    value_a = base64.b64decode(tag[4:48])[:32]
    value_b = base64.b64decode(tag[48:92])[:32]
    return value_a, value_b


def xor(data, pad):
    return bytes(b ^ pad[i] for i, b in enumerate(data))


# ---- the hello -------------------------------------------------------------------------

def http_response(body):
    body = body.encode()
    if NEWER:  # header fields the client does not know, and a parameter of the content type
        return (b"HTTP/1.1 200 OK\r\nServer: vorna-host/9.1\r\nX-Vorna-Build: 9\r\n"
                b"Content-Type: text/xml; charset=utf-8\r\nContent-Length: "
                + str(len(body)).encode() + b"\r\nCache-Control: no-store\r\n\r\n" + body)
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)


def version_stanza(tag, negotiated, spi, mitm, root="<VORNA>"):
    request = hashlib.sha256(tag.encode() + b"1.0")
    reply = hashlib.sha256(tag.encode() + b"1.0" + negotiated.encode())
    mitm_xml = ""
    for name, version, mitm_spi in mitm:
        request.update(name.encode() + version.encode())
        reply.update(name.encode() + version.encode())
        spi_attr = ' spi="%d"' % mitm_spi if mitm_spi else ""
        mitm_xml += '<HELLO version="%s" name="%s"%s/>' % (version, name, spi_attr)
    if mitm_xml:
        mitm_xml = "<MITM>" + mitm_xml + "</MITM>"
    spi_attr = ' spi="%d"' % spi if spi else ""
    if not NEWER:
        return (root + '<VERSION%s><NEGOTIATION requested="1.0" version="%s">%s</NEGOTIATION>'
                "<SIGNATURES><REQUESTED>%s</REQUESTED><NEGOTIATED>%s</NEGOTIATED></SIGNATURES>"
                "</VERSION></VORNA>" % (spi_attr, negotiated, mitm_xml, request.hexdigest(),
                                        reply.hexdigest()))
    # Attributes and elements this client does not know, in every element it reads, and a
    # stanza-level element after the VERSION (the classifier names the stanza by the first).
    unknown = '<FEATURES level="2"><FEATURE name="x">on</FEATURE><EMPTY/></FEATURES>'
    return (root + '<VERSION%s build="9.1">%s<NEGOTIATION requested="1.0" version="%s" '
            'suites="a b">%s%s</NEGOTIATION><SIGNATURES kind="sha256">%s<REQUESTED>%s'
            "</REQUESTED>%s<NEGOTIATED>%s</NEGOTIATED></SIGNATURES>%s</VERSION>%s</VORNA>"
            % (spi_attr, unknown, negotiated, unknown, mitm_xml, unknown, request.hexdigest(),
               unknown, reply.hexdigest(), unknown, unknown))


def judge_hello(body, tag, der, session_id):
    """'ok' when the HELLO, read as XML, names the session, carries this host's thumbprint
    hash and is signed with the tag over the thumbprint hash and the server name."""
    try:
        root = ElementTree.fromstring(body)
    except ElementTree.ParseError:
        return "bad not-xml"
    hello = root.find("HELLO") if root.tag == "VORNA" else None
    session = hello.find("SESSION") if hello is not None else None
    signature = hello.find("SIGNATURE") if hello is not None else None
    if session is None or signature is None:
        return "bad missing-fields"
    sid, thumb = hello.get("sessionID", ""), session.get("thumbprint", "")
    server, sig = session.get("serverName"), (signature.text or "").strip(" \t\r\n")
    if server is None or not (HEX16.fullmatch(sid) and HEX64.fullmatch(thumb)
                              and HEX64.fullmatch(sig)):
        return "bad missing-fields"
    if bytes.fromhex(sid) != session_id:
        return "bad session-id"
    thumb_bytes = bytes.fromhex(thumb)
    if thumb_bytes != thumbprint_hash(der, session_id):
        return "bad thumbprint"
    expected = hashlib.sha256(tag.encode() + thumb_bytes + server.encode()).digest()
    if bytes.fromhex(sig) != expected:
        return "bad signature"
    return "ok"


# ---- the session description -----------------------------------------------------------

def offer_report(body, tag, scrambled, broker_key):
    records = decode_tlvs(body)
    report = {"tlvs": [[t.decode("latin-1"), len(v), v.hex()] for t, v in records]}
    pads = tag_pads(tag) if scrambled else None
    for t, v in records:
        if t not in KEY_TYPES:
            continue
        key = v
        if t == b"2key" and len(v) == 64:
            if broker_key is None:
                report["error"] = "wrapped key without a broker key"
                continue
            key = AESGCM(broker_key).decrypt(v[:16], v[16:], None)
        if pads:
            key = xor(key, pads[0])
        report.setdefault("keys", {})[t.decode()] = key.hex()
    return report


def build_answer(args, scrambled):
    pads = tag_pads(args.tag) if scrambled else None
    general = [tlv("eadv", bytes.fromhex(args.answer_eadv)) if args.answer_eadv else b"",
               tlv("cipa", b"127.0.0.1"), tlv("cmac", bytes.fromhex("020000000001")),
               u32("cpri", 0), tlv("ctag", b"host-tag"), u16("cprt", args.answer_port),
               tlv("penc", bytes([0, 1])), tlv("pcap", bytes([1])), u32("plnk", 90000),
               u32("pmtu", args.answer_mtu), u8("pclr", args.answer_transport_header),
               u8("pspr", args.answer_priority), u8("psak", 1),
               u32("psrp", 1200), tlv("stag", bytes(range(32)))]
    if args.answer_pprf is not None:
        general.append(tlv("pprf", bytes.fromhex(args.answer_pprf)))
    key = bytes.fromhex(args.answer_key)
    wire_key = xor(key, pads[1]) if pads else key
    if args.answer_wrap:
        nonce = os.urandom(16)
        wire_key = nonce + AESGCM(bytes.fromhex(args.broker_key)).encrypt(nonce, wire_key, None)
    encryption = [u32("psec", 2), tlv("2key", wire_key), u32("2slt", args.answer_salt),
                  u32("2spi", args.answer_spi)]
    media = [u32("mtyp", 4), u32("menb", 1), u32("menc", 0), tlv("kmpa", bytes([0])),
             tlv("kmpb", bytes([0, 1, 5])), u32("kmpc", 16), u32("kmpr", 1),
             u32("mtyp", 2), u32("menb", 1), u32("menc", 3), tlv("ticl", b"h264kic2"),
             tlv("icp1", b"{}\0"), u8("icif", 1), u8("ticc", 2)]
    if NEWER:
        # Records, codes and a media type this client does not know, in every section: each
        # beside the known ones.
        general.append(tlv("xgen", b"newer"))
        encryption.insert(1, tlv("xsec", b"\x07"))
        media = [u32("mtyp", 4), u32("menb", 1), u32("menc", 0), u32("menc", 77),
                 tlv("kmpa", bytes([0, 9])), tlv("kmpb", bytes([0, 1, 5, 9])), u32("kmpc", 16),
                 tlv("xkmp", b"\x00\x01"), u32("kmpr", 1),
                 u32("mtyp", 99), u32("menb", 1), u32("menc", 1), tlv("xnew", b"media"),
                 u32("mtyp", 2), u32("menb", 1), u32("menc", 3), tlv("ticl", b"h264kic2"),
                 tlv("icp1", b"{}\0"), tlv("xvid", b""), u8("icif", 1), u8("ticc", 2)]
    if args.answer_media == "none":
        media = []
    extras = [bytes.fromhex(extra) for extra in args.answer_extra]  # end of the general part
    return b"".join(general + extras + encryption + media)


# ---- connections -----------------------------------------------------------------------

class Peer:
    def __init__(self, sock):
        self.sock = sock

    def exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def unit(self):
        """('apdu', bytes) or ('http', body bytes); raises ValueError for a unit that a host
        refuses: an APDU frame of 0 or more than 4096 bytes, anything but an APDU frame or a
        POST request, and a request without its "Content-Length:" field or above 4103 bytes."""
        head = self.exact(4)
        if head == b"\0\0\0\0":
            (length,) = struct.unpack(">I", self.exact(4))
            if not 1 <= length <= MAX_APDU:
                raise ValueError("an APDU frame of %d bytes" % length)
            return "apdu", self.exact(length)
        if head != b"POST":
            raise ValueError("neither an APDU frame nor a request")
        data = head
        while not data.endswith(b"\r\n\r\n"):
            if len(data) >= MAX_HTTP:
                raise ValueError("a request header without its end")
            data += self.exact(1)
        match = re.search(rb"\r\nContent-Length: *(\d{1,5})\r\n", data)
        if not match or len(data) + int(match.group(1)) > MAX_HTTP:
            raise ValueError("a request without a usable length")
        return "http", self.exact(int(match.group(1)))

    def send_apdu(self, data):
        self.sock.sendall(b"\0\0\0\0" + struct.pack(">I", len(data)) + data)

    def send_http(self, body):
        self.sock.sendall(http_response(body))

    def trickle(self, head):
        """Sends the start of a unit, then one more byte every TRICKLE_SECONDS, never its
        end: a peer that keeps the line busy but never finishes a message. Says TRICKLING
        once a few bytes have followed the start; never returns, raises once the client has
        gone."""
        self.sock.sendall(head)
        sent = 0
        while True:
            select.select([], [], [], TRICKLE_SECONDS)
            self.sock.sendall(b"\0")
            sent += 1
            if sent == 3:
                say("TRICKLING")


def next_apdu(peer):
    kind, data = peer.unit()
    if kind != "apdu" or len(data) < 12 or data[:4] != b"ssig":
        raise ValueError("expected an APDU")
    (code,) = struct.unpack(">I", data[8:12])
    name = APDU.get(code, "UNKNOWN")
    if name == "BYE":
        cause = struct.unpack(">I", data[20:24])[0] if len(data) >= 24 else 0
        say("APDU BYE", cause)
    else:
        say("APDU", name)
    return name, data


def scripted_apdu(item, answer):
    """An APDU of --after-ack or --after-bye: ping, ping:SIZE (padded to SIZE bytes),
    bye:CAUSE, apdu:NAME (a bare APDU of that type), apdu:NAME:SIZE (padded to SIZE bytes) or
    answer (the INVITE_OK sent, key and all, again)."""
    name, _, value = item.partition(":")
    if name == "answer" and answer is not None:
        return answer
    if name == "bye":
        return bye(int(value))
    if name == "apdu":
        kind, _, size = value.partition(":")
        data = apdu(kind)
        return data + bytes(max(0, int(size) - len(data))) if size else data
    if name == "ping":
        data = newer_apdu("PING")
        return data + bytes(max(0, int(value) - len(data))) if value else data
    raise ValueError("unknown --after-ack item " + item)


def after_refusal(peer, args):
    """What follows the host's refusal (FAIL, REJECTED or NOT_ACCEPTABLE): wait for the client
    to go, close at once, shut only the writing side and read on, or close with a reset."""
    if args.after_refusal == "wait":
        peer.exact(1)  # until the client goes away
        return
    if args.after_refusal == "close":
        return
    if args.after_refusal == "reset":
        # The reset discards what is still queued here: it must come after the client has
        # taken the refusal in, as a reset that follows the last data does.
        unacked = 1
        while unacked:
            unacked = struct.unpack("i", fcntl.ioctl(peer.sock.fileno(), termios.TIOCOUTQ,
                                                     struct.pack("i", 0)))[0]
            if unacked:
                select.select([], [], [], 0.001)
        peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return
    if args.after_refusal == "half":
        # The base class's shutdown: the TLS socket's own drops the TLS state it reads with.
        socket.socket.shutdown(peer.sock, socket.SHUT_WR)
        say("HALF CLOSED")
        while True:
            next_apdu(peer)


def finish_bye(peer):
    """Answers the client's BYE and waits for it to close."""
    peer.send_apdu(newer_apdu("BYE_OK"))
    try:
        while True:
            next_apdu(peer)
    except (EOFError, OSError, ValueError):
        pass


def run_apdus(peer, args, version_done):
    name, data = next_apdu(peer)
    if name != "INVITE":
        return
    scrambled = tag_pads(args.tag) is not None and not version_done
    broker = bytes.fromhex(args.broker_key) if args.broker_key else None
    try:
        report = offer_report(data[12:], args.tag, scrambled, broker)
    except ValueError as error:
        report = {"error": str(error)}
    say("OFFER", json.dumps(report))
    if args.invite_reply == "none":
        peer.exact(1)  # until the client goes away
        return
    answer = None
    if args.invite_reply == "pong":  # an APDU that has no place in the wait for the answer
        peer.send_apdu(apdu("PONG"))
        peer.exact(1)  # until the client goes away
        return
    if args.hold_invite_ok:
        sys.stdin.read()  # until the test closes the host's standard input
    if args.invite_reply == "not-acceptable":
        peer.send_apdu(apdu("NOT_ACCEPTABLE"))
        if args.after_refusal != "wait":
            return after_refusal(peer, args)
    else:
        answer = apdu("INVITE_OK", build_answer(args, scrambled))
        if args.invite_reply == "damaged":
            answer = answer[:7] + b"\x03" + answer[8:]
        if MEDIA is not None:
            start_media(data[12:], report)
        peer.send_apdu(answer)
    while True:
        name, data = next_apdu(peer)
        if name == "BYE":
            for item in args.after_bye:
                peer.send_apdu(scripted_apdu(item, answer))
            if args.bye_reply == "none":
                peer.exact(1)  # until the client goes away
                return
            if args.bye_reply == "close":
                return  # the connection closes at once, without BYE_OK
            return finish_bye(peer)
        if name == "ACK":
            for item in args.after_ack:
                peer.send_apdu(scripted_apdu(item, answer))
        if name == "PING":
            if args.ping_reply == "none":
                continue
            if args.ping_reply == "trickle":  # a PONG frame that never arrives whole
                peer.trickle(b"\0\0\0\0" + struct.pack(">I", MAX_APDU) + apdu("PONG"))
            peer.send_apdu(newer_apdu("PING" if args.ping_reply == "ping" else "PONG"))
            if args.host_bye is not None:
                peer.send_apdu(bye(args.host_bye))
        if name == "BYE_OK":
            if args.after_bye_ok == "close":
                return  # the connection closes at once, without waiting for the client
            peer.exact(1)


def start_media(offer, report):
    """Hands the media side the client's key, salt, SPI and port from the offer."""
    values = dict(decode_tlvs(offer))
    key = report.get("keys", {}).get("2key")
    if key is None or len(values.get(b"2slt", b"")) != 4 or len(values.get(b"2spi", b"")) != 4:
        say("media offer without AES-256-GCM keys")
        return
    port = values.get(b"cprt", b"")
    client_port = struct.unpack(">H", port[:2])[0] if len(port) >= 2 else None
    (salt,), (spi,) = struct.unpack(">I", values[b"2slt"]), struct.unpack(">I", values[b"2spi"])
    MEDIA.expect_session(bytes.fromhex(key), salt, spi, client_port)


def run_hello(peer, args, der, session_id):
    """True when the APDU stage follows (VERSION sent)."""
    kind, body = peer.unit()
    if b"<REJECT" in body:
        say("REJECT")
        if args.reject_reply == "version":  # a host that answers a REJECT as it would a HELLO
            peer.send_http(version_stanza(args.tag, "1.1", args.version_spi, [], args.root))
        elif args.reject_reply == "text":
            peer.send_http(args.reply_text)
        elif args.reject_reply != "none":
            peer.send_http("<VORNA><REJECTED /></VORNA>")
        after_refusal(peer, args)
        return False
    verdict = judge_hello(body, args.tag, der, session_id)
    say("HELLO", verdict)
    if args.hello_reply == "fail" or verdict != "ok":  # a host refuses a HELLO it cannot trust
        reason = args.fail_reason if args.hello_reply == "fail" else verdict
        peer.send_http(args.root + '<FAIL code="%d" reason="%s"/></VORNA>'
                       % (args.fail_code, reason))
        after_refusal(peer, args)
        return False
    if args.hello_reply == "none":
        peer.exact(1)
        return False
    if args.hello_reply == "text":  # a stanza of the test's own in place of the VERSION
        peer.send_http(args.reply_text)
        after_refusal(peer, args)
        return False
    if args.hello_reply == "trickle":  # a VERSION whose body never arrives whole
        peer.trickle(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: "
                     + str(MAX_HTTP - 100).encode() + b"\r\n\r\n<VORNA>")
    if args.hello_reply == "answer":  # a host that skips the version stage
        peer.send_apdu(apdu("INVITE_OK", build_answer(args, False)))
        peer.exact(1)
        return False
    mitm = [tuple(entry.split(",")) for entry in args.mitm]
    mitm = [(n, v, int(s)) for n, v, s in mitm]
    signer = args.version_tag if args.version_tag is not None else args.tag
    peer.send_http(version_stanza(signer, args.negotiated, args.version_spi, mitm, args.root))
    return True


def serve(args, context, der, session_id):
    listener = socket.socket(media_host.address_family(args.address), socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(4)
    say("PORT", listener.getsockname()[1])
    while True:
        raw, _ = listener.accept()
        try:
            with context.wrap_socket(raw, server_side=True) as tls:
                peer = Peer(tls)
                version_done = False
                if args.mode != "legacy":
                    version_done = run_hello(peer, args, der, session_id)
                    if not version_done:
                        continue
                run_apdus(peer, args, version_done)
        except (EOFError, OSError, ValueError, ssl.SSLError):
            pass
        finally:
            say("CLOSED")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--mode", choices=["trusted", "untrusted", "legacy"], required=True)
    p.add_argument("--workdir", required=True, help="the test's folder for the host's files")
    p.add_argument("--cert", help="legacy mode: the certificate the host presents")
    p.add_argument("--key", help="legacy mode: its key")
    p.add_argument("--tag", default="", help="legacy mode: the client's tag (default: minted)")
    p.add_argument("--session-id", default="0102030405060708", help="8 bytes, hexadecimal")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--hello-reply", choices=["version", "fail", "none", "answer", "trickle", "text"],
                   default="version", help="answer: an INVITE_OK in place of the VERSION; "
                   "trickle: a VERSION sent a byte at a time, never whole; text: --reply-text")
    p.add_argument("--root", default="<VORNA>",
                   help="the root start tag of the VERSION and FAIL stanzas")
    p.add_argument("--reject-reply", choices=["rejected", "version", "none", "text"],
                   default="rejected", help="text: --reply-text")
    p.add_argument("--reply-text", default="",
                   help="the stanza a --hello-reply or --reject-reply of text sends, as given")
    p.add_argument("--negotiated", default="1.1", help="the version the VERSION negotiates")
    p.add_argument("--fail-code", type=int, default=7)
    p.add_argument("--fail-reason", default="host refuses")
    p.add_argument("--version-spi", type=int, default=0)
    p.add_argument("--version-tag", help="the tag the VERSION is signed with (default: the client's)")
    p.add_argument("--mitm", action="append", default=[], help="name,version,spi")
    p.add_argument("--invite-reply", choices=["ok", "not-acceptable", "none", "pong", "damaged"],
                   default="ok", help="damaged: the INVITE_OK, key and all, with a header whose "
                   "type record claims 3 bytes")
    p.add_argument("--hold-invite-ok", action="store_true",
                   help="answer the INVITE only once standard input has closed")
    p.add_argument("--bye-reply", choices=["bye-ok", "none", "close"], default="bye-ok",
                   help="what answers the client's BYE: BYE_OK, nothing, or closing at once")
    p.add_argument("--answer-key", default="a5" * 32)
    p.add_argument("--answer-wrap", action="store_true")
    p.add_argument("--answer-pprf")
    p.add_argument("--answer-eadv")
    p.add_argument("--answer-port", type=int, default=50002)
    p.add_argument("--answer-media", choices=["default", "none"], default="default",
                   help="none: an answer without media groups")
    p.add_argument("--answer-extra", action="append", default=[], help="raw TLV bytes, hex")
    p.add_argument("--broker-key", help="32 bytes, hexadecimal")
    p.add_argument("--ping-reply", choices=["pong", "none", "ping", "trickle"], default="pong",
                   help="what answers the client's PING: PONG, nothing, a PING of its own, or "
                   "a PONG sent a byte at a time, never whole")
    p.add_argument("--host-bye", type=int, help="legacy: BYE cause sent after the first PONG")
    p.add_argument("--after-ack", action="append", default=[],
                   help="an APDU sent right after the client's ACK, in order: ping, "
                        "ping:SIZE (padded to SIZE bytes), bye:CAUSE, apdu:NAME, "
                        "apdu:NAME:SIZE (padded) or answer (the INVITE_OK again)")
    p.add_argument("--after-bye", action="append", default=[],
                   help="an APDU sent right after the client's BYE, before what answers it; "
                        "the items of --after-ack")
    p.add_argument("--after-bye-ok", choices=["wait", "close"], default="wait",
                   help="what follows the client's BYE_OK: wait for the client to close, "
                        "or close the connection at once")
    p.add_argument("--after-refusal", choices=["wait", "close", "half", "reset"], default="wait",
                   help="what follows the host's FAIL, REJECTED or NOT_ACCEPTABLE: wait for the "
                        "client to close, close at once, shut the writing side and read on, or "
                        "close with a TCP reset")
    p.add_argument("--newer", action="store_true",
                   help="write as a newer host would: header fields, attributes, elements, "
                   "records, codes and a media type the client does not know beside the known "
                   "ones in the VERSION, the answer, PONG, BYE and BYE_OK")
    p.add_argument("--media", action="store_true", help="run the media side in this process")
    media_host.add_arguments(p, standalone=False)
    return p.parse_args()


def main():
    global MEDIA, NEWER
    args = parse_args()
    NEWER = args.newer
    if args.media:
        MEDIA = media_host.MediaHost(args)
        args.answer_port = MEDIA.port
        MEDIA.start()
    session_id = bytes.fromhex(args.session_id)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.mode == "legacy":
        context.load_cert_chain(args.cert, args.key)
        with open(args.cert, "rb") as f:
            der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
        if not args.tag:
            args.tag = mint_tag(der, session_id)[0]
    else:
        cert, key, der = make_certificate(args.workdir, "host")
        minted_for = der
        if args.mode == "untrusted":
            minted_for = make_certificate(args.workdir, "elsewhere")[2]
        args.tag = mint_tag(minted_for, session_id)[0]
        context.load_cert_chain(cert, key)
    say("TAG", args.tag)
    try:
        serve(args, context, der, session_id)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
