#!/usr/bin/env python3
"""A client that is not ours talks to a parse-protocol server of ours.

Python message classes are generated from the .proto files at test time; the calls go through
Debian's grpcio to quorle's test driver, which serves the protocol through quorle's own wire code
(drivers/server). Its answers decode as the .proto files say, with the always-written fields
present; malformed payloads sent as raw bytes fail with the decoding error's text.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

import grpc

ARGS = None
ZERO_TIME_SECONDS = -62135596800
SERVICE = "/quorle.sdk.v1.protocol.ProtocolService/"


class InteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="protocol-interop-")
        out = os.path.join(cls.tmp.name, "gen")
        os.makedirs(out)
        subprocess.run(
            [ARGS.protoc, "--proto_path=" + ARGS.proto_root, "--python_out=" + out,
             "sdk/uast/uast.proto", "sdk/protocol/protocol.proto"],
            check=True)
        sys.path.insert(0, out)
        from sdk.protocol import protocol_pb2  # generated just above
        cls.pb = protocol_pb2

        sock = os.path.join(cls.tmp.name, "parse.sock")
        cls.server = subprocess.Popen([ARGS.server, "--address", sock, "--log-level", "error"])
        cls.channel = grpc.insecure_channel("unix:" + sock)
        try:
            grpc.channel_ready_future(cls.channel).result(timeout=20)
        except grpc.FutureTimeoutError:
            cls.server.kill()
            cls.server.wait()
            raise RuntimeError("the test driver did not serve %s" % sock)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.server.terminate()  # SIGTERM: the driver stops serving and removes its socket
        try:
            cls.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.server.kill()
            cls.server.wait()
        cls.tmp.cleanup()

    def call(self, method, request, response_type):
        stub = self.channel.unary_unary(
            SERVICE + method,
            request_serializer=type(request).SerializeToString,
            response_deserializer=response_type.FromString)
        return stub(request, timeout=10)

    def test_parse(self):
        request = self.pb.ParseRequest(filename="a.py", language="python", content="x = 1\ny")
        response = self.call("Parse", request, self.pb.ParseResponse)
        self.assertEqual(response.status, self.pb.OK)
        self.assertEqual(list(response.errors), [])
        self.assertTrue(response.HasField("elapsed"))
        self.assertEqual(response.uast.internal_type, "File")
        self.assertEqual(response.uast.properties["language"], "python")
        self.assertEqual([c.token for c in response.uast.children], ["x = 1", "y"])
        self.assertEqual(response.uast.children[1].start_position.line, 2)

    def test_driver_error(self):
        request = self.pb.ParseRequest(content="error\n")
        response = self.call("Parse", request, self.pb.ParseResponse)
        self.assertEqual(response.status, self.pb.ERROR)
        self.assertEqual(list(response.errors), ["test driver error"])
        self.assertFalse(response.HasField("uast"))

    def test_native_parse(self):
        request = self.pb.NativeParseRequest(content="x = 1", encoding=self.pb.BASE64)
        response = self.call("NativeParse", request, self.pb.NativeParseResponse)
        self.assertEqual(response.status, self.pb.OK)
        self.assertIn('"token":"x = 1"', response.ast)

    def test_version(self):
        response = self.call("Version", self.pb.VersionRequest(), self.pb.VersionResponse)
        self.assertEqual(response.status, self.pb.OK)
        self.assertEqual(response.version, "test-driver")
        self.assertTrue(response.HasField("elapsed"))
        self.assertTrue(response.HasField("build"))
        self.assertEqual(response.build.seconds, ZERO_TIME_SECONDS)
        self.assertEqual(response.build.nanos, 0)

    def test_malformed_payloads(self):
        cases = [
            ("Parse", b"\x18\x00", "proto: wrong wireType = 0 for field Content"),
            ("Parse", b"\x00", "proto: ParseRequest: illegal tag 0 (wire type 0)"),
            ("NativeParse", b"\x0a\x05ab", "unexpected EOF"),
            ("Version", b"\x4f", "proto: illegal wireType 7"),
        ]
        for method, payload, want in cases:
            raw = self.channel.unary_unary(SERVICE + method)  # bytes in, bytes out
            with self.subTest(method=method, payload=payload):
                with self.assertRaises(grpc.RpcError) as ctx:
                    raw(payload, timeout=10)
                self.assertEqual(ctx.exception.code(), grpc.StatusCode.INTERNAL)
                self.assertEqual(ctx.exception.details(), want)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--protoc", required=True)
    parser.add_argument("--proto-root", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
