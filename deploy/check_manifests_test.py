#!/usr/bin/env python3
"""check_manifests.py finds the faults that would break a deployment: each case breaks one thing
in a copy of deploy/kubernetes and expects the check to name it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))


def container(docs):
    return docs["DaemonSet"]["spec"]["template"]["spec"]["containers"][0]


CASES = [
    ("not privileged", lambda d: container(d)["securityContext"].update(privileged=False),
     "must run privileged"),
    ("storage not on the node",
     lambda d: d["DaemonSet"]["spec"]["template"]["spec"]["volumes"][0].update(
         {"hostPath": None, "emptyDir": {}}), "not a hostPath volume"),
    ("readiness over HTTP", lambda d: container(d).update(
        readinessProbe={"httpGet": {"port": 9432, "path": "/"}}), "readinessProbe is not a gRPC"),
    ("no liveness probe", lambda d: container(d).pop("livenessProbe"), "no livenessProbe"),
    ("address off the grpc port", lambda d: container(d)["args"].__setitem__(1, "0.0.0.0:1"),
     "is not the grpc port"),
    ("service with a cluster IP", lambda d: d["Service"]["spec"].pop("clusterIP"),
     "not headless"),
    ("service selects nothing", lambda d: d["Service"]["spec"].update(selector={"app": "other"}),
     "does not select the daemons"),
    ("misspelt field", lambda d: container(d).update(readinesProbe={}), "unknown field"),
]


class CheckManifestsTest(unittest.TestCase):
    def run_check(self, directory):
        return subprocess.run([sys.executable, os.path.join(HERE, "check_manifests.py"), directory],
                              capture_output=True, text=True)

    def test_the_manifests_pass(self):
        result = self.run_check(os.path.join(HERE, "kubernetes"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_fault_is_named(self):
        for name, breakit, message in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                docs = {}
                for f in os.listdir(os.path.join(HERE, "kubernetes")):
                    with open(os.path.join(HERE, "kubernetes", f)) as src:
                        doc = yaml.safe_load(src)
                    docs[doc["kind"]] = doc
                breakit(docs)
                for kind, doc in docs.items():
                    with open(os.path.join(tmp, kind + ".yaml"), "w") as out:
                        yaml.safe_dump(doc, out)
                result = self.run_check(tmp)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stdout)


if __name__ == "__main__":
    unittest.main()
