#!/usr/bin/env python3
"""A gRPC peer that is not ours, for quorled's health service and server reflection.

Message classes for the health and reflection protocols are generated at run time from the small
.proto files beside this script; nothing of quorle's own .proto files is used: the reflection
check learns quorle's services from the daemon itself and calls them with message classes built
from what it learnt.

  grpc_peer.py health TARGET STATUS [SERVICE]   Check answers STATUS (SERVING, NOT_SERVING, ...)
  grpc_peer.py watch TARGET                     Watch sees SERVING, then NOT_SERVING, then exits
  grpc_peer.py reflect TARGET SERVICE METHOD    SERVICE is listed, and METHOD answers when called
                                                with an empty request built from reflection

Exits 0 when the check holds, 1 with a message otherwise.
"""
import os
import subprocess
import sys
import tempfile

import grpc
from google.protobuf import descriptor, descriptor_pb2, descriptor_pool, message_factory, text_format

HERE = os.path.dirname(os.path.abspath(__file__))
# 0001-01-01T00:00:00Z: quorle writes every time field, and a time never set as this one.
ZERO_TIME_SECONDS = -62135596800


def generated():
    """Imports the health and reflection messages, generated into a scratch directory."""
    out = tempfile.mkdtemp(prefix="grpc-peer-")
    # File names of their own: a "grpc" folder would hide grpcio's own package.
    protos = ["health.proto", "reflection.proto"]
    subprocess.run(["protoc", "--proto_path=" + os.path.join(HERE, "proto"),
                    "--python_out=" + out] + protos, check=True)
    sys.path.insert(0, out)
    import health_pb2  # noqa: E402  (generated above)
    import reflection_pb2  # noqa: E402
    return health_pb2, reflection_pb2


def clear_zero_times(message):
    """Clears the single time fields of `message`, at any depth, that hold the zero time."""
    for field, value in message.ListFields():
        if field.message_type is None or field.label == descriptor.FieldDescriptor.LABEL_REPEATED:
            continue
        if field.message_type.full_name == "google.protobuf.Timestamp":
            if value.seconds == ZERO_TIME_SECONDS and value.nanos == 0:
                message.ClearField(field.name)
        else:
            clear_zero_times(value)


def shown(message):
    """`message` on one line, a time never set left out instead of shown as the year 1."""
    copy = type(message)()
    copy.CopyFrom(message)
    clear_zero_times(copy)
    return text_format.MessageToString(copy, as_one_line=True)


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def health(channel, pb, want, service=""):
    check = channel.unary_unary(
        "/grpc.health.v1.Health/Check",
        request_serializer=pb.HealthCheckRequest.SerializeToString,
        response_deserializer=pb.HealthCheckResponse.FromString)
    try:
        got = check(pb.HealthCheckRequest(service=service), timeout=10)
        status = pb.HealthCheckResponse.ServingStatus.Name(got.status)
    except grpc.RpcError as e:
        status = e.code().name  # NOT_FOUND for a service the server does not know
    if status != want:
        fail("health of %r: %s, want %s" % (service, status, want))
    print("health of %r: %s" % (service, status))


def watch(channel, pb):
    """Streams the overall status: SERVING first, NOT_SERVING once the daemon begins to stop."""
    stream = channel.unary_stream(
        "/grpc.health.v1.Health/Watch",
        request_serializer=pb.HealthCheckRequest.SerializeToString,
        response_deserializer=pb.HealthCheckResponse.FromString)
    seen = []
    print("watching", flush=True)
    try:
        for update in stream(pb.HealthCheckRequest(service=""), timeout=60):
            seen.append(pb.HealthCheckResponse.ServingStatus.Name(update.status))
            print("watch: " + seen[-1], flush=True)
            if seen[-1] == "NOT_SERVING":
                break
    except grpc.RpcError as e:
        fail("watch ended with %s after %s" % (e.code().name, seen))
    if seen[:1] != ["SERVING"] or seen[-1:] != ["NOT_SERVING"]:
        fail("watch saw %s" % seen)


def reflect(channel, pb, service, method):
    info = channel.stream_stream(
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
        request_serializer=pb.ServerReflectionRequest.SerializeToString,
        response_deserializer=pb.ServerReflectionResponse.FromString)

    def ask(**request):
        (answer,) = list(info(iter([pb.ServerReflectionRequest(**request)]), timeout=10))
        if answer.HasField("error_response"):
            fail("reflection %s: %s" % (request, answer.error_response.error_message))
        return answer

    names = {s.name for s in ask(list_services="").list_services_response.service}
    for want in (service, "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection"):
        if want not in names:
            fail("%s is not listed: %s" % (want, sorted(names)))
    print("services: " + ", ".join(sorted(names)))

    # The file that defines the service, with every file it imports, into a pool of our own.
    files = ask(file_containing_symbol=service).file_descriptor_response.file_descriptor_proto
    protos = {}
    for raw in files:
        proto = descriptor_pb2.FileDescriptorProto.FromString(raw)
        protos[proto.name] = proto
    pool = descriptor_pool.DescriptorPool()
    added = set()

    def add(name):
        if name in added:
            return
        if name not in protos:
            more = ask(file_by_filename=name).file_descriptor_response.file_descriptor_proto
            for raw in more:
                proto = descriptor_pb2.FileDescriptorProto.FromString(raw)
                protos.setdefault(proto.name, proto)
        for dep in protos[name].dependency:
            add(dep)
        pool.Add(protos[name])
        added.add(name)

    for name in list(protos):
        add(name)
    desc = pool.FindServiceByName(service).FindMethodByName(method)
    factory = message_factory.MessageFactory(pool)
    request_class = factory.GetPrototype(desc.input_type)
    response_class = factory.GetPrototype(desc.output_type)
    call = channel.unary_unary("/%s/%s" % (service, method),
                               request_serializer=request_class.SerializeToString,
                               response_deserializer=response_class.FromString)
    response = call(request_class(), timeout=10)
    status = response.DESCRIPTOR.fields_by_name.get("status")
    if status is not None and getattr(response, "status") != 0:
        fail("%s answered %s" % (method, response))
    print("%s.%s through reflection: %s" % (service, method, shown(response)))


def main(argv):
    if len(argv) < 3:
        fail(__doc__)
    health_pb2, reflection_pb2 = generated()
    command, target = argv[1], argv[2]
    channel = grpc.insecure_channel(target)
    try:
        grpc.channel_ready_future(channel).result(timeout=30)
        if command == "health":
            health(channel, health_pb2, argv[3], argv[4] if len(argv) > 4 else "")
        elif command == "watch":
            watch(channel, health_pb2)
        elif command == "reflect":
            reflect(channel, reflection_pb2, argv[3], argv[4])
        else:
            fail("unknown command " + command)
    finally:
        channel.close()


if __name__ == "__main__":
    main(sys.argv)
