#!/usr/bin/env python3
"""Judges the embedded code signature of Mach-O files on its own.

This is how the expectations in expected.tsv were established: it shares no
code with the verifier it is compared with. It reads the Mach-O headers and
the signature SuperBlob with the standard library, recomputes every page and
special-slot hash, and hands the CMS signature, the certificate chain and the
secure timestamp to the `openssl` command line.

    judge.py [--anchor PEM] [--at YYYY-MM-DD] FILE...

prints, for each file, one line per slice: "FILE<TAB>index<TAB>arch<TAB>class
<TAB>detail". The classes are those of corpus.d/README.md.

    judge.py --tree PACKAGE@VERSION DIR

prints expectation lines (the format of expected.tsv) for every Mach-O file
under DIR, the unpacked tarball of that package.
"""

import base64
import datetime
import hashlib
import os
import plistlib
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ANCHOR = os.path.join(HERE, "apple-root-ca.pem")

FAT_MAGIC, FAT_MAGIC_64 = 0xCAFEBABE, 0xCAFEBABF
THIN_MAGICS = {
    b"\xfe\xed\xfa\xce": (">", False), b"\xce\xfa\xed\xfe": ("<", False),
    b"\xfe\xed\xfa\xcf": (">", True), b"\xcf\xfa\xed\xfe": ("<", True),
}
CPU_NAMES = {7: "i386", 0x01000007: "x86_64", 12: "arm", 0x0100000C: "arm64",
             18: "ppc", 0x01000012: "ppc64", 0x0200000C: "arm64_32"}
LC_CODE_SIGNATURE = 0x1D
LC_SEGMENT, LC_SEGMENT_64 = 0x1, 0x19

CSMAGIC_SUPERBLOB = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSMAGIC_BLOBWRAPPER = 0xFADE0B01
CD_SLOT, CMS_SLOT = 0, 0x10000
ALTERNATE_CD_SLOTS = range(0x1000, 0x1005)
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}
CS_ADHOC = 0x2
CS_FORCE_EXPIRATION = 0x400

OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_TIMESTAMP_TOKEN = "1.2.840.113549.1.9.16.2.14"
OID_CDHASHES = "1.2.840.113635.100.9.1"
OID_CDHASHES2 = "1.2.840.113635.100.9.2"
OID_ORG_UNIT = "2.5.4.11"
OID_COMMON_NAME = "2.5.4.3"
OID_EKU = "2.5.29.37"
OID_CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
HASH_OIDS = {"1.3.14.3.2.26": "sha1", "2.16.840.1.101.3.4.2.1": "sha256",
             "2.16.840.1.101.3.4.2.2": "sha384", "2.16.840.1.101.3.4.2.3": "sha512"}
# Critical extensions every X.509 verifier understands.
STANDARD_CRITICAL = {"2.5.29.15", "2.5.29.19", "2.5.29.37", "2.5.29.17", "2.5.29.32",
                     "2.5.29.30", "2.5.29.36", "2.5.29.54"}
# Apple's certificate-marker family (1.2.840.113635.100.6.1.*): the markers of
# the kinds of leaf Apple issues (Developer ID Application .13, Developer ID
# kernel extensions .18, ...). Apple marks them critical so that other
# verifiers refuse them; Apple's own policy knows them, on the leaf of a chain
# to its root.
APPLE_LEAF_MARKER = re.compile(r"^1\.2\.840\.113635\.100\.6\.1\.\d+$")


class Verdict(Exception):
    def __init__(self, klass, detail):
        super().__init__(detail)
        self.klass, self.detail = klass, detail


# --- DER -----------------------------------------------------------------

def der_read(data, pos):
    """One element at pos: (tag, value start, value end, next element).

    Apple's signatures are BER: constructed elements may have the indefinite
    length, ended by two zero bytes."""
    if pos + 2 > len(data):
        raise Verdict("bad-cms", "DER truncated")
    tag = data[pos]
    length = data[pos + 1]
    head = 2
    if length == 0x80:
        if not tag & 0x20:
            raise Verdict("bad-cms", "indefinite length on a primitive element")
        child = pos + 2
        while True:
            if child + 2 > len(data):
                raise Verdict("bad-cms", "BER without end-of-contents")
            if data[child] == 0 and data[child + 1] == 0:
                return tag, pos + 2, child, child + 2
            child = der_read(data, child)[3]
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or pos + 2 + count > len(data):
            raise Verdict("bad-cms", "DER length")
        length = int.from_bytes(data[pos + 2:pos + 2 + count], "big")
        head += count
    start = pos + head
    if start + length > len(data):
        raise Verdict("bad-cms", "DER overrun")
    return tag, start, start + length, start + length


