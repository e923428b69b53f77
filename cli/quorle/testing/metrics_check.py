#!/usr/bin/env python3
"""quorled's metrics as real consumers read them.

  metrics_check.py METRICS_ADDRESS PROMETHEUS_PORT

First the exposition is fetched and parsed with python3-prometheus-client's text parser: the
request counter, the latency histogram and the pool gauges must be there, with the values the
earlier requests left. Then Debian's Prometheus server is started on loopback with a generated
configuration and a scratch storage directory; it must report quorled's target up, and a query of
the request counter must return a value. The server is stopped before the script ends.

Exits 0 when every check holds, 1 with a message otherwise.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def get(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return reply.read().decode()


def parse_exposition(address):
    families = {f.name: f for f in text_string_to_metric_families(get("http://%s/metrics" % address))}
    # The parser names counters without their "_total" suffix.
    for name, kind in [("quorled_requests", "counter"),
                       ("quorled_request_duration_seconds", "histogram"),
                       ("quorled_pool_wanted_instances", "gauge"),
                       ("quorled_pool_running_instances", "gauge"),
                       ("quorled_pool_waiting_requests", "gauge"),
                       ("quorled_pool_exited_instances", "counter"),
                       ("quorled_driver_installs", "counter"),
                       ("quorled_driver_install_duration_seconds", "histogram"),
                       ("quorled_instance_starts", "counter"),
                       ("quorled_instance_start_failures", "counter")]:
        # A family appears with its first sample; no instance failed to start here.
        if name == "quorled_instance_start_failures" and name not in families:
            continue
        if name not in families:
            fail("%s is missing: %s" % (name, sorted(families)))
        if families[name].type != kind:
            fail("%s is a %s, want %s" % (name, families[name].type, kind))

    def value(family, sample, **labels):
        for s in families[family].samples:
            if s.name == sample and all(s.labels.get(k) == v for k, v in labels.items()):
                return s.value
        fail("no %s%s" % (sample, labels))

    if value("quorled_requests", "quorled_requests_total", language="cli", status="ok") < 3:
        fail("fewer than three requests counted")
    if value("quorled_requests", "quorled_requests_total", language="cli", status="error") < 1:
        fail("the request answered ERROR is not counted")
    count = value("quorled_request_duration_seconds", "quorled_request_duration_seconds_count",
                  language="cli")
    inf = value("quorled_request_duration_seconds", "quorled_request_duration_seconds_bucket",
                language="cli", le="+Inf")
    if count < 4 or inf != count:
        fail("histogram count %s, +Inf bucket %s" % (count, inf))
    if value("quorled_pool_running_instances", "quorled_pool_running_instances",
             language="cli") < 1:
        fail("the cli pool has no running instance")
    if value("quorled_driver_installs", "quorled_driver_installs_total", language="cli",
             result="ok") != 1:
        fail("one installation of the cli driver expected")
    if value("quorled_instance_starts", "quorled_instance_starts_total", language="cli") < 1:
        fail("no instance start counted")
    print("exposition parsed: %d families" % len(families))


def scrape_with_prometheus(address, port):
    prometheus = shutil.which("prometheus") or "/usr/bin/prometheus"
    with tempfile.TemporaryDirectory(prefix="quorle-prometheus-") as tmp:
        config = os.path.join(tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: quorled\n    static_configs:\n"
                    "      - targets: ['%s']\n" % address)
        log = open(os.path.join(tmp, "prometheus.log"), "w")
        server = subprocess.Popen(
            [prometheus, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(tmp, "data"),
             "--web.listen-address=127.0.0.1:%d" % port], stdout=log, stderr=subprocess.STDOUT)
        api = "http://127.0.0.1:%d/api/v1/" % port
        try:
            # Prometheus has no way to tell us when it has scraped: ask, a bounded number of times.
            up, value, last = False, None, ""
            for _ in range(120):
                if server.poll() is not None:
                    break
                try:
                    targets = json.loads(get(api + "targets"))["data"]["activeTargets"]
                    up = any(t["health"] == "up" for t in targets)
                    result = json.loads(get(api + "query?" + urllib.parse.urlencode(
                        {"query": 'sum(quorled_requests_total{language="cli"})'})))
                    last = result
                    if up and result["data"]["result"]:
                        value = float(result["data"]["result"][0]["value"][1])
                        break
                except (OSError, ValueError, KeyError):
                    pass
                time.sleep(0.5)
            if not up or value is None:
                log.flush()
                with open(os.path.join(tmp, "prometheus.log")) as f:
                    fail("prometheus: target up %s, last answer %s\n%s" % (up, last, f.read()[-3000:]))
            if value < 4:
                fail("prometheus sees %s requests" % value)
            print("prometheus: target up, quorled_requests_total = %s" % value)
        finally:
            server.terminate()
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            log.close()


def main(argv):
    if len(argv) != 3:
        fail(__doc__)
    parse_exposition(argv[1])
    scrape_with_prometheus(argv[1], int(argv[2]))


if __name__ == "__main__":
    main(sys.argv)
