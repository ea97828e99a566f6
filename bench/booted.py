"""The benchmark's rows from a Debian system booted with systemd-nspawn,
where users have service managers of their own: what the scope an ordinary
user's run asks for costs at start and in memory, beside the same user's
run without a bus (the walk) and root's run in its own login session; the
storm as that user with and without the manager; and how long the image
takes to make and a boot to reach 'running'.

The system is made and booted as the booted tests do it (tests/booted/):
the image by tests/booted/make-image, kept in build/images; each boot on a
private overlay of it, in a cgroup of its own, entered with nsenter.
"""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import time

IMAGE_DIR = "build/images"
STORM_UIDS = {"scope": 43320, "walk": 43320}  # alice, the image's user


def _mount_and_own():
    mount = own = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            if right.startswith("cgroup2 "):
                fields = left.split()
                if fields[3] == "/":
                    mount = fields[4]
                    break
    with open("/proc/self/cgroup") as f:
        for line in f:
            if line.startswith("0::"):
                own = line[3:].strip()
    return mount, own


class System:
    """One boot of the image, with `bind` bound read-only at /opt/bench."""

    def __init__(self, image, bind):
        self.nspawn = None
        self.leader = None
        mount, own = _mount_and_own()
        if mount is None or own is None:
            raise RuntimeError("no cgroup v2 mount")
        self.mount = mount
        self.name = "keldrune-bench-%d" % os.getpid()
        self.cgroup = os.path.join(mount + (own if own != "/" else ""), self.name)
        os.mkdir(self.cgroup)
        self.log = tempfile.NamedTemporaryFile(prefix="keldrune-bench-nspawn.", delete=False)
        procs = os.path.join(self.cgroup, "cgroup.procs")

        def enter():
            os.setsid()
            with open(procs, "w") as f:
                f.write("0")

        env = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
        started = time.monotonic()
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit",
             "--private-network", "--console=read-only", "--volatile=overlay",
             "--directory=" + image, "--machine=" + self.name,
             "--bind-ro=%s:/opt/bench" % bind, "--boot"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            preexec_fn=enter, env=env)
        own_ns = os.readlink("/proc/self/ns/pid")
        deadline = time.monotonic() + 60
        while self.leader is None:
            try:
                with open("/proc/%d/task/%d/children" % (self.nspawn.pid, self.nspawn.pid)) as f:
                    for child in f.read().split():
                        if os.readlink("/proc/%s/ns/pid" % child) != own_ns:
                            self.leader = int(child)
            except OSError:
                pass
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("systemd-nspawn started no system")
            time.sleep(0.02)
        while True:
            state = self.run("", "systemctl is-system-running", 20).stdout.strip()
            if state == "running":
                break
            if state == "degraded" or time.monotonic() > deadline + 60:
                raise RuntimeError("the system is %s" % state)
            time.sleep(0.05)
        self.boot_s = time.monotonic() - started

    def run(self, user, command, timeout):
        """`command` through sh inside: as root in the init's cgroup when
        `user` is empty, else through `su - USER`, a login session."""
        with open("/proc/%d/cgroup" % self.leader) as f:
            own = [l[3:].strip() for l in f if l.startswith("0::")][0]
        procs = self.mount + own + "/cgroup.procs"

        def enter():
            os.setsid()
            with open(procs, "w") as f:
                f.write("0")

        argv = ["nsenter", "--target", str(self.leader), "--all", "--", "env", "-i",
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin"]
        argv += (["HOME=/root", "sh", "-c", command] if not user
                 else ["su", "-", user, "-c", command])
        try:
            return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=timeout,
                                  preexec_fn=enter)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(argv, -1, "", "timed out")

    def close(self):
        if self.nspawn is not None:
            if self.leader:
                os.kill(self.leader, signal.SIGRTMIN + 4)  # power off
            try:
                self.nspawn.wait(60)
            except subprocess.TimeoutExpired:
                os.kill(self.leader, 9)
                self.nspawn.wait(30)
        for top, dirs, _ in sorted(os.walk(self.cgroup), key=lambda w: -len(w[0])):
            try:
                os.rmdir(top)
            except OSError:
                pass
        os.unlink(self.log.name)


def _launch_inside(system, user, env_prefix, keldrune_args, limit_s):
    stamp = "/tmp/stamp.%d" % time.monotonic_ns()
    command = ("KELDRUNE_WINDOW=0 %s/opt/bench/launch --limit-ms %d --pty --tick-ms 100 "
               "--cg-check --companion keldrune-guard -- /opt/bench/keldrune %s" % (env_prefix, limit_s * 1000,
                                                        keldrune_args.replace("STAMP", stamp)))
    command += "; echo stamp=$(cat %s 2>/dev/null); rm -f %s" % (stamp, stamp)
    ran = system.run(user, command, limit_s + 60)
    result = {}
    for line in ran.stdout.splitlines():
        key, _, value = line.partition("=")
        try:
            result[key] = int(value)
        except ValueError:
            result[key] = value
    if isinstance(result.get("stamp"), int) and result.get("t_exec", 0) > 0:
        result["latency_ns"] = result["stamp"] - result["t_exec"]
    return result