def der_children(data, start, end):
    out = []
    while start < end:
        tag, vstart, vend, following = der_read(data, start)
        out.append((tag, start, vstart, vend, following))
        start = following
    return out


def der_oid(value):
    first = value[0]
    parts = [min(first // 40, 2), first - 40 * min(first // 40, 2)]
    n = 0
    for byte in value[1:]:
        n = (n << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(n)
            n = 0
    return ".".join(map(str, parts))


class Node:
    """A DER element with lazy children."""

    def __init__(self, data, tag, tlv_start, start, end, following):
        self.data, self.tag, self.tlv_start, self.start, self.end = data, tag, tlv_start, start, end
        self.following = following

    @staticmethod
    def parse(data, pos=0):
        tag, start, end, following = der_read(data, pos)
        return Node(data, tag, pos, start, end, following)

    @property
    def value(self):
        """The contents; a constructed (BER) OCTET STRING joined from its pieces."""
        if self.tag == 0x24:
            return b"".join(child.value for child in self.children())
        return self.data[self.start:self.end]

    @property
    def der(self):
        return self.data[self.tlv_start:self.following]

    def children(self):
        return [Node(self.data, *fields) for fields in der_children(self.data, self.start, self.end)]

    def oid(self):
        return der_oid(self.value)


def attributes(node):
    """{oid: [value nodes]} of a SET OF Attribute."""
    out = {}
    for attribute in node.children():
        oid_node, values = attribute.children()[:2]
        out.setdefault(oid_node.oid(), []).extend(values.children())
    return out


def der_time(node):
    text = node.value.decode()
    layout = "%y%m%d%H%M%SZ" if node.tag == 0x17 else "%Y%m%d%H%M%SZ"
    return int(datetime.datetime.strptime(text, layout).replace(tzinfo=datetime.timezone.utc).timestamp())


def name_values(name_node, oid):
    values = []
    for rdn in name_node.children():
        for atv in rdn.children():
            parts = atv.children()
            if parts[0].oid() == oid:
                values.append(parts[1].value.decode("utf-8", "replace"))
    return values


class Certificate:
    def __init__(self, node):
        self.der = node.der
        tbs = node.children()[0].children()
        if tbs[0].tag == 0xA0:
            tbs = tbs[1:]
        self.serial = tbs[0].der
        self.issuer = tbs[2].der
        self.subject_node = tbs[4]
        self.subject = tbs[4].der
        self.not_after = der_time(tbs[3].children()[1])
        self.extensions = {}
        for element in tbs[6:]:
            if element.tag == 0xA3:
                for extension in element.children()[0].children():
                    parts = extension.children()
                    critical = len(parts) == 3 and parts[1].tag == 0x01 and parts[1].value != b"\x00"
                    self.extensions[parts[0].oid()] = (critical, parts[-1].value)

    def common_name(self):
        names = name_values(self.subject_node, OID_COMMON_NAME)
        return names[0] if names else "(no common name)"

    def key_purposes(self):
        if OID_EKU not in self.extensions:
            return None
        sequence = Node.parse(self.extensions[OID_EKU][1])
        return {child.oid() for child in sequence.children()}

    def pem(self):
        text = base64.encodebytes(self.der).decode().replace("\n", "")
        lines = [text[i:i + 64] for i in range(0, len(text), 64)]
        return "-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n"


# --- openssl ---------------------------------------------------------------

def openssl(args, tmp):
    result = subprocess.run(["openssl"] + args, cwd=tmp, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, check=False)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def write(tmp, name, data):
    path = os.path.join(tmp, name)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return path


def verify_chain(tmp, leaf, others, anchor, at_time):
    """openssl's chain building and signature checks at `at_time` (None: no
    certificate's dates are checked).

    Apple's marker extensions are critical, which openssl refuses by design;
    -ignore_critical hands that decision to check_critical_extensions()."""
    write(tmp, "leaf.pem", leaf.pem())
    write(tmp, "others.pem", "".join(c.pem() for c in others) or "")
    args = ["verify", "-no-CAfile", "-no-CApath", "-CAfile", anchor, "-ignore_critical",
            "-purpose", "any"]
    args += ["-no_check_time"] if at_time is None else ["-attime", str(at_time)]
    if others:
        args += ["-untrusted", "others.pem"]
    code, text = openssl(args + ["leaf.pem"], tmp)
    if code == 0:
        return
    if "certificate has expired" in text or "not yet valid" in text:
        raise Verdict("expired", "chain outside its validity: " + one_line(text))
    raise Verdict("untrusted-chain", one_line(text))


def one_line(text):
    lines = [line.strip() for line in text.splitlines() if "error" in line.lower()]
    return (lines[0] if lines else text.strip().replace("\n", " "))[:160]


def check_critical_extensions(chain):
    for depth, certificate in enumerate(chain):
        for oid, (critical, _) in certificate.extensions.items():
            if not critical or oid in STANDARD_CRITICAL:
                continue
            if depth == 0 and APPLE_LEAF_MARKER.match(oid):
                continue
            raise Verdict("bad-critical-extension", "critical %s at depth %d" % (oid, depth))


def build_chain(leaf, certificates):
    chain = [leaf]
    while True:
        current = chain[-1]
        if current.issuer == current.subject:
            return chain
        issuer = next((c for c in certificates if c.subject == current.issuer and c not in chain), None)
        if issuer is None:
            return chain
        chain.append(issuer)


def timestamp_time(tmp, token_der, signature, anchor):
    """The genTime of a secure timestamp that verifies against the anchor, else None."""
    write(tmp, "token.der", token_der)
    write(tmp, "signature.bin", signature)
    code, text = openssl(["ts", "-reply", "-token_in", "-in", "token.der", "-text", "-token_out"], tmp)
    match = re.search(r"Time stamp: (.+)", text)
    if code != 0 or not match:
        return None
    stamp = datetime.datetime.strptime(match.group(1).strip().replace(" GMT", ""), "%b %d %H:%M:%S %Y")
    when = int(stamp.replace(tzinfo=datetime.timezone.utc).timestamp())
    code, text = openssl(["ts", "-verify", "-token_in", "-in", "token.der", "-data", "signature.bin",
                          "-CAfile", anchor, "-attime", str(when)], tmp)
    return when if code == 0 and "Verification: OK" in text else None


# --- the signature ---------------------------------------------------------

def check_cms(tmp, cms, code_directories, team, anchor, now, force_expiration=False):
    content_info = Node.parse(cms)
    parts = content_info.children()
    if len(parts) < 2 or parts[0].oid() != OID_SIGNED_DATA:
        raise Verdict("bad-cms", "not a SignedData")
    signed = parts[1].children()[0].children()
    certificates = []
    signer_infos = None
    for element in signed[3:]:
        if element.tag == 0xA0:
            certificates = [Certificate(c) for c in element.children()]
        elif element.tag == 0x31:
            signer_infos = element.children()
    if not signer_infos or len(signer_infos) != 1:
        raise Verdict("bad-cms", "not exactly one signer")
    signer = signer_infos[0].children()
    sid = signer[1]
    if sid.tag != 0x30:
        raise Verdict("bad-cms", "signer identified by key id")
    issuer, serial = (child.der for child in sid.children())
    leaf = next((c for c in certificates if c.issuer == issuer and c.serial == serial), None)
    if leaf is None:
        raise Verdict("bad-cms", "signer certificate missing")
    signed_attributes = next((e for e in signer if e.tag == 0xA0), None)
    unsigned_attributes = next((e for e in signer if e.tag == 0xA1), None)
    signature = next(e for e in signer if e.tag in (0x04, 0x24)).value
    if signed_attributes is None:
        raise Verdict("bad-cms", "no signed attributes")

    # Signature over the signed attributes and messageDigest over the primary
    # CodeDirectory: openssl, with the algorithm the SignerInfo declares.
    write(tmp, "cms.der", cms)
    write(tmp, "content.bin", code_directories[0][1])
    code, text = openssl(["cms", "-verify", "-inform", "DER", "-in", "cms.der", "-binary",
                          "-content", "content.bin", "-noverify", "-out", "/dev/null"], tmp)
    if code != 0:
        raise Verdict("bad-signature", one_line(text))

    check_cdhashes(attributes(signed_attributes), code_directories)

    when = now
    if unsigned_attributes is not None:
        tokens = attributes(unsigned_attributes).get(OID_TIMESTAMP_TOKEN, [])
        if tokens:
            stamped = timestamp_time(tmp, tokens[0].der, signature, anchor)
            if stamped is not None:
                when = stamped
    chain = build_chain(leaf, certificates)
    others = [c for c in certificates if c is not leaf]
    try:
        verify_chain(tmp, leaf, others, anchor, when)
    except Verdict as verdict:
        # Without a secure timestamp the platform checks the chain again with
        # its dates tolerated, and fails it only when the signer forces
        # expiration (kSecCodeSignatureForceExpiration, 0x0400).
        if verdict.klass != "expired" or when != now or force_expiration:
            raise
        verify_chain(tmp, leaf, others, anchor, None)
    check_critical_extensions(chain)
    purposes = leaf.key_purposes()
    if purposes is None or OID_CODE_SIGNING not in purposes:
        raise Verdict("not-code-signing", "leaf lacks the code-signing purpose")
    units = name_values(leaf.subject_node, OID_ORG_UNIT)
    if team is not None and team not in units:
        raise Verdict("team-mismatch", "team %s, leaf OU %s" % (team, units))
    return "signer %s; %s" % (leaf.common_name(), describe_chain(chain, when, now))


def day(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d")


def describe_chain(chain, when, now):
    """What sets the chain apart: the intermediate's generation, a leaf
    expired today, the critical Apple markers of the leaf."""
    notes = []
    if len(chain) > 1:
        units = name_values(chain[1].subject_node, OID_ORG_UNIT)
        notes.append("CA %s%s" % (chain[1].common_name(), " (G2)" if "G2" in units else ""))
    notes.append("timestamp " + day(when) if when != now else "no timestamp")
    if chain[0].not_after < now:
        notes.append("leaf expired " + day(chain[0].not_after))
    markers = sorted(oid.rsplit(".", 1)[1] for oid, (critical, _) in chain[0].extensions.items()
                     if critical and APPLE_LEAF_MARKER.match(oid))
    notes.append("critical Apple markers " + ",".join(markers))
    return "; ".join(notes)


def check_cdhashes(signed, code_directories):
    """Every CodeDirectory is bound by the signed CDHashes / CDHashes2 attributes."""
    listed = signed.get(OID_CDHASHES)
    if listed:
        plist = plistlib.loads(listed[0].value)
        wanted = [hashlib.new(HASHES[t][0], cd).digest()[:20] for t, cd in code_directories]
        if list(plist.get("cdhashes", [])) != wanted:
            raise Verdict("bad-cdhashes", "CDHashes attribute does not list every CodeDirectory")
    pairs = signed.get(OID_CDHASHES2, [])
    for pair in pairs:
        algorithm, digest = pair.children()[:2]
        name = HASH_OIDS.get(algorithm.children()[0].oid() if algorithm.tag == 0x30 else algorithm.oid())
        if not any(HASHES[t][0] == name and hashlib.new(name, cd).digest() == digest.value
                   for t, cd in code_directories):
            raise Verdict("bad-cdhashes", "CDHashes2 %s entry matches no CodeDirectory" % name)
    if len(code_directories) > 1 and not listed and not pairs:
        raise Verdict("bad-cdhashes", "several CodeDirectories and no CDHashes attribute")


def parse_code_directory(blob):
    fields = struct.unpack(">IIIIIIIIIBBBBI", blob[:44])
    (_, length, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit,
     hash_size, hash_type, _, page_shift, _) = fields
    if hash_type not in HASHES or HASHES[hash_type][1] != hash_size:
        raise Verdict("malformed", "CodeDirectory hash type %d size %d" % (hash_type, hash_size))
    team = None
    if version >= 0x20200 and len(blob) >= 52:
        team_offset = struct.unpack(">I", blob[48:52])[0]
        if team_offset:
            team = blob[team_offset:blob.index(b"\0", team_offset)].decode()
    if version >= 0x20300 and len(blob) >= 64:
        code_limit_64 = struct.unpack(">Q", blob[56:64])[0]
        if code_limit_64:
            code_limit = code_limit_64
    if hash_offset - n_special * hash_size < 0 or hash_offset + n_code * hash_size > len(blob):
        raise Verdict("malformed", "CodeDirectory slots outside the blob")
    identifier = blob[ident_offset:blob.index(b"\0", ident_offset)].decode("utf-8", "replace")
    return {"flags": flags, "hash_offset": hash_offset, "n_special": n_special, "n_code": n_code,
            "code_limit": code_limit, "hash_size": hash_size, "hash_type": hash_type,
            "page_shift": page_shift, "team": team, "identifier": identifier, "length": length}


def slot_hash(cd, blob, slot):
    start = cd["hash_offset"] + slot * cd["hash_size"]
    return blob[start:start + cd["hash_size"]]


def digest(cd, data):
    name, size = HASHES[cd["hash_type"]]
    return hashlib.new(name, data).digest()[:size]


def check_code_directory(cd, blob, code, blobs, bundle_files):
    for page in range(cd["n_code"]):
        if cd["page_shift"]:
            size = 1 << cd["page_shift"]
            chunk = code[page * size:min((page + 1) * size, cd["code_limit"])]
        else:
            chunk = code[:cd["code_limit"]]
        if digest(cd, chunk) != slot_hash(cd, blob, page):
            raise Verdict("bad-page-hash", "page %d" % page)
    zero = b"\0" * cd["hash_size"]
    for slot in range(1, cd["n_special"] + 1):
        expected = slot_hash(cd, blob, -slot)
        if slot in blobs:
            if digest(cd, blobs[slot]) != expected:
                raise Verdict("bad-special-slot", "special slot %d" % slot)
        elif slot in bundle_files:
            if bundle_files[slot] is None:
                if expected != zero:
                    raise Verdict("bad-special-slot", "special slot %d names a file that is absent" % slot)
            elif digest(cd, bundle_files[slot]) != expected:
                raise Verdict("bad-special-slot", "special slot %d" % slot)
        elif expected != zero:
            raise Verdict("missing-blob", "special slot %d set, no blob" % slot)
    for slot in blobs:
        if slot > cd["n_special"] or slot_hash(cd, blob, -slot) == zero:
            raise Verdict("unbound-blob", "blob %d bound by no special slot" % slot)


def info_plist_section(slice_data, endian, is64):
    """__TEXT,__info_plist of a program outside a bundle."""
    header = 32 if is64 else 28
    ncmds = struct.unpack(endian + "I", slice_data[16:20])[0]
    pos = header
    for _ in range(ncmds):
        cmd, size = struct.unpack(endian + "II", slice_data[pos:pos + 8])
        if cmd in (LC_SEGMENT, LC_SEGMENT_64):
            is_64 = cmd == LC_SEGMENT_64
            nsects = struct.unpack(endian + "I", slice_data[pos + (64 if is_64 else 48):pos + (68 if is_64 else 52)])[0]
            sect = pos + (72 if is_64 else 56)
            for _ in range(nsects):
                name = slice_data[sect:sect + 16].rstrip(b"\0")
                segment = slice_data[sect + 16:sect + 32].rstrip(b"\0")
                if name == b"__info_plist" and segment == b"__TEXT":
                    if is_64:
                        size_, offset = struct.unpack(endian + "QI", slice_data[sect + 40:sect + 52])
                    else:
                        size_, offset = struct.unpack(endian + "II", slice_data[sect + 36:sect + 44])
                    return slice_data[offset:offset + size_]
                sect += 80 if is_64 else 68
        pos += size
    return None


def bundle_files_for(path, slice_data, endian, is64):
    """What special slots 1 (Info.plist) and 3 (CodeResources) cover."""
    contents = os.path.dirname(os.path.dirname(os.path.abspath(path)))
    in_bundle = os.path.basename(os.path.dirname(os.path.abspath(path))) == "MacOS" and \
        os.path.basename(contents) == "Contents"
    files = {}
    if in_bundle:
        for slot, relative in ((1, "Info.plist"), (3, "_CodeSignature/CodeResources")):
            name = os.path.join(contents, relative)
            files[slot] = open(name, "rb").read() if os.path.isfile(name) else None
    else:
        files[1] = info_plist_section(slice_data, endian, is64)
    return files, (contents if in_bundle else None)


def check_resources(contents, resources):
    """Each file the CodeResources seal lists (files2) is there with its hash."""
    parsed = plistlib.loads(resources)
    if "files2" not in parsed:
        # A version 1 envelope (SHA-1 "files" only): the platform's default
        # validation reads it (SecStaticCode::loadResources, StaticCode.cpp);
        # only strict validation, which Gatekeeper uses, refuses it as
        # errSecCSWeakResourceEnvelope.
        if not isinstance(parsed.get("files"), dict) or not isinstance(parsed.get("rules"), dict):
            raise Verdict("bad-resources", "no resource envelope")
        for relative, entry in parsed["files"].items():
            if not isinstance(entry, dict):
                entry = {"hash": entry}
            name = os.path.join(contents, relative)
            if not os.path.exists(name):
                if entry.get("optional"):
                    continue
                raise Verdict("bad-resources", "missing %s" % relative)
            if os.path.isfile(name) and \
                    hashlib.sha1(open(name, "rb").read()).digest() != entry.get("hash"):
                raise Verdict("bad-resources", "changed %s" % relative)
        return
    seal = parsed["files2"]
    for relative, entry in seal.items():
        if not isinstance(entry, dict):
            entry = {"hash2": entry}
        name = os.path.join(contents, relative)
        if "symlink" in entry:
            if not os.path.islink(name) or os.readlink(name) != entry["symlink"]:
                raise Verdict("bad-resources", "symlink %s" % relative)
            continue
        if not os.path.exists(name):
            if entry.get("optional"):
                continue
            raise Verdict("bad-resources", "missing %s" % relative)
        if "hash2" in entry and not os.path.isdir(name):
            if hashlib.sha256(open(name, "rb").read()).digest() != entry["hash2"]:
                raise Verdict("bad-resources", "changed %s" % relative)


def judge_slice(path, slice_data, tmp, anchor, now):
    magic = slice_data[:4]
    if magic not in THIN_MAGICS:
        raise Verdict("malformed", "slice without Mach-O magic")
    endian, is64 = THIN_MAGICS[magic]
    header = 32 if is64 else 28
    ncmds, sizeofcmds = struct.unpack(endian + "II", slice_data[16:24])
    if header + sizeofcmds > len(slice_data):
        raise Verdict("malformed", "load commands past the end")
    pos, signature = header, None
    for _ in range(ncmds):
        cmd, size = struct.unpack(endian + "II", slice_data[pos:pos + 8])
        if size < 8:
            raise Verdict("malformed", "load command size")
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack(endian + "II", slice_data[pos + 8:pos + 16])
        pos += size
    if signature is None:
        raise Verdict("unsigned", "no LC_CODE_SIGNATURE")
    offset, size = signature
    superblob = slice_data[offset:offset + size]
    if len(superblob) < 12 or struct.unpack(">I", superblob[:4])[0] != CSMAGIC_SUPERBLOB:
        raise Verdict("malformed", "no SuperBlob")
    count = struct.unpack(">I", superblob[8:12])[0]
    blobs = {}
    for i in range(count):
        kind, at = struct.unpack(">II", superblob[12 + 8 * i:20 + 8 * i])
        length = struct.unpack(">I", superblob[at + 4:at + 8])[0]
        blobs[kind] = superblob[at:at + length]
    if CD_SLOT not in blobs or struct.unpack(">I", blobs[CD_SLOT][:4])[0] != CSMAGIC_CODEDIRECTORY:
        raise Verdict("malformed", "no CodeDirectory")
    directories = [(CD_SLOT, blobs[CD_SLOT])] + [(s, blobs[s]) for s in ALTERNATE_CD_SLOTS if s in blobs]
    special = {k: v for k, v in blobs.items() if 0 < k < 0x1000}
    files, contents = bundle_files_for(path, slice_data, endian, is64)
    parsed = []
    for _, blob in directories:
        cd = parse_code_directory(blob)
        check_code_directory(cd, blob, slice_data[:cd["code_limit"]], special, files)
        parsed.append((cd["hash_type"], blob))
    primary = parse_code_directory(blobs[CD_SLOT])
    if contents is not None and files.get(3) is not None:
        check_resources(contents, files[3])
    kinds = "+".join(HASHES[t][0] if HASHES[t][1] == len(hashlib.new(HASHES[t][0]).digest())
                     else "sha256/20" for t, _ in parsed)
    cms = blobs.get(CMS_SLOT, b"")[8:]
    if not cms:
        if not primary["flags"] & CS_ADHOC:
            raise Verdict("bad-cms", "no CMS blob and no ad hoc flag")
        linker = " linker-signed" if primary["flags"] & 0x20000 else ""
        raise Verdict("adhoc", "ad hoc%s, %s, %d pages" % (linker, kinds, primary["n_code"]))
    if primary["flags"] & CS_ADHOC:
        raise Verdict("bad-cms", "ad hoc flag with a CMS blob")
    signer = check_cms(tmp, cms, parsed, primary["team"], anchor, now,
                       force_expiration=bool(primary["flags"] & CS_FORCE_EXPIRATION))
    return "%s, %s, %d pages" % (signer, kinds, primary["n_code"])


def slices_of(data):
    """[(arch name, bytes)] of a Mach-O file, or a Verdict for the whole file."""
    if len(data) < 8:
        raise Verdict("not-macho", "too short")
    magic = struct.unpack(">I", data[:4])[0]
    if magic in (FAT_MAGIC, FAT_MAGIC_64):
        count = struct.unpack(">I", data[4:8])[0]
        entry = 32 if magic == FAT_MAGIC_64 else 20
        if count == 0 or count >= 30:
            raise Verdict("not-macho", "fat magic with %d entries" % count)
        if 8 + count * entry > len(data):
            raise Verdict("malformed", "fat table past the end")
        out = []
        for i in range(count):
            at = 8 + i * entry
            if magic == FAT_MAGIC_64:
                cpu, sub, offset, size = struct.unpack(">iiQQ", data[at:at + 24])
            else:
                cpu, sub, offset, size = struct.unpack(">iiII", data[at:at + 16])
            if offset + size > len(data):
                raise Verdict("malformed", "fat entry %d past the end" % i)
            out.append((CPU_NAMES.get(cpu, "cpu 0x%x" % cpu), data[offset:offset + size]))
        return out
    if data[:4] in THIN_MAGICS:
        endian = THIN_MAGICS[data[:4]][0]
        cpu = struct.unpack(endian + "i", data[4:8])[0]
        return [(CPU_NAMES.get(cpu, "cpu 0x%x" % cpu), data)]
    raise Verdict("not-macho", "no Mach-O magic")


def judge_file(path, anchor, now):
    data = open(path, "rb").read()
    try:
        slices = slices_of(data)
    except Verdict as verdict:
        return [("-", "-", verdict.klass, verdict.detail)]
    lines = []
    for index, (arch, slice_data) in enumerate(slices):
        with tempfile.TemporaryDirectory() as tmp:
            try:
                detail = judge_slice(path, slice_data, tmp, anchor, now)
                lines.append((index, arch, "valid", detail))
            except Verdict as verdict:
                lines.append((index, arch, verdict.klass, verdict.detail))
            except (struct.error, ValueError, IndexError, KeyError) as error:
                lines.append((index, arch, "malformed", "unreadable: %s" % error))
    return lines


def is_macho(path):
    with open(path, "rb") as f:
        head = f.read(8)
    if len(head) < 8:
        return False
    if head[:4] in THIN_MAGICS:
        return True
    magic, count = struct.unpack(">II", head)
    return magic in (FAT_MAGIC, FAT_MAGIC_64) and 0 < count < 30


def expectation_lines(package, root, anchor, now):
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path) and is_macho(path):
                found.append(path)
    lines = []
    for path in sorted(found):
        slices = judge_file(path, anchor, now)
        verdict = "valid" if all(klass == "valid" for _, _, klass, _ in slices) else "invalid"
        classes = " ".join("%s:%s" % (arch, klass) for _, arch, klass, _ in slices)
        details = " | ".join(detail for _, _, _, detail in slices)
        lines.append("\t".join([package, os.path.relpath(path, root), verdict, classes, details]))
    return lines


def main(argv):
    anchor, now, paths, tree = DEFAULT_ANCHOR, None, [], None
    args = iter(argv)
    for arg in args:
        if arg == "--tree":
            tree = next(args)
        elif arg == "--anchor":
            anchor = next(args)
        elif arg == "--at":
            day = datetime.datetime.strptime(next(args), "%Y-%m-%d")
            now = int(day.replace(tzinfo=datetime.timezone.utc).timestamp())
        else:
            paths.append(arg)
    if now is None:
        now = int(datetime.datetime.now(datetime.timezone.utc).timestamp())
    if tree is not None:
        for path in paths:
            print("\n".join(expectation_lines(tree, path, anchor, now)))
        return 0
    for path in paths:
        for index, arch, klass, detail in judge_file(path, anchor, now):
            print("%s\t%s\t%s\t%s\t%s" % (path, index, arch, klass, detail))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
