#!/usr/bin/env python3
"""How grpc_peer.py shows an answer: a time never set is left out, every other value is kept."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grpc_peer  # noqa: E402
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, timestamp_pb2  # noqa: E402


def answer_class():
    """Answer {version, build, inner {at}, history[]}, its times google.protobuf.Timestamp."""
    pool = descriptor_pool.DescriptorPool()
    ts = descriptor_pb2.FileDescriptorProto()
    timestamp_pb2.DESCRIPTOR.CopyToProto(ts)
    pool.Add(ts)
    f = descriptor_pb2.FileDescriptorProto(name="answer.proto", package="t", syntax="proto3",
                                           dependency=[ts.name])
    T = descriptor_pb2.FieldDescriptorProto
    inner = f.message_type.add(name="Inner")
    inner.field.add(name="at", number=1, type=T.TYPE_MESSAGE, label=T.LABEL_OPTIONAL,
                    type_name=".google.protobuf.Timestamp")
    msg = f.message_type.add(name="Answer")
    msg.field.add(name="version", number=1, type=T.TYPE_STRING, label=T.LABEL_OPTIONAL)
    msg.field.add(name="build", number=2, type=T.TYPE_MESSAGE, label=T.LABEL_OPTIONAL,
                  type_name=".google.protobuf.Timestamp")
    msg.field.add(name="inner", number=3, type=T.TYPE_MESSAGE, label=T.LABEL_OPTIONAL,
                  type_name=".t.Inner")
    msg.field.add(name="history", number=4, type=T.TYPE_MESSAGE, label=T.LABEL_REPEATED,
                  type_name=".google.protobuf.Timestamp")
    pool.Add(f)
    return message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName("t.Answer"))


class ShownTest(unittest.TestCase):
    def test_times(self):
        Answer = answer_class()
        zero = grpc_peer.ZERO_TIME_SECONDS
        cases = [
            ("zero build left out", dict(version="v", build=dict(seconds=zero)), 'version: "v"'),
            ("a real build kept", dict(build=dict(seconds=1)), "build { seconds: 1 }"),
            ("the zero second with nanoseconds kept", dict(build=dict(seconds=zero, nanos=5)),
             "build { seconds: %d nanos: 5 }" % zero),
            ("a nested zero time left out, its parent kept",
             dict(inner=dict(at=dict(seconds=zero))), "inner { }"),
            ("repeated times kept as they are", dict(history=[dict(seconds=zero)]),
             "history { seconds: %d }" % zero),
        ]
        for name, fields, want in cases:
            with self.subTest(name):
                message = Answer(**fields)
                before = message.SerializeToString()
                self.assertEqual(grpc_peer.shown(message), want)
                self.assertEqual(message.SerializeToString(), before, "the answer itself changed")


if __name__ == "__main__":
    unittest.main()
