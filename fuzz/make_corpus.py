#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into corpus/<target>/ (the files are committed; run this
again after changing it). Protocol messages are encoded by hand so that no protobuf module is
needed."""
import gzip
import io
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))


def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, value):
    """A field: an int is a varint, bytes/str are length-delimited."""
    if isinstance(value, int):
        return varint(num << 3) + varint(value)
    if isinstance(value, str):
        value = value.encode()
    return varint(num << 3 | 2) + varint(len(value)) + value


def msg(*fields):
    return b"".join(fields)


def position(offset, line, col):
    return msg(field(1, offset), field(2, line), field(3, col))


def node(itype, token="", children=(), roles=(), props=(), start=None, end=None):
    parts = [field(1, itype)]
    for k, v in props:
        parts.append(field(2, msg(field(1, k), field(2, v))))
    for c in children:
        parts.append(field(3, c))
    if token:
        parts.append(field(4, token))
    if start:
        parts.append(field(5, start))
    if end:
        parts.append(field(6, end))
    if roles:
        parts.append(field(7, b"".join(varint(r) for r in roles)))  # packed
    return msg(*parts)


def duration(seconds, nanos):
    return msg(field(1, seconds), field(2, nanos))


TREE = node("File", roles=(34,), children=(
    node("Assign", roles=(104, 18), start=position(0, 1, 1), end=position(5, 1, 6), children=(
        node("Name", token="x", roles=(1,), props=(("ctx", "Store"),)),
        node("Num", token="1", roles=(88, 95), props=(("n", "1"), ("kind", "int"))),
    )),
    node("Comment", token="# \u00e9\xff", roles=(106,)),
))

SEEDS = {
    "parse_protocol_fuzzer": {
        "parse_request": msg(field(1, "a.py"), field(2, "python"), field(3, "x = 1\n")),
        "base64_request": msg(field(3, "eCA9IDEK"), field(4, 1)),
        "invalid_utf8": msg(field(1, b"\xff\xfe.py"), field(3, b"\xc3\x28")),
        "parse_response": msg(field(1, 0), field(3, duration(1, 500)), field(4, TREE)),
        "fatal_response": msg(field(1, 2), field(2, "driver exited"), field(2, "second"),
                              field(3, b"")),
        "version_response": msg(field(4, "v1.2.3"), field(5, duration(-62135596800, 0))),
        "native_response": msg(field(4, '{"ast": []}')),
        "unknown_fields": msg(field(15, 7), field(99, "skip me"), field(1, "b.go")),
        "wrong_wire_type": bytes([0x18, 0x01]),
        "truncated": field(3, "abc")[:-1],
    },
    "control_protocol_fuzzer": {
        "pool_states": msg(field(2, duration(0, 1000)), field(3, msg(
            field(1, "python"),
            field(2, msg(field(1, 2), field(2, 2), field(3, 0), field(4, 10), field(5, 1),
                         field(6, 0)))))),
        "instance_states": msg(field(3, msg(
            field(1, "01HZY0000000000000000000AB"), field(2, "docker://quorle/python-driver:latest"),
            field(3, 1), field(4, duration(1700000000, 5)),
            field(5, varint(100) + varint(101))))),
        "errors": msg(field(1, "no default service registered"), field(2, b"")),
        "bad_status": msg(field(3, msg(field(3, 77)))),
        "negative": msg(field(3, msg(field(1, "x"), field(2, msg(field(1, -1)))))),
    },
    "uast_fuzzer": {
        "tree": b"\x3f\xff" + TREE,
        "no_flags": b"\x00\x10" + TREE,
        "tiny_writer": b"\x3f\x01" + TREE,
        "deep": b"\x3f\xff" + (lambda: (lambda f: f(f, 40))(
            lambda f, d: node("N") if d == 0 else node("N", children=(f(f, d - 1),))))(),
        "empty_positions": b"\x04\x20" + node("", start=b"", end=position(0, 0, 0)),
        "unknown_role": b"\x02\x20" + node("X", roles=(112, 4000)),
    },
    "image_name_fuzzer": {
        "docker": b"docker://quorle/python-driver:latest",
        "daemon": b"docker-daemon:quorle/python-driver:latest",
        "registry_port": b"docker://localhost:5000/quorle/go-driver:v1",
        "digest": b"docker://quorle/x@sha256:" + b"a" * 64,
        "archive": b"docker-archive:/tmp/image.tar:quorle/x:1",
        "oci": b"oci:/var/lib/images:tag",
        "dir": b"dir:/tmp/image",
        "ostree": b"ostree:quorle/x@/ostree/repo",
        "no_colon": b"quorle/python-driver",
        "ipv6": b"docker://[::1]:5000/x:1",
        "library_hex_name": b"docker://library/" + b"a" * 64,
    },
    "manifest_fuzzer": {
        "full": b'''language = "python"
version = "v2.3.0"
build = 2019-01-28T16:49:06.123456789Z
status = "beta"
informationLoss = ["formatting", "comments"]

[documentation]
  description = "Python driver"
  caveats = "none"

[runtime]
  os = "alpine"
  nativeVersion = ["3.6", "2.7"]
  toolchainVersion = "1.10"
''',
        "minimal": b'language = "ruby"\n[runtime]\nos = "debian"\n',
        "wrong_type": b'language = 3\n',
        "offset_time": b'build = 2019-01-28T16:49:06+02:00\n',
        "unicode": b'language = "C\\u002B\\u002B"\n[documentation]\ndescription = """\nmulti\nline"""\n',
    },
    "image_config_fuzzer": {
        "full": b'{"created":"2019-01-28T16:49:06Z","author":"quorle","architecture":"amd64",'
                b'"os":"linux","config":{"Env":["PATH=/usr/bin","LANG=C"],'
                b'"Entrypoint":["/opt/driver/bin/driver"],"Cmd":["--log-level","info"],'
                b'"WorkingDir":"/opt/driver","Labels":{"a":"b"},"User":"1000"},'
                b'"rootfs":{"type":"layers","diff_ids":["sha256:' + b"0" * 64 + b'"]},'
                b'"history":[{"created":"2019-01-28T16:49:06Z","created_by":"COPY . /",'
                b'"empty_layer":true}]}',
        "empty": b"{}",
        "nulls": b'{"config":null,"history":null,"os":null}',
        "wrong_type": b'{"config":{"Env":"PATH=/"}}',
        "trailing": b'{"os":"linux"} garbage',
        "escapes": b'{"author":"\\u00e9\\ud83d\\ude00\\u0000"}',
    },
    "tokenizer_fuzzer": {
        "python": b"#!/usr/bin/env python3\nimport os\n\ndef f(x):\n    return x << 2 # done\n",
        "html": b'<html lang="en"><body class=main>Hi &amp; bye</body></html>\n',
        "c": b'/* block */\n#include <stdio.h>\nint main(void) { printf("%d\\n", 0x1F); return 0; }\n',
        "invalid_utf8": b"\xff\xfe\xc3\x28 word \xe2\x82",
        "strings": b"'unterminated \"mixed' \"x\\\"y\" `tick`",
    },
    "lanqo_fuzzer": {
        "python": b"script.py\nimport sys\nprint(sys.argv)\n",
        "header": b"x.h\n#import <Foundation/Foundation.h>\n@interface A : NSObject\n@end\n",
        "shebang": b"run\n#!/usr/bin/env ruby\nputs 1\n",
        "modeline": b"notes\n# -*- mode: ruby -*-\nputs 1\n",
        "vim": b"x\n// vim: set ft=javascript:\nvar a;\n",
        "filename": b"src/Makefile\nall:\n\tcc -o x x.c\n",
        "binary": b"a.bin\n\x00\x01\x02",
        "sql": b"q.sql\nCREATE TABLE t (id INT);\n",
        "exec": b"tool\n#!/bin/sh\nexec guile -s $0 $@\n!#\n",
    },
}


def tar_bytes(entries, compress=False):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
        for name, kind, arg in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1000000000
            data = None
            if kind == "file":
                data = arg.encode()
                info.size = len(data)
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
            elif kind == "sym":
                info.type, info.linkname = tarfile.SYMTYPE, arg
            elif kind == "hard":
                info.type, info.linkname = tarfile.LNKTYPE, arg
            tf.addfile(info, io.BytesIO(data) if data is not None else None)
    raw = buf.getvalue()
    return gzip.compress(raw, mtime=0) if compress else raw


# Structured unpack inputs: mode byte, then steps of (op, shape, pieces...). See unpack_fuzzer.cc
# for the opcodes (op % 8) and kPieces for the piece numbers.
SEEDS["unpack_fuzzer"] = {
    "raw_tar": b"T" + tar_bytes([("etc", "sym", "/etc"), ("etc/passwd", "file", "x"),
                                ("a", "dir", None), ("a/.wh.b", "file", ""),
                                ("../escape", "file", "x"), ("h", "hard", "/etc/shadow")]),
    "raw_gzip": b"Z" + tar_bytes([("a/b", "file", "hi"), ("a/.wh..wh..opq", "file", ""),
                                 ("l", "sym", "../../.."), ("l/x", "file", "x")], compress=True),
    "long_names": b"T" + tar_bytes([("d" * 200 + "/" + "f" * 200, "file", "long"),
                                   ("s" * 300, "sym", "t" * 300)]),
    # symlink link -> @ (sandbox root), then a file through it
    "symlink_escape": bytes([0, 3, 0, 4, 3, 22, 1, 1, 4, 1, 1]),
    # dir a, file a/b, layer, whiteout .wh.a
    "whiteout": bytes([0, 2, 0, 0, 1, 1, 0, 1, 2, 0, 1, 0, 0, 1, 0, 9]),
    # hardlink a -> ../../secret, then symlink b -> /.., file b/secret
    "hardlink_escape": bytes([0, 1, 0, 0, 0, 4, 0, 0, 1, 21, 3, 0, 1, 4, 27, 7, 1, 1, 5]),
    "gzip_layers": bytes([1, 2, 0, 2, 1, 0, 0, 0, 3, 0, 5, 0, 22, 6, 0, 0]),
}


def main():
    for target, seeds in SEEDS.items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
