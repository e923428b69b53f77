#!/usr/bin/env python3
"""An offline check of deploy/kubernetes: what kubectl's client-side dry run cannot do without a
cluster, and what our deployment relies on.

  check_manifests.py DIR

Every document must be a Kubernetes object (apiVersion, kind, metadata.name, a namespace for the
namespaced ones) with no key unknown to its kind at the levels checked below, and:
  - the DaemonSet's selector matches its pod labels; its container runs privileged, mounts a
    hostPath volume at the storage directory it passes with --storage, listens with --address on
    the port named "grpc", and has readiness and liveness probes of the gRPC kind on that port;
  - the Service is headless (clusterIP None), selects the DaemonSet's pods, and targets "grpc".
Prints one line per problem and exits 1 when there is any.
"""
import glob
import os
import sys

import yaml

problems = []


def check(ok, message):
    if not ok:
        problems.append(message)
    return ok


KNOWN = {
    "DaemonSet.spec": {"selector", "template", "updateStrategy", "minReadySeconds",
                       "revisionHistoryLimit"},
    "PodSpec": {"containers", "volumes", "nodeSelector", "terminationGracePeriodSeconds",
                "tolerations", "affinity", "serviceAccountName", "priorityClassName",
                "hostNetwork", "dnsPolicy", "initContainers", "securityContext"},
    "Container": {"name", "image", "imagePullPolicy", "args", "command", "env", "ports",
                  "securityContext", "readinessProbe", "livenessProbe", "startupProbe",
                  "resources", "volumeMounts", "workingDir", "envFrom", "lifecycle"},
    "Probe": {"grpc", "httpGet", "tcpSocket", "exec", "initialDelaySeconds", "periodSeconds",
              "timeoutSeconds", "successThreshold", "failureThreshold",
              "terminationGracePeriodSeconds"},
    "Service.spec": {"clusterIP", "selector", "ports", "type", "publishNotReadyAddresses",
                     "sessionAffinity", "ipFamilies", "ipFamilyPolicy"},
}


def known(where, obj):
    for key in obj or {}:
        check(key in KNOWN[where], "%s: unknown field %r" % (where, key))


def arg(args, name):
    if name in args and args.index(name) + 1 < len(args):
        return args[args.index(name) + 1]
    return None


def daemonset(obj):
    spec = obj.get("spec", {})
    known("DaemonSet.spec", spec)
    pod = spec.get("template", {})
    labels = pod.get("metadata", {}).get("labels", {})
    selector = spec.get("selector", {}).get("matchLabels", {})
    check(selector and all(labels.get(k) == v for k, v in selector.items()),
          "DaemonSet: selector %s does not match pod labels %s" % (selector, labels))
    podspec = pod.get("spec", {})
    known("PodSpec", podspec)
    containers = podspec.get("containers", [])
    if not check(len(containers) == 1, "DaemonSet: one container expected"):
        return labels
    c = containers[0]
    known("Container", c)
    check(c.get("image"), "DaemonSet: no image")
    check(c.get("securityContext", {}).get("privileged") is True,
          "DaemonSet: quorled must run privileged")
    args = [str(a) for a in c.get("args", [])]
    storage = arg(args, "--storage")
    address = arg(args, "--address")
    check(storage, "DaemonSet: no --storage")
    check(address and ":" in address, "DaemonSet: no --address host:port")
    ports = {p.get("name"): p.get("containerPort") for p in c.get("ports", [])}
    grpc_port = ports.get("grpc")
    check(grpc_port is not None, "DaemonSet: no port named grpc")
    if address and grpc_port is not None:
        check(address.rsplit(":", 1)[1] == str(grpc_port),
              "DaemonSet: --address %s is not the grpc port %s" % (address, grpc_port))
    metrics = arg(args, "--metrics-address")
    if metrics:
        check(metrics.rsplit(":", 1)[1] == str(ports.get("metrics")),
              "DaemonSet: --metrics-address %s is not the metrics port" % metrics)
    for name in ("readinessProbe", "livenessProbe"):
        probe = c.get(name)
        if check(probe, "DaemonSet: no %s" % name):
            known("Probe", probe)
            check(probe.get("grpc", {}).get("port") == grpc_port,
                  "DaemonSet: %s is not a gRPC probe on the grpc port" % name)
    volumes = {v.get("name"): v for v in podspec.get("volumes", [])}
    mounts = {m.get("mountPath"): m.get("name") for m in c.get("volumeMounts", [])}
    volume = volumes.get(mounts.get(storage))
    host_path = (volume or {}).get("hostPath")
    check(isinstance(host_path, dict) and host_path.get("path"),
          "DaemonSet: the storage %s is not a hostPath volume" % storage)
    return labels


def service(obj, pod_labels):
    spec = obj.get("spec", {})
    known("Service.spec", spec)
    check(spec.get("clusterIP") == "None", "Service: not headless (clusterIP: None)")
    selector = spec.get("selector", {})
    check(selector and all(pod_labels.get(k) == v for k, v in selector.items()),
          "Service: selector %s does not select the daemons %s" % (selector, pod_labels))
    check(any(p.get("targetPort") == "grpc" for p in spec.get("ports", [])),
          "Service: no port targets grpc")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    objects = []
    for path in sorted(glob.glob(os.path.join(argv[1], "*.yaml"))):
        with open(path) as f:
            for doc in yaml.safe_load_all(f):
                if doc is None:
                    continue
                where = "%s: %s" % (os.path.basename(path), doc.get("kind"))
                meta = doc.get("metadata", {})
                check(doc.get("apiVersion") and doc.get("kind") and meta.get("name"),
                      "%s: apiVersion, kind and metadata.name are required" % where)
                if doc.get("kind") != "Namespace":
                    check(meta.get("namespace"), "%s: no namespace" % where)
                objects.append(doc)
    kinds = {o.get("kind"): o for o in objects}
    for kind in ("Namespace", "DaemonSet", "Service"):
        check(kind in kinds, "no %s" % kind)
    labels = daemonset(kinds["DaemonSet"]) if "DaemonSet" in kinds else {}
    if "Service" in kinds:
        service(kinds["Service"], labels or {})
    for p in problems:
        print("deploy: " + p)
    print("deploy: %d objects, %d problems" % (len(objects), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