# keldrune killed outright at random points inside: the user's scope and
# root's own group, each with the storm that keeps its cap full and ignores
# SIGTERM, as the storm's user (alice herself, or a uid of no one's).
KILLED = (("scope", "alice", 43320), ("root", "root", 43322))
KILLED_SPAN_S = 4.5  # the allowance of 3 slices, the grace of 1 s, and more


def _killed_inside(system, user, storm_uid, at_s):
    """One run killed `at_s` after its start: whether the kill landed before
    keldrune's own end, how long the storm took to end after it, and what of
    the storm and of keldrune's groups was left 30 s later."""
    command = (
        "KELDRUNE_WINDOW=0 KELDRUNE_GRACE=1 /opt/bench/keldrune /opt/bench/storm -s3 "
        "'-a%d 2000 60 ignore-term stay' </dev/null >/dev/null 2>&1 & k=$!; sleep %.3f; "
        "if kill -KILL $k 2>/dev/null; then echo landed=1; else echo landed=0; fi; "
        "wait $k; t=$(date +%%s%%N); i=0; "
        "while pgrep -u %d -x storm >/dev/null && [ $i -lt 600 ]; do sleep 0.05; "
        "i=$((i+1)); done; echo end_ms=$(( ($(date +%%s%%N) - t) / 1000000 )); "
        "echo left=$(pgrep -c -u %d -x storm); i=0; "
        "while [ -n \"$(find /sys/fs/cgroup -name 'keldrune.*' -type d)\" ] && "
        "[ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
        "echo groups=$(find /sys/fs/cgroup -name 'keldrune.*' -type d | wc -l)"
        % (storm_uid, at_s, storm_uid, storm_uid))
    ran = system.run(user, command, 120)
    result = {}
    for line in ran.stdout.splitlines():
        key, _, value = line.partition("=")
        try:
            result[key] = int(value)
        except ValueError:
            pass
    # What a run left is ended before the next, as root.
    system.run("", "pkill -KILL -u %d storm; for g in $(find /sys/fs/cgroup -name "
                   "'keldrune.*' -type d); do echo 1 >$g/cgroup.kill; echo 0 "
                   ">$g/cgroup.freeze; done; true" % storm_uid, 30)
    return result


VARIANTS = (
    # name, user, what goes before the command
    ("scope", "alice", ""),
    ("walk", "alice", "env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR "),
    ("root", "root", ""),
)


