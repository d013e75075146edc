#!/usr/bin/env python3
"""hbainfo metrics against a real Prometheus and node_exporter.

svfsim serves the default topology on a socket of its own; `hbainfo
metrics --listen` and `hbainfo metrics --textfile DIR --interval 1s`
(read by node_exporter's textfile collector) both export it on loopback;
Prometheus scrapes both every second with the shipped alert rules. Then
`svfsim ctl counters` adds link errors and `svfsim ctl port-state`
takes adapter 0's port offline, and the Prometheus HTTP API must show the
increase and the port down from both exporters, SvfcPortDown pending and
SvfcLinkErrorsIncreasing firing, the port-offline event counted and the
RLS that can no longer go out counted as failed calls.
`promtool check metrics` accepts both expositions.

Every port is chosen free, every wait is bounded, and everything started
is stopped at the end, also when the test fails. Exits 77 (skipped) when
Prometheus or node_exporter is not installed (scripts/setup installs
them).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

# The whole test gives up after this long; each wait below after less.
DEADLINE_S = 80
STEP_S = 0.2


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, headers=None, timeout=5):
    req = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, dict(r.headers), r.read().decode("utf-8")


class Processes:
    """The processes the test started; all stopped at the end."""

    def __init__(self, work):
        self.work = work
        self.procs = []

    def start(self, name, argv, env=None, cwd=None):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                             env=env, cwd=cwd or self.work,
                             start_new_session=True)
        self.procs.append((name, p, log))
        return p

    def log(self, name):
        with open(os.path.join(self.work, name + ".log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def check_alive(self):
        for name, p, _ in self.procs:
            if p.poll() is not None:
                raise Failure("%s ended with %s:\n%s" %
                              (name, p.returncode, self.log(name)))

    def stop_all(self):
        for _, p, _ in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        end = time.monotonic() + 10
        for name, p, log in self.procs:
            try:
                p.wait(timeout=max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            log.close()


def wait_for(what, condition, deadline, procs):
    """Polls condition() until it returns a true value or the deadline."""
    last = None
    while time.monotonic() < deadline:
        procs.check_alive()
        try:
            value = condition()
            if value:
                return value
        except Exception as e:  # not there yet
            last = e
        time.sleep(STEP_S)
    raise Failure("timed out waiting for %s (last error: %s)" % (what, last))


class Api:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def query(self, promql):
        _, _, body = http_get(self.base + "/api/v1/query?" +
                              urllib.parse.urlencode({"query": promql}))
        doc = json.loads(body)
        if doc.get("status") != "success":
            raise Failure("query %s: %s" % (promql, body))
        return doc["data"]["result"]

    def alerts(self):
        _, _, body = http_get(self.base + "/api/v1/alerts")
        return json.loads(body)["data"]["alerts"]


def promtool_check(text, what):
    r = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                       capture_output=True, timeout=30)
    if r.returncode != 0:
        raise Failure("promtool check metrics of %s: %s %s" %
                      (what, r.stdout.decode(), r.stderr.decode()))


def run(args, work, procs):
    deadline = time.monotonic() + DEADLINE_S
    sock = os.path.join(work, "host.sock")
    procs.start("svfsim", [args.svfsim, "--topology", args.topology,
                           "--socket", sock])
    wait_for("svfsim to serve", lambda: "svfsim: serving" in procs.log("svfsim"),
             deadline, procs)

    env = dict(os.environ)
    env["SVFHBA_HOST"] = sock
    env["SVFHBA_LIBRARY"] = args.library
    env.pop("SVFHBA_NAMESPACE", None)
    procs.start("exporter", [args.hbainfo, "metrics", "--listen", "127.0.0.1:0",
                             "--inventory-interval", "1s"], env=env)

    def exporter_port():
        for line in procs.log("exporter").splitlines():
            if "/metrics" in line and "http://127.0.0.1:" in line:
                return int(line.split("http://127.0.0.1:")[1].split("/")[0])
        return None
    port = wait_for("the exporter to listen", exporter_port, deadline, procs)

    textfiles = os.path.join(work, "textfile")
    os.mkdir(textfiles)
    procs.start("textfile", [args.hbainfo, "metrics", "--textfile", textfiles,
                             "--interval", "1s", "--inventory-interval", "1s"],
                env=env)

    node_port = free_port()
    procs.start("node_exporter", [
        "prometheus-node-exporter",
        "--web.listen-address=127.0.0.1:%d" % node_port,
        "--collector.disable-defaults", "--collector.textfile",
        "--collector.textfile.directory=" + textfiles])

    prom_port = free_port()
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - %s
scrape_configs:
  - job_name: svfc
    static_configs:
      - targets: ['127.0.0.1:%d']
  - job_name: node
    static_configs:
      - targets: ['127.0.0.1:%d']
""" % (args.rules, port, node_port))
    procs.start("prometheus", [
        "prometheus", "--config.file=" + config,
        "--storage.tsdb.path=" + os.path.join(work, "data"),
        "--web.listen-address=127.0.0.1:%d" % prom_port])
    api = Api(prom_port)
    wait_for("Prometheus to be ready",
             lambda: http_get(api.base + "/-/ready")[0] == 200, deadline, procs)

    # Both ways in: the exporter's own HTTP server, and node_exporter's
    # textfile collector.
    for job in ("svfc", "node"):
        wait_for("two ports of job %s" % job,
                 lambda job=job: len(api.query('svfc_port_up{job="%s"} == 1' %
                                               job)) == 2, deadline, procs)
    wait_for("the remote ports",
             lambda: len(api.query('svfc_rport_up{job="svfc"}')) == 6,
             deadline, procs)

    # What Prometheus took is what the linter takes.
    _, headers, text = http_get("http://127.0.0.1:%d/metrics" % port)
    if not headers.get("Content-Type", "").startswith("text/plain"):
        raise Failure("content type %s" % headers.get("Content-Type"))
    promtool_check(text, "the exporter's /metrics")
    with open(os.path.join(textfiles, "svfc.prom")) as f:
        promtool_check(f.read(), "svfc.prom")
    scraped = api.query('up{job="svfc"}')
    if not scraped or scraped[0]["value"][1] != "1":
        raise Failure("the exporter is not up in Prometheus: %s" % scraped)

    errors = api.query('sum(svfc_scrape_errors_total{job="svfc"})')
    if not errors or errors[0]["value"][1] != "0":
        raise Failure("the exporter counted failed calls: %s" % errors)

    ctl = [args.svfsim, "ctl", "--socket", sock]
    for command in (["counters", "2", "5"], ["port-state", "2", "offline"]):
        r = subprocess.run(ctl + command, capture_output=True, timeout=30)
        if r.returncode != 0:
            raise Failure("svfsim ctl %s: %s" % (command, r.stderr.decode()))

    adapter = 'adapter="Sarvel-svfmpd-1"'
    for job in ("svfc", "node"):
        wait_for("the link failures' increase (job %s)" % job,
                 lambda job=job: api.query(
                     'increase(svfc_port_link_failure_total{job="%s",%s}[30s])'
                     ' > 0' % (job, adapter)), deadline, procs)
        wait_for("the port down (job %s)" % job,
                 lambda job=job: api.query(
                     'svfc_port_up{job="%s",%s} == 0' % (job, adapter)),
                 deadline, procs)
    value = float(api.query('svfc_port_link_failure_total{job="svfc",%s}' %
                            adapter)[0]["value"][1])
    if value != 7:  # 2 in the topology, 5 added
        raise Failure("link failures %s, not 7" % value)

    def alert_state(name):
        for a in api.alerts():
            labels = a["labels"]
            if (labels.get("alertname") == name and
                    labels.get("job") == "svfc" and
                    labels.get("adapter") == "Sarvel-svfmpd-1"):
                return a["state"]
        return None
    wait_for("SvfcPortDown pending",
             lambda: alert_state("SvfcPortDown") == "pending", deadline, procs)
    wait_for("SvfcLinkErrorsIncreasing firing",
             lambda: alert_state("SvfcLinkErrorsIncreasing") == "firing",
             deadline, procs)
    # The port offline reaches the callbacks at the library's next poll
    # (every 20 s from the exporter's start).
    wait_for("the port-offline event",
             lambda: api.query('svfc_port_events_total{job="svfc",%s,'
                               'event="port_offline"} > 0' % adapter),
             deadline, procs)
    # RLS goes out through the port, which is offline now: the remote
    # ports' link counters go and the failed calls are counted.
    wait_for("the failed RLS counted",
             lambda: api.query('svfc_scrape_errors_total{job="svfc",'
                               'call="HBA_SendRLS"} > 0'), deadline, procs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hbainfo", required=True)
    parser.add_argument("--svfsim", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--topology", required=True)
    parser.add_argument("--rules", required=True)
    args = parser.parse_args()
    for name in ("hbainfo", "svfsim", "library", "topology", "rules"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    for program in ("prometheus", "promtool", "prometheus-node-exporter"):
        if shutil.which(program) is None:
            print("prometheus test: skipped: %s is not installed "
                  "(scripts/setup installs it)" % program)
            return 77
    work = tempfile.mkdtemp(prefix="svf-prometheus-")
    procs = Processes(work)
    started = time.monotonic()
    try:
        run(args, work, procs)
    except Failure as e:
        print("prometheus test: FAIL: %s" % e)
        for name, _, _ in procs.procs:
            print("--- %s log:\n%s" % (name, procs.log(name)[-3000:]))
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print("prometheus test: passed in %.1f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