def measure(b):
    """Fills b.booted with the figures, or b.booted_skip with why not."""
    b.booted = None
    b.booted_skip = None
    for program in ("debootstrap", "systemd-nspawn", "nsenter"):
        if shutil.which(program) is None:
            b.booted_skip = "%s is not installed" % program
            return
    reps = 3 if b.quick else 8
    b.say("booted system: image, boot, %d rounds of starts" % reps)
    started = time.monotonic()
    made = subprocess.run(["tests/booted/make-image", IMAGE_DIR], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if made.returncode != 0:
        b.booted_skip = (made.stderr.strip().splitlines() or ["make-image failed"])[-1]
        return
    figures = {"image_s": time.monotonic() - started,
               "image_made": "made" in made.stderr, "boots": []}
    image = made.stdout.strip().splitlines()[-1]
    system = None
    try:
        system = System(image, b.s.bin)
        figures["boots"].append(system.boot_s)
        runs = {name: [] for name, _, _ in VARIANTS}
        for _ in range(reps):
            for name, user, prefix in VARIANTS:
                runs[name].append(_launch_inside(
                    system, user, prefix + "KELDRUNE_GRACE=0 ", "/opt/bench/stamp -s1 -aSTAMP", 15))
        figures["starts"] = runs
        watch = {name: [] for name, _, _ in VARIANTS[:2]}
        for _ in range(1 if b.quick else 2):
            for name, user, prefix in VARIANTS[:2]:
                watch[name].append(_launch_inside(
                    system, user, prefix + "KELDRUNE_GRACE=2 ",
                    "/opt/bench/storm -s4 '-a%d 2000 60 ignore-term'" % STORM_UIDS[name], 90))
                system.run("", "pkill -KILL -u %d storm; true" % STORM_UIDS[name], 30)
        figures["storms"] = watch
        killed = {name: [] for name, _, _ in KILLED}
        for _ in range(3 if b.quick else 8):
            for name, user, uid in KILLED:
                killed[name].append(_killed_inside(
                    system, user, uid, random.uniform(0, KILLED_SPAN_S)))
        figures["killed"] = killed
    except RuntimeError as e:
        b.booted_skip = str(e)
        return
    finally:
        if system is not None:
            system.close()
    # A second boot, for the boot's figure on its own.
    try:
        again = System(image, b.s.bin)
        figures["boots"].append(again.boot_s)
        again.close()
    except RuntimeError:
        pass
    b.booted = figures


def rows(b, med, spread, ratio, f_us, f_kb, f_ms, path_note):
    rep = b.report
    rep.section("in a booted systemd system (systemd-nspawn): an ordinary user's scope")
    if b.booted is None:
        rep.detail("Booted system: not measured (%s)." % b.booted_skip)
        return
    f = b.booted
    starts = f["starts"]
    lat = {k: [r["latency_ns"] / 1000 for r in v if "latency_ns" in r] for k, v in starts.items()}
    hwm = {k: [r["hwm_kb"] for r in v if r.get("hwm_kb", -1) > 0] for k, v in starts.items()}
    rep.row("start latency, ordinary user with a scope", spread(lat["scope"], f_us), "",
            "same user, no bus (walk)", spread(lat["walk"], f_us),
            ratio(med(lat["scope"]), med(lat["walk"])), "report", "")
    rep.row("start latency, root in its login session", spread(lat["root"], f_us), "",
            "same user, no bus (walk)", spread(lat["walk"], f_us),
            ratio(med(lat["root"]), med(lat["walk"])), "report", "")
    rep.row("VmHWM, ordinary user with a scope", spread(hwm["scope"], f_kb), "",
            "same user, no bus (walk)", spread(hwm["walk"], f_kb),
            ratio(med(hwm["scope"]), med(hwm["walk"])), "report", "")
    rep.row("VmHWM, root in its login session", spread(hwm["root"], f_kb), "",
            "same user, no bus (walk)", spread(hwm["walk"], f_kb),
            ratio(med(hwm["root"]), med(hwm["walk"])), "report", "")
    pair = {k: [r["hwm_kb"] + max(r.get("companion_hwm_kb", -1), 0) for r in v
                if r.get("hwm_kb", -1) > 0] for k, v in starts.items()}
    for name, label in (("scope", "ordinary user with a scope"),
                        ("root", "root in its login session")):
        rep.row("VmHWM, %s, with its guard" % label, spread(pair[name], f_kb), "",
                "same user, no bus (walk)", spread(hwm["walk"], f_kb),
                ratio(med(pair[name]), med(hwm["walk"])), "report", "")
    over = {}
    for k, v in f.get("storms", {}).items():
        over[k] = [r["wall_ns"] / 1e6 - 6000 for r in v if r.get("wall_ns", -1) > 0]
    if over:
        rep.row("storm ignoring SIGTERM as an ordinary user: exit − (allowance + grace)",
                spread(over.get("scope", []), f_ms), "", "no bus (walk)",
                spread(over.get("walk", []), f_ms), "", "≤ 1 s (scope)",
                "met" if over.get("scope") and max(over["scope"]) <= 1000 else "MISSED")
    for name, label in (("scope", "an ordinary user's scope"), ("root", "root's own group")):
        runs = [r for r in f.get("killed", {}).get(name, []) if "left" in r]
        if not runs:
            continue
        landed = [r for r in runs if r.get("landed")]
        rep.row("SIGKILL at random points, %s: runs that left a process of the tree / a "
                "cgroup" % label,
                "%d / %d of %d" % (sum(1 for r in runs if r["left"] > 0),
                                   sum(1 for r in runs if r.get("groups", 1) > 0), len(runs)),
                "", "", "", "", "0 / 0",
                "met" if all(r["left"] == 0 and r.get("groups", 1) == 0 for r in runs)
                else "MISSED")
        rep.row("  the storm's end after the SIGKILL (%d landed)" % len(landed),
                spread([r["end_ms"] for r in landed if "end_ms" in r], f_ms), "", "", "", "",
                "report", "")
    rep.row("make the image (debootstrap)" if f["image_made"] else "image present, checked",
            "%.1f s" % f["image_s"], "", "", "", "", "report", "")
    rep.row("boot to 'running'", "  ".join("%.1f s" % s for s in f["boots"]), "", "", "", "",
            "report", "")
    paths = {k: path_note(v) for k, v in starts.items()}
    rep.detail("Booted system: a Debian system made by tests/booted/make-image and booted "
               "with systemd-nspawn on an overlay of it, as the booted tests do; "
               "keldrune (the static release build) started inside by build/bench/launch "
               "as alice through `su - alice` (a login session: her user manager and bus "
               "run), once as is (it asks her manager for a scope: %s path), once with "
               "DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR unset (no bus: %s path), and "
               "as root through `su - root` (%s path). Start latency and VmHWM as in the "
               "rows above (keldrune stamp -s1); the scope's latency includes busctl's run "
               "and the manager's job, busctl's own memory is not in keldrune's VmHWM. "
               "Storm: the tests' storm as alice, cap 2000, keldrune -s4, "
               "KELDRUNE_GRACE=2. SIGKILL at random points: keldrune -s3, KELDRUNE_GRACE=1, "
               "over the storm with 'ignore-term stay' (cap 2000), killed by the shell that "
               "started it at a uniformly random moment of its first %.1f s, as alice (her "
               "scope) and as root (its own group, the storm as uid 43322); a run left a "
               "process when one of the storm's still lived 30 s after the kill, and a "
               "cgroup when a keldrune.* group was still there then. The image row is the "
               "whole of make-image: debootstrap "
               "when the image was missing, else its check."
               % (paths["scope"], paths["walk"], paths["root"], KILLED_SPAN_S))
