#!/usr/bin/env python3
"""Measures keldrune side by side with GNU timeout and prints one table.

Run through bench/run, which builds everything first. Every supervisor is
started by build/bench/launch (see launch.c), which records when it exec'd,
when it exited, its own CPU time, its memory, and counts and ends whatever
carries the run's token afterwards. Nothing here fails on a figure: it only
prints.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import booted

SLICE_MS = 959
SLICE_DIVISOR_MS = 960
NOBODY = 65534


def slices_for(seconds):
    return seconds * 1000 // SLICE_DIVISOR_MS


# ---- set-up -----------------------------------------------------------------


class Setup:
    def __init__(self, args):
        self.build = args.build_dir
        self.quick = args.quick
        # Everything an unprivileged run needs, readable by it: /work may not be.
        self.top = tempfile.mkdtemp(prefix="keldrune-bench.")
        os.chmod(self.top, 0o755)
        self.bin = os.path.join(self.top, "bin")
        os.mkdir(self.bin)
        os.chmod(self.bin, 0o755)
        self.shared = os.path.join(self.top, "shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        for name in ("launch", "tree", "stamp", "floorkill", "slicer", "scankill",
                     "libdeadline.so"):
            self._copy(os.path.join(self.build, name), name)
        self.keldrune = self._copy(args.keldrune, "keldrune")
        # The helper that keldrune runs in a tmux window, found beside it.
        helper = os.path.join(os.path.dirname(args.keldrune), "keldrune-window")
        if os.path.exists(helper):
            self._copy(helper, "keldrune-window")
        # The release build is static, and LD_PRELOAD needs the dynamic
        # loader: the runs that preload the deadline shim use this build.
        self.keldrune_dynamic = self._copy(args.keldrune_dynamic, "keldrune-dynamic")
        # keldrune as the Debian package builds it, for its memory row.
        self.keldrune_packaged = None
        if args.keldrune_packaged:
            self.keldrune_packaged = self._copy(args.keldrune_packaged, "keldrune-packaged")
        self.launch = os.path.join(self.bin, "launch")
        self.tree = os.path.join(self.bin, "tree")
        self.stamp = os.path.join(self.bin, "stamp")
        self.floorkill = os.path.join(self.bin, "floorkill")
        self.slicer = os.path.join(self.bin, "slicer")
        self.scankill = os.path.join(self.bin, "scankill")
        self.shim = os.path.join(self.bin, "libdeadline.so")
        self.timeout = shutil.which("timeout")
        self.timelimit = shutil.which("timelimit")
        self.valgrind = shutil.which("valgrind")
        self._counter = 0
        self._lock = threading.Lock()

    def _copy(self, source, name):
        target = os.path.join(self.bin, name)
        shutil.copy(source, target)
        os.chmod(target, 0o755)
        return target

    def unique(self):
        with self._lock:
            self._counter += 1
            return "%d%03d%04d" % (os.getpid() % 1000, self._counter % 1000,
                                   random.randrange(10000))

    def sleep_token(self):
        # A sleep of 100 s whose argument is unique to the run.
        return "100.%s" % self.unique()

    def fifo(self):
        path = os.path.join(self.shared, "fifo." + self.unique())
        os.mkfifo(path)
        os.chmod(path, 0o666)
        return path

    def deadline_file(self):
        path = os.path.join(self.shared, "deadlines." + self.unique())
        with open(path, "wb") as f:
            f.write(b"\0" * 4096)
        os.chmod(path, 0o666)
        return path

    def stamp_file(self):
        path = os.path.join(self.shared, "stamp." + self.unique())
        return path

    def cleanup(self):
        shutil.rmtree(self.top, ignore_errors=True)


# ---- one supervised run -------------------------------------------------------


class Supervisor:
    """How to start one kind of supervisor over PROGRAM for SECONDS."""

    def __init__(self, name, setup, user=None, binary=None):
        self.name = name
        self.setup = setup
        self.user = user
        self.binary = binary

    def command(self, seconds, program, args):
        s = self.setup
        if self.name.startswith("keldrune"):
            return [self.binary or s.keldrune, program, "-s%d" % seconds,
                    "-a" + " ".join(args)]
        if self.name == "timeout":
            return [s.timeout, str(seconds), program] + args
        if self.name == "timelimit":
            return [s.timelimit, "-q", "-t", str(seconds), "-T", "1", program] + args
        raise ValueError(self.name)

    def shell_command(self, seconds, text):
        if self.name.startswith("keldrune"):
            return [self.binary or self.setup.keldrune, "", "-s%d" % seconds,
                    "-a/c " + text]
        return [self.setup.timeout, str(seconds), "sh", "-c", text]

    def options(self):
        opts = []
        if self.user is not None:
            opts += ["--user", str(self.user)]
        if self.name.startswith("keldrune"):
            # Its guard, on the cgroup path, comes to the launcher as an
            # orphan: its memory is measured with keldrune's, and the
            # launcher waits for it to end by itself.
            opts += ["--cg-check", "--companion", "keldrune-guard"]
        return opts


def launch(setup, options, command, limit_s, env=None, cpus=None):
    """One supervised run; with `cpus`, the launcher and all it starts run on
    those processors only."""
    argv = [setup.launch, "--limit-ms", str(int(limit_s * 1000))] + options
    argv += ["--"] + command
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, text=True,
                          timeout=limit_s + 30, env=env, preexec_fn=pin)
    result = {"sleeps": []}
    for line in proc.stdout.splitlines():
        key, _, value = line.partition("=")
        if key == "sleep":
            result["sleeps"].append(tuple(int(v) for v in value.split(",")))
        else:
            result[key] = int(value)
    if proc.returncode != 0:
        result["error"] = proc.stderr.strip()
    return result


class TmuxServer:
    """A private tmux server (its own socket, no configuration) run as `user`,
    for keldrune to open the child's window in. Ended by its socket."""

    def __init__(self, top, user):
        self.user = user
        self.dir = tempfile.mkdtemp(prefix="tmux.", dir=top)
        if user is not None:
            os.chown(self.dir, user, user)
        self.socket = os.path.join(self.dir, "s")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "SHELL": "/bin/sh",
               "TERM": "xterm"}
        self._tmux(["-f", "/dev/null", "new-session", "-d", "-s", "bench", "--",
                    "sleep", "3600"], env)
        out = self._tmux(["display-message", "-p", "-t", "bench",
                          "#{pid} #{pane_id}"], env).split()
        self.env = None
        if len(out) == 2:
            # What keldrune finds in a pane of this server.
            self.env = dict(os.environ, TMUX="%s,%s,0" % (self.socket, out[0]),
                            TMUX_PANE=out[1], KELDRUNE_WINDOW="multiplexer")
            self.env.pop("STY", None)

    def _tmux(self, args, env=None):
        def drop():
            if self.user is not None:
                os.setgroups([])
                os.setgid(self.user)
                os.setuid(self.user)
        proc = subprocess.run(["tmux", "-S", self.socket] + args, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, timeout=20,
                              preexec_fn=drop)
        return proc.stdout

    def close(self):
        self._tmux(["kill-server"], {"PATH": "/usr/bin:/bin"})
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the child's own terminal outside a multiplexer ---------------------------

# What names a desktop or a multiplexer in the benchmark's own environment:
# none of it reaches a run that measures one kind.
OWN_TERMINAL_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "TMUX", "TMUX_PANE", "STY",
                          "WINDOW", "KELDRUNE_TERMINAL", "TMUX_TMPDIR")


def own_terminal_environment(kind, extra):
    env = {k: v for k, v in os.environ.items() if k not in OWN_TERMINAL_VARIABLES}
    env["KELDRUNE_WINDOW"] = kind
    env.update(extra)
    return env


def as_user(user):
    def drop():
        if user is not None:
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
    return drop


class DefaultTmux:
    """A user's own tmux server, the default one under a private TMUX_TMPDIR,
    already running (as for a user who has one) with a session of its own.
    Ended by its socket."""

    def __init__(self, top, user):
        self.dir = tempfile.mkdtemp(prefix="tmuxdir.", dir=top)
        if user is not None:
            os.chown(self.dir, user, user)
        self.user = user
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "TMUX_TMPDIR": self.dir,
                    "TERM": "xterm"}
        subprocess.run(["tmux", "-f", "/dev/null", "new-session", "-d", "-s", "bench",
                        "--", "sleep", "3600"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20,
                       preexec_fn=as_user(user))

    def close(self):
        subprocess.run(["tmux", "kill-server"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20,
                       preexec_fn=as_user(self.user))
        shutil.rmtree(self.dir, ignore_errors=True)


class VirtualDesktop:
    """Xvfb on the first free display, ended by its process."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
             "800x600x24"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.display = ":" + number if number else None

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


VT_GETSTATE, VT_DISALLOCATE = 0x5603, 0x5608


def allocated_consoles():
    try:
        return {n for n in os.listdir("/sys/class/vc") if n[3:].isdigit()}
    except OSError:
        return set()


def free_console():
    """The first virtual console that nobody holds and that is not on screen
    (VT_OPENQRY alone may give the one on screen); None if none."""
    import fcntl
    import struct
    try:
        fd = os.open("/dev/tty0", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return None
    try:
        active, _, state = struct.unpack("HHH", fcntl.ioctl(fd, VT_GETSTATE, b"\0" * 6))
    except OSError:
        return None
    finally:
        os.close(fd)
    for number in range(1, 16):
        if number != active and not state & (1 << number):
            return number
    return None


def deallocate_consoles(names):
    """Deallocates the consoles (vcsN names) that the benchmark's runs made."""
    import fcntl
    fd = os.open("/dev/tty0", os.O_RDWR | os.O_NOCTTY)
    try:
        for name in names:
            for _ in range(200):  # the kernel lets go a moment after the close
                try:
                    fcntl.ioctl(fd, VT_DISALLOCATE, int(name[3:]))
                    break
                except OSError:
                    time.sleep(0.01)
    finally:
        os.close(fd)


def own_terminal_latency(bench, reps):
    """Start latency with the child on a terminal of its own, outside a
    multiplexer: a detached session of the user's running tmux server (root
    and uid 65534), a terminal emulator's window on a virtual desktop (root),
    a free virtual console (root). {kind: {column: [runs]}}."""
    got = {}

    def keep(kind, column, runs):
        got.setdefault(kind, {})[column] = [r for r in ok_runs(runs) if "latency_ns" in r]

    if shutil.which("tmux"):
        bench.say("start latency in a detached tmux session: %d rounds" % reps)
        for column, sup in (("kcg", bench.kcg), ("kfb", bench.kfb)):
            server = DefaultTmux(bench.s.top, sup.user)
            try:
                env = own_terminal_environment("detached", {"TMUX_TMPDIR": server.dir})
                keep("detached", column, [bench.stamped_start(sup, env) for _ in range(reps)])
            finally:
                server.close()
    if shutil.which("Xvfb") and (shutil.which("x-terminal-emulator") or shutil.which("xterm")):
        bench.say("start latency in a desktop emulator's window: %d rounds" % reps)
        desktop = VirtualDesktop()
        try:
            if desktop.display:
                env = own_terminal_environment("desktop", {"DISPLAY": desktop.display})
                keep("desktop", "kcg", [bench.stamped_start(bench.kcg, env)
                                        for _ in range(reps)])
        finally:
            desktop.close()
    if free_console():
        bench.say("start latency on a free virtual console: %d rounds" % reps)
        runs = []
        for _ in range(reps):
            before = allocated_consoles()
            own = free_console()
            env = own_terminal_environment("console", {})
            try:
                runs.append(bench.stamped_start(bench.kcg, env, "/dev/tty%d" % own))
            finally:
                deallocate_consoles(allocated_consoles() - before)
        keep("console", "kcg", runs)
    return got


OWN_TERMINAL_ROWS = (
    ("detached", "start latency, child in a detached tmux session"),
    ("desktop", "start latency, child in a desktop emulator's window"),
    ("console", "start latency, child on a free virtual console"),
)


def own_terminal_rows(rep, own, plain):
    """One row a kind, beside the start without a terminal of its own."""
    if not own:
        return
    fmt = lambda runs: [r["latency_ns"] / 1000 for r in runs]
    base = "%s / %s" % (spread(plain.get("kcg", []), f_us), spread(plain.get("kfb", []), f_us))
    for kind, figure in OWN_TERMINAL_ROWS:
        if kind not in own:
            continue
        cg, fb = fmt(own[kind].get("kcg", [])), fmt(own[kind].get("kfb", []))
        rep.row(figure, spread(cg, f_us), spread(fb, f_us) if kind == "detached" else "",
                "without one", base,
                "%s / %s" % (ratio(med(cg), med(plain.get("kcg", []))),
                             ratio(med(fb), med(plain.get("kfb", [])))), "report", "")
    rep.detail("Start latency on a terminal of the child's own: the same start with "
               "KELDRUNE_WINDOW naming one kind. detached: a session of the user's tmux "
               "server, already running under a private TMUX_TMPDIR; desktop: a window of "
               "x-terminal-emulator (else xterm) on Xvfb, the emulator's start included; "
               "console: keldrune on a virtual console of the benchmark's, the child on the "
               "next free one. The ratio is over the start without one.")


def run_parallel(jobs, stagger=0.0):
    """Runs callables at once (started `stagger` seconds apart); returns results."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(jobs))) as pool:
        futures = []
        for job in jobs:
            futures.append(pool.submit(job))
            if stagger:
                time.sleep(stagger)
        return [f.result() for f in futures]


# ---- figures ----------------------------------------------------------------


def rss_by_mapping(path):
    """Rss in kB per mapped file (by base name) or kind of anonymous memory."""
    sums = {}
    name = None
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if not parts:
                    continue
                if "-" in parts[0] and not parts[0].endswith(":"):
                    name = parts[5].rsplit("/", 1)[-1] if len(parts) > 5 else "[anon]"
                elif parts[0] == "Rss:" and name is not None:
                    sums[name] = sums.get(name, 0) + int(parts[1])
    except OSError:
        return None
    return sorted(((v, k) for k, v in sums.items() if v), reverse=True)


def callgrind_costs(path, function, except_call):
    """(total Ir, Ir inside FUNCTION but outside its calls to EXCEPT_CALL).

    Reads callgrind's own output format: under an fn= header, a cost line is
    the function's own cost at a position, except the line after calls=,
    which is the inclusive cost of that call (of the function named by the
    cfn= before it). Names are given once with their (id) and then by id
    alone. Both figures are None where not found; None if no file.
    """
    names = {}

    def name_of(value):
        if value.startswith("("):
            ident, _, rest = value.partition(")")
            rest = rest.strip()
            if rest:
                names[ident] = rest
            return names.get(ident, "")
        return value

    total, inside = None, None
    fn = cfn = ""
    call_cost_next = False
    try:
        with open(path) as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith("totals:") or line.startswith("summary:"):
                    if total is None or line.startswith("totals:"):
                        total = int(line.split()[1])
                elif line.startswith("fn="):
                    fn = name_of(line[3:])
                elif line.startswith("cfn="):
                    cfn = name_of(line[4:])
                elif line.startswith("calls="):
                    call_cost_next = True
                elif line[:1].isdigit() or line[:1] in "+-*":
                    parts = line.split()
                    cost = int(parts[1]) if len(parts) > 1 else 0
                    if fn.startswith(function) and not (
                            call_cost_next and cfn.startswith(except_call)):
                        inside = (inside or 0) + cost
                    call_cost_next = False
    except OSError:
        return None
    return total, inside


def med(values):
    return statistics.median(values) if values else None


def spread(values, fmt):
    """'median (min–max)' of the values, formatted by fmt."""
    if not values:
        return "n/a"
    if len(values) == 1:
        return fmt(values[0])
    return "%s (%s–%s)" % (fmt(med(values)), fmt(min(values)), fmt(max(values)))


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "n/a"
    return "%.2f×" % (a / b)


# The two keldrune columns: as root (the cgroup) and as uid 65534 (the fallback).
KC, KF = "kcg", "kfb"


def both(d, fmt):
    """The two keldrune cells of a row."""
    return spread(d.get(KC, []), fmt), spread(d.get(KF, []), fmt)


def ratios(d, ref):
    """'root / uid 65534': each keldrune median over the reference's."""
    r = med(d.get(ref, []))
    return "%s / %s" % (ratio(med(d.get(KC, [])), r), ratio(med(d.get(KF, [])), r))


def worst(d):
    """The larger of the two keldrune medians, or None unless both are there."""
    vals = [med(d[k]) for k in (KC, KF) if d.get(k)]
    return max(vals) if len(vals) == 2 else None


def f_kb(v):
    return "%d kB" % round(v)


def f_us(v):
    return "%.0f µs" % v if abs(v) >= 100 else "%.1f µs" % v


def f_ms(v):
    return "%.1f ms" % v if abs(v) >= 10 else "%.2f ms" % v


def f_n(v):
    return "%d" % v


class Report:
    def __init__(self):
        self.rows = []
        self.notes = []

    def detail(self, text):
        self.notes.append(text)

    def row(self, figure, kcg, kfb, ref_name, ref, ratios, goal, verdict):
        self.rows.append([figure, kcg, kfb, ref_name + (": " + ref if ref else ""),
                          ratios, goal, verdict])

    def section(self, title):
        self.rows.append(None if title is None else [title])

    def print(self, out):
        header = ["figure", "keldrune, root (cgroup)",
                  "keldrune, uid 65534 (fallback)", "reference", "ratio (k/ref)",
                  "goal", ""]
        full = [r for r in self.rows if r is not None and len(r) > 1]
        widths = [max(len(header[i]), *(len(r[i]) for r in full)) for i in range(7)]

        def line(cells):
            return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

        rule = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
        out.write(line(header) + "\n" + rule + "\n")
        for r in self.rows:
            if r is None:
                continue
            if len(r) == 1:
                out.write(line(["**" + r[0] + "**"] + [""] * 6) + "\n")
            else:
                out.write(line(r) + "\n")
        if self.notes:
            out.write("\n")
        for n in self.notes:
            out.write("- " + n + "\n")


def verdict(ok):
    if ok is None:
        return "n/a"
    return "met" if ok else "MISSED"


def path_note(results):
    """Which tree path the keldrune runs took, from the cgroup check."""
    seen = [r.get("cg_seen") for r in results if "cg_seen" in r]
    if not seen:
        return "?"
    if all(seen):
        return "cgroup"
    if not any(seen):
        return "fallback"
    return "mixed!"


def slice_sleeps(run):
    """The run's sleeps of one slice, as the deadline shim recorded them:
    (start, deadline, woken) in nanoseconds each."""
    return [s for s in run.get("sleeps", [])
            if abs(s[1] - s[0] - SLICE_MS * 10**6) < 5 * 10**6]


def ok_runs(results):
    return [r for r in results if "error" not in r and r.get("t_exit", -1) > 0]


# ---- the measurements ---------------------------------------------------------


class Bench:
    def __init__(self, setup, args):
        self.s = setup
        self.args = args
        self.quick = args.quick
        self.kcg = Supervisor("keldrune", setup)
        self.kfb = Supervisor("keldrune", setup, user=NOBODY)
        # The same two, dynamically linked, for the runs with the shim.
        self.kcg_dyn = Supervisor("keldrune", setup, binary=setup.keldrune_dynamic)
        self.kfb_dyn = Supervisor("keldrune", setup, user=NOBODY,
                                  binary=setup.keldrune_dynamic)
        self.timeout = Supervisor("timeout", setup)
        self.timelimit = Supervisor("timelimit", setup) if setup.timelimit else None
        self.report = Report()
        self.paths = {}  # what path each keldrune column actually took
        self.memory_watch = 2 if self.quick else 5
        self.long_watch = 3 if self.quick else 30
        self.log = sys.stderr

    def say(self, text):
        self.log.write("bench: %s\n" % text)
        self.log.flush()

    def watch(self, sup, seconds, extra=(), tick_ms=100):
        token = self.s.sleep_token()
        # CPU samples stop before the allowance runs out, away from the kill.
        opts = ["--pty", "--tick-ms", str(tick_ms), "--token", token,
                "--steady-until-ms", str(seconds * 1000 - 700)]
        opts += sup.options() + list(extra)
        return launch(self.s, opts, sup.command(seconds, "sleep", [token]),
                      seconds + 10)

    # -- peak memory, and CPU of a short watch -----------------------------------

    def memory(self):
        secs = self.memory_watch
        reps = 2 if self.quick else 3
        self.say("peak memory: %d × %d s watches" % (reps, secs))
        sups = [("kcg", self.kcg), ("kfb", self.kfb), ("timeout", self.timeout)]
        if self.timelimit:
            sups.append(("timelimit", self.timelimit))
        got = {k: [] for k, _ in sups}
        self.smaps = {}
        for rep in range(reps):
            jobs = []
            for k, sup in sups:
                extra = []
                if rep == 0:  # one copy of the mappings of each, for the breakdown
                    extra = ["--smaps-copy", os.path.join(self.s.top, "smaps." + k)]
                # Pss halfway, while every run of the round is alive.
                extra += ["--pss-until-ms", str(secs * 500)]
                jobs.append(lambda sup=sup, extra=extra: self.watch(sup, secs, extra=extra))
            for (k, _), r in zip(sups, run_parallel(jobs, stagger=0.05)):
                got[k].append(r)
        for k, _ in sups:
            self.smaps[k] = rss_by_mapping(os.path.join(self.s.top, "smaps." + k))
        self.mem = {k: ok_runs(v) for k, v in got.items()}

    def packaged_memory_row(self):
        """The VmHWM row of keldrune as the Debian package builds it: watched
        as memory() watches the release build, as root and as uid 65534 at
        once, against timeout's figures from memory(). None without that
        build."""
        binary = self.s.keldrune_packaged
        if not binary:
            return None
        secs = self.memory_watch
        reps = 2 if self.quick else 3
        self.say("peak memory, as packaged: %d × %d s watches" % (reps, secs))
        sups = [("kcg", Supervisor("keldrune", self.s, binary=binary)),
                ("kfb", Supervisor("keldrune", self.s, user=NOBODY, binary=binary))]
        hwm = {k: [] for k, _ in sups}
        for _ in range(reps):
            jobs = [lambda sup=sup: self.watch(sup, secs) for _, sup in sups]
            for (k, _), r in zip(sups, run_parallel(jobs, stagger=0.05)):
                if ok_runs([r]) and r.get("hwm_kb", -1) > 0:
                    hwm[k].append(r["hwm_kb"])
        ref = [r["hwm_kb"] for r in self.mem.get("timeout", []) if r.get("hwm_kb", -1) > 0]
        worst = max(med(v) for v in hwm.values()) if all(hwm.values()) else None
        ok = worst <= med(ref) if worst and ref else None
        return ("VmHWM, as packaged", spread(hwm["kcg"], f_kb), spread(hwm["kfb"], f_kb),
                "timeout", spread(ref, f_kb),
                "%s / %s" % (ratio(med(hwm["kcg"]), med(ref)),
                             ratio(med(hwm["kfb"]), med(ref))),
                "≤ 1.0 × timeout", verdict(ok))

    # -- start latency -----------------------------------------------------------

    def start_latency(self):
        reps = 3 if self.quick else 6
        self.say("start latency: %d rounds" % reps)
        sups = [("kcg", self.kcg), ("kfb", self.kfb), ("timeout", self.timeout)]
        got = {k: [] for k, _ in sups}
        for _ in range(reps):
            order = list(sups)
            random.shuffle(order)
            for k, sup in order:
                got[k].append(self.stamped_start(sup))
        self.lat = {k: [r for r in ok_runs(v) if "latency_ns" in r] for k, v in got.items()}
        self.window_lat = self.window_latency(reps)
        self.own_lat = own_terminal_latency(self, reps)
        self.cgspawn = self.join_cost()

    def stamped_start(self, sup, env=None, terminal=None):
        """One run whose child stamps the time it reached main(), on a pty or
        on the `terminal` named."""
        stamp = self.s.stamp_file()
        opts = (["--tty", terminal] if terminal else ["--pty"]) + ["--tick-ms", "100"]
        opts += sup.options()
        r = launch(self.s, opts, sup.command(1, self.s.stamp, [stamp]), 10, env=env)
        try:
            with open(stamp) as f:
                r["latency_ns"] = int(f.read()) - r["t_exec"]
            os.unlink(stamp)
        except (OSError, ValueError):
            r["error"] = "no stamp"
        return r

    def window_latency(self, reps):
        """The same start inside tmux: the child in a window of its own."""
        if shutil.which("tmux") is None:
            return {}
        self.say("start latency in a tmux window: %d rounds" % reps)
        got = {}
        for k, sup in (("kcg", self.kcg), ("kfb", self.kfb)):
            server = TmuxServer(self.s.top, sup.user)
            try:
                if server.env is None:
                    continue
                for _ in range(reps):
                    got.setdefault(k, []).append(self.stamped_start(sup, server.env))
            finally:
                server.close()
        return {k: [r for r in ok_runs(v) if "latency_ns" in r] for k, v in got.items()}

    def join_cost(self):
        """What joining a fresh cgroup costs a new child, after an idle pause."""
        mount = None
        with open("/proc/self/mountinfo") as f:
            for line in f:
                left, _, right = line.partition(" - ")
                if right.startswith("cgroup2 "):
                    mount = left.split()[4]
                    break
        own = None
        with open("/proc/self/cgroup") as f:
            for line in f:
                if line.startswith("0::"):
                    own = line[3:].strip()
        if not mount or own is None:
            return None
        where = mount + ("" if own == "/" else own)
        if not os.access(where, os.W_OK):
            return None
        rounds = 3 if self.quick else 5
        try:
            out = subprocess.run([os.path.join(self.s.build, "cgspawn"), where,
                                  str(rounds), "500"], capture_output=True, text=True,
                                 timeout=60).stdout
        except subprocess.TimeoutExpired:
            return None
        rows = [list(map(int, line.split())) for line in out.splitlines() if line.strip()]
        return rows or None

    # -- the long watches: CPU and timing -----------------------------------------

    def long_watches(self):
        secs = self.long_watch
        n = 2 if self.quick else 3
        self.say("CPU and timing: %d × %d s watches of each, at once" % (n, secs))
        sups = [("kcg", self.kcg), ("kfb", self.kfb), ("timeout", self.timeout)]
        if self.timelimit:
            sups.append(("timelimit", self.timelimit))
        tick = 250 if self.quick else 1000
        jobs, keys = [], []
        for _ in range(n):
            for k, sup in sups:
                jobs.append(lambda sup=sup: self.watch(sup, secs, tick_ms=tick))
                keys.append(k)
        # One more of each keldrune path with the deadline shim preloaded (so
        # the dynamic build), to take the overshoot apart; its figures are
        # kept out of the others.
        for k, sup in (("kcg", self.kcg_dyn), ("kfb", self.kfb_dyn)):
            def shimmed(sup=sup):
                path = self.s.deadline_file()
                r = self.watch(sup, secs, tick_ms=tick,
                               extra=["--preload", self.s.shim, "--deadline-file", path])
                os.unlink(path)
                return r
            jobs.append(shimmed)
            keys.append(k + "-shim")
        # The bare sleep loop, and one with keldrune's key-test calls, as floors.
        for mode in ("bare", "tty", "read"):
            def slicer(mode=mode):
                return launch(self.s, ["--pty", "--tick-ms", str(tick),
                                       "--steady-until-ms", str(secs * 1000 - 700)],
                              [self.s.slicer, str(slices_for(secs)), mode], secs + 10)
            jobs.append(slicer)
            keys.append("slicer-" + mode)
        # Started evenly over one slice, so that no two runs wake together: a
        # fixed step that divides the slice (7 × 137 ms = 959 ms) lines up
        # every seventh run with another.
        results = run_parallel(jobs, stagger=SLICE_MS / 1000.0 / len(jobs))
        self.long = {k: [] for k in keys}
        for k, r in zip(keys, results):
            self.long[k].append(r)
        self.long = {k: ok_runs(v) for k, v in self.long.items()}

    # -- instructions per slice -------------------------------------------------

    # The watch loop, as callgrind names it, and the call in it that is not
    # part of any slice: the tree kill at the end.
    WATCH_LOOP = "WatchChild("
    WATCH_LOOP_EXCEPT = "DosKillProcess("

    def callgrind(self):
        if not self.s.valgrind:
            self.cg = None
            return None
        # Not shortened by --quick: it runs in the background, and fewer
        # slices would leave the difference to rounding.
        short, long_ = 10, 20
        outdir = os.path.join(self.s.top, "callgrind")
        os.mkdir(outdir)

        def one(label, seconds, sup):
            token = self.s.sleep_token()
            out = os.path.join(outdir, "%s.%d.%%p" % (label, seconds))
            cmd = [self.s.valgrind, "--tool=callgrind", "--trace-children=no",
                   "--callgrind-out-file=" + out] + sup.command(seconds, "sleep", [token])
            r = launch(self.s, ["--pty", "--token", token], cmd, seconds + 60)
            path = out.replace("%p", str(r.get("pid", 0)))
            costs = callgrind_costs(path, self.WATCH_LOOP, self.WATCH_LOOP_EXCEPT)
            if costs is None:
                r["error"] = "no callgrind output"
            else:
                r["instructions"], r["loop_instructions"] = costs
            return r

        def all_runs():
            jobs = [lambda: one("k", short, self.kcg), lambda: one("k", long_, self.kcg),
                    lambda: one("t", short, self.timeout)]
            return run_parallel(jobs)

        self.say("callgrind: keldrune -s%d and -s%d, timeout %d (in the background)"
                 % (short, long_, short))
        self.cg_seconds = (short, long_)
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self.cg_future = pool.submit(all_runs)
        return pool

    # -- Esc ----------------------------------------------------------------------

    def esc(self):
        n = 3 if self.quick else 10
        self.say("Esc latency: %d runs on each path, at once" % n)
        jobs, keys = [], []
        for k, sup in (("kcg", self.kcg), ("kfb", self.kfb)):
            for _ in range(n):
                at = random.randint(1200, 4200)  # after the first key test
                jobs.append(lambda sup=sup, at=at: self.watch(
                    sup, 60, extra=["--esc-at-ms", str(at)], tick_ms=500))
                keys.append(k)
        results = run_parallel(jobs, stagger=0.03)
        self.esc_runs = {"kcg": [], "kfb": []}
        for k, r in zip(keys, results):
            self.esc_runs[k].append(r)

    # -- tree kill ------------------------------------------------------------------

    def tree_run(self, sup, size, kind):
        """kind: keldrune, floor or timeout."""
        token = "tok" + self.s.unique()
        fifo = self.s.fifo()
        opts = ["--pty", "--fifo", fifo, "--token", token, "--tick-ms", "200"]
        deadlines = None
        if kind in ("keldrune", "floor", "model", "model-group"):
            deadlines = self.s.deadline_file()
            opts += ["--preload", self.s.shim, "--deadline-file", deadlines]
        if kind == "keldrune":
            opts += sup.options()
            cmd = sup.command(1, self.s.tree, [str(size), fifo, "mixed", token])
        elif kind in ("model", "model-group"):
            opts += ["--user", str(NOBODY)]
            cmd = [self.s.scankill] + (["--group-first"] if kind == "model-group" else [])
            cmd += [self.s.tree, str(size), fifo, "mixed", token]
        elif kind == "floor":
            cmd = [self.s.floorkill, str(SLICE_MS), self.s.tree, str(size), fifo,
                   "group", token]
        else:
            cmd = self.timeout.command(1, self.s.tree, [str(size), fifo, "mixed", token])
        r = launch(self.s, opts, cmd, 15)
        for p in (fifo, deadlines):
            if p:
                os.unlink(p)
        # The end of the allowance: the deadline of the last one-slice sleep.
        slices = slice_sleeps(r)
        if slices and "t_eof" in r:
            end = slices[-1][1]
            r["kill_ns"] = r["t_eof"] - end
            r["wake_ns"] = slices[-1][2] - end
            if r.get("t_ready", end) > end:
                r["late_tree"] = 1
        return r

    def tree_kill(self):
        sizes = [10, 100, 1000]
        reps = 1 if self.quick else 3
        self.say("tree kill: sizes %s, %d rounds" % (sizes, reps))
        self.trees = {}
        for size in sizes:
            for _ in range(reps):
                for k, sup, kind in (("kcg", self.kcg_dyn, "keldrune"),
                                     ("kfb", self.kfb_dyn, "keldrune"),
                                     ("floor", None, "floor"),
                                     ("model", None, "model"),
                                     ("model-group", None, "model-group"),
                                     ("timeout", self.timeout, "timeout")):
                    r = self.tree_run(sup, size, kind)
                    self.trees.setdefault((k, size), []).append(r)

    def fallback_kill(self):
        """The fallback's TreeKill called in the process that prepared the
        tree (bench/tree_kill_fallback), against one kill(-pgid, SIGKILL)."""
        sizes = [10, 100, 1000]
        runs = 3 if self.quick else 15
        self.say("fallback kill in one process: sizes %s, %d runs each" % (sizes, runs))
        self.fallback = []
        try:
            out = subprocess.run(
                [os.path.join(self.s.build, "tree_kill_fallback")] + [str(n) for n in sizes],
                env=dict(os.environ, RUNS=str(runs)), stdin=subprocess.DEVNULL,
                capture_output=True, text=True, timeout=600).stdout
        except (OSError, subprocess.TimeoutExpired):
            return
        # A heading, then: N, fallback ms, floor ms, ratio, ms inside TreeKill.
        for line in out.splitlines()[1:]:
            fields = line.split()
            if len(fields) == 5:
                self.fallback.append((int(fields[0]),) + tuple(map(float, fields[1:])))

    # -- shell children ----------------------------------------------------------------

    SHELLS = [
        ("sleep & setsid sleep & sleep", "sleep {t} & setsid sleep {t} & sleep {t}"),
        ("(sleep &); sleep", "(sleep {t} &); sleep {t}"),
        ("setsid -f sleep; sleep", "setsid -f sleep {t}; sleep {t}"),
        ("timeout 100 sleep & sleep", "timeout {t} sleep {t} & sleep {t}"),
        ('trap "" TERM; sleep', 'trap "" TERM; sleep {t}'),
    ]

    def shells(self):
        self.say("shell children: %d shapes × 3 supervisors, at once" % len(self.SHELLS))
        jobs, keys = [], []
        for i, (_, text) in enumerate(self.SHELLS):
            for k, sup in (("kcg", self.kcg), ("kfb", self.kfb), ("timeout", self.timeout)):
                def job(sup=sup, text=text):
                    t = "61.%s" % self.s.unique()
                    opts = ["--pty", "--token", t, "--grace-ms", "500",
                            "--tick-ms", "100"] + sup.options()
                    return launch(self.s, opts, sup.shell_command(1, text.format(t=t)), 4)
                jobs.append(job)
                keys.append((i, k))
        self.shell_runs = {}
        for key, r in zip(keys, run_parallel(jobs, stagger=0.02)):
            self.shell_runs[key] = r

    # -- many supervisors ------------------------------------------------------------

    def many(self):
        counts = [10, 50, 100]
        secs = self.long_watch
        self.many_runs = {}
        for n in counts:
            self.say("many supervisors: %d keldrune + %d timeout, %d s" % (n, n, secs))
            jobs, keys = [], []
            for k, sup in (("kcg", self.kcg), ("timeout", self.timeout)):
                for _ in range(n):
                    def job(sup=sup):
                        token = self.s.sleep_token()
                        opts = ["--pty", "--stdout-null", "--tick-ms", "1000",
                                "--token", token] + sup.options()
                        return launch(self.s, opts, sup.command(secs, "sleep", [token]),
                                      secs + 20)
                    jobs.append(job)
                    keys.append(k)
            results = run_parallel(jobs)
            for k, r in zip(keys, results):
                self.many_runs.setdefault((k, n), []).append(r)

    # ---- the table ------------------------------------------------------------

    def build_table(self):
        """The report, one section after another, in the order of the table."""
        self.table_memory()
        self.table_cpu()
        self.table_instructions()
        self.table_start()
        self.table_timing()
        self.table_esc()
        self.table_tree_kill()
        self.table_fallback_kill()
        self.table_survivors()
        self.table_many()

    def table_memory(self):
        """Peak memory while waiting, and where it lies."""
        rep = self.report
        rep.section("peak memory while waiting (%d s watch of sleep)" % self.memory_watch)
        hwm = {k: [r["hwm_kb"] for r in v if r.get("hwm_kb", -1) > 0]
               for k, v in self.mem.items()}
        refs = [k for k in ("timeout", "timelimit") if hwm.get(k)]
        smallest = min((med(hwm[k]) for k in refs), default=None)
        for i, ref in enumerate(refs):
            ok = worst(hwm) <= smallest if worst(hwm) and smallest else None
            rep.row("VmHWM", *both(hwm, f_kb), ref, spread(hwm[ref], f_kb), ratios(hwm, ref),
                    "≤ 1.0 × smallest" if i == 0 else "", verdict(ok) if i == 0 else "")
        packaged = self.packaged_memory_row()
        if packaged:
            rep.row(*packaged)
            rep.detail("VmHWM, as packaged: keldrune built as tools/package builds it (the deb "
                       "preset with Debian's compiler and linker flags): the shared C library, "
                       "the C++ runtime linked in.")
        pss = {k: [r["pss_kb"] for r in v if r.get("pss_kb", -1) > 0]
               for k, v in self.mem.items()}
        rep.row("Pss (shared pages split)", *both(pss, f_kb), "timeout",
                spread(pss.get("timeout", []), f_kb), ratios(pss, "timeout"), "report", "")
        rep.detail("Pss: sampled halfway through the watch, while every supervisor of the "
                   "round runs. keldrune is linked statically, so it shares its pages only "
                   "with other keldrune processes of the same file (here the other column's, "
                   "so each holds about half of the binary's); timeout and timelimit share "
                   "libc with every dynamically linked process on the machine. Alone, "
                   "keldrune's Pss is about its Rss; the 'many supervisors' rows show the "
                   "sharing as their number grows.")
        # keldrune with its guard: a run killed outright leaves nothing, but
        # the two together must still hold less than timeout.
        pair = {k: [r["hwm_kb"] + max(r.get("companion_hwm_kb", -1), 0) for r in v
                    if r.get("hwm_kb", -1) > 0]
                for k, v in self.mem.items() if k in (KC, KF)}
        pair_pss = {k: [r["pss_kb"] + max(r.get("companion_pss_kb", -1), 0) for r in v
                        if r.get("pss_kb", -1) > 0]
                    for k, v in self.mem.items() if k in (KC, KF)}
        pair["timeout"], pair_pss["timeout"] = hwm.get("timeout", []), pss.get("timeout", [])
        ok = worst(pair) <= med(pair["timeout"]) if worst(pair) and pair["timeout"] else None
        rep.row("VmHWM, keldrune and its guard", *both(pair, f_kb), "timeout",
                spread(pair["timeout"], f_kb), ratios(pair, "timeout"), "≤ 1.0 × timeout",
                verdict(ok))
        rep.row("Pss, keldrune and its guard", *both(pair_pss, f_kb), "timeout",
                spread(pair_pss["timeout"], f_kb), ratios(pair_pss, "timeout"), "report", "")
        guard_hwm = [r["companion_hwm_kb"] for r in self.mem.get(KC, [])
                     if r.get("companion_hwm_kb", -1) > 0]
        guard_pss = [r["companion_pss_kb"] for r in self.mem.get(KC, [])
                     if r.get("companion_pss_kb", -1) > 0]
        guard_left = sum(r.get("companion_left", 0) for v in self.mem.values() for r in v)
        rep.detail("keldrune and its guard: on the cgroup path keldrune forks a guard, "
                   "which ends the tree should keldrune be killed outright (docs/design.md); "
                   "its VmHWM and Pss (here %s and %s alone) are added to keldrune's. The "
                   "guard is a fork and maps keldrune's own pages: VmHWM counts such a page "
                   "in each process, Pss once, split between them. The walk (uid %d) has no "
                   "guard, so its cells are keldrune's alone. Guards still there 2 s after "
                   "keldrune exited: %d."
                   % (spread(guard_hwm, f_kb), spread(guard_pss, f_kb), NOBODY, guard_left))
        for k, label in ((KC, "keldrune (static, as released)"), ("timeout", "timeout"),
                         ("timelimit", "timelimit")):
            m = self.smaps.get(k)
            if m:
                rep.detail("Rss by mapping at the end of a %d s watch, %s: %s (total %d kB)."
                           % (self.memory_watch, label,
                              ", ".join("%s %d kB" % (n, v) for v, n in m[:6]),
                              sum(v for v, _ in m)))
        self.paths[KC] = path_note(self.mem.get(KC, []))
        self.paths[KF] = path_note(self.mem.get(KF, []))

    def table_cpu(self):
        """CPU while waiting: whole runs, per slice, and outside the slices."""
        rep = self.report
        secs = self.long_watch
        sl = slices_for(secs)
        rep.section("CPU while waiting: supervisor's own user+system time, %d s watch "
                    "(%d slices)" % (secs, sl))
        cpu = {k: [r["cpu_ns"] / 1000 for r in v if r.get("cpu_ns", -1) >= 0]
               for k, v in self.long.items()}
        for ref in [k for k in ("timeout", "timelimit") if cpu.get(k)]:
            first = ref == "timeout"
            ok = worst(cpu) <= med(cpu[ref]) if worst(cpu) else None
            rep.row("CPU, whole %d s run" % secs, *both(cpu, f_us), ref,
                    spread(cpu[ref], f_us), ratios(cpu, ref),
                    "≤ 1.0 × timeout" if first else "", verdict(ok) if first else "")
        if cpu.get("slicer-bare"):
            rep.row("CPU, whole %d s run, a bare sleep loop" % secs, "", "",
                    "bench/slicer bare", spread(cpu["slicer-bare"], f_us), "", "floor", "")
            rep.detail("The bare sleep loop's whole run: what a program costs here that "
                       "only starts (dynamically linked), sleeps the same %d slices and "
                       "exits; no child, no output." % sl)
        short = {k: [r["cpu_ns"] / 1000 for r in v if r.get("cpu_ns", -1) >= 0]
                 for k, v in self.mem.items()}
        ssl = slices_for(self.memory_watch)
        per, fixed = {}, {}
        for k in (KC, KF):
            if cpu.get(k) and short.get(k) and sl > ssl:
                per[k] = (med(cpu[k]) - med(short[k])) / (sl - ssl)
                fixed[k] = med(short[k]) - per[k] * ssl
        cell = lambda d, k: f_us(d[k]) if k in d else "n/a"
        steady = {k: [r["steady_cpu_ns"] / 1e3 / (r["steady_ns"] / (SLICE_MS * 1e6))
                      for r in v if r.get("steady_ns", 0) > 0]
                  for k, v in self.long.items()}
        rep.row("CPU per slice, while waiting", *both(steady, f_us), "timeout, per 959 ms",
                spread(steady.get("timeout", []), f_us), "", "≤ 30 µs",
                verdict(worst(steady) <= 30) if worst(steady) is not None else "n/a")
        for mode, what in (("bare", "a bare 959 ms sleep loop"),
                           ("tty", "the loop + 3 key-test calls"),
                           ("read", "the loop + the read alone")):
            v = steady.get("slicer-" + mode, [])
            if v:
                rep.row("CPU per slice, %s" % what, "", "", "bench/slicer %s" % mode,
                        spread(v, f_us), "", "floor", "")
        rep.row("CPU per slice, by difference", cell(per, KC), cell(per, KF), "", "", "",
                "≤ 30 µs", verdict(max(per.values()) <= 30) if len(per) == 2 else "n/a")
        rep.detail("CPU per slice while waiting: the supervisor's schedstat CPU time sampled "
                   "once a second from 1.5 s into the run to 0.7 s before its end, divided by the "
                   "slices (959 ms) in between; for timeout the same per 959 ms.")
        rep.row("CPU outside the slices", cell(fixed, KC), cell(fixed, KF),
                "timeout, %d s run" % self.memory_watch, spread(short.get("timeout", []), f_us),
                "", "report", "")
        rep.detail("CPU per slice = (median CPU of the %d s watch − median CPU of the %d s "
                   "watch) / %d slices; CPU outside the slices = the %d s watch's CPU − %d × "
                   "that (start, launch, kill, exit)." % (secs, self.memory_watch, sl - ssl,
                                                         self.memory_watch, ssl))

    def table_instructions(self):
        """Instructions per slice, from callgrind."""
        rep = self.report
        if not self.cg:
            return
        a, b = self.cg_seconds
        n = slices_for(b) - slices_for(a)
        ka, t = self.cg.get("ka"), self.cg.get("t")
        la, lb = self.cg.get("la"), self.cg.get("lb")
        rep.row("instructions per slice",
                "%.0f" % ((lb - la) / n) if la and lb else "n/a",
                "", "", "", "", "report", "")
        if ka and t:
            rep.row("instructions, -s%d run" % a, "{:,}".format(ka), "",
                    "timeout %d" % a, "{:,}".format(t), ratio(ka, t), "report", "")
        rep.detail("Instructions: callgrind (--trace-children=no, user space only) of "
                   "keldrune -s%d and -s%d (as root) on a pty, in quick runs too. Per slice "
                   "= the difference between the two runs in the watch loop's "
                   "instructions (WatchChild with its callees, less the tree kill at its "
                   "end) / %d slices: start and kill vary from run to run by more than a "
                   "few slices' cost, the loop does not. valgrind refuses clone3, so under "
                   "it the child is forked and joins its cgroup by itself."
                   % (a, b, n))

    def table_start(self):
        """Start latency, with and without a tmux window, and the cost of joining a cgroup."""
        rep = self.report
        rep.section("start latency: supervisor's execve → child's main()")
        lat = {k: [r["latency_ns"] / 1000 for r in v] for k, v in self.lat.items()}
        ok = worst(lat) <= 1.5 * med(lat["timeout"]) if worst(lat) and lat.get("timeout") else None
        rep.row("start latency", *both(lat, f_us), "timeout", spread(lat.get("timeout", []), f_us),
                ratios(lat, "timeout"), "≤ 1.5 × timeout", verdict(ok))
        wlat = {k: [r["latency_ns"] / 1000 for r in v] for k, v in self.window_lat.items()}
        if wlat:
            plain = "%s / %s" % (spread(lat.get(KC, []), f_us), spread(lat.get(KF, []), f_us))
            rep.row("start latency, child in a tmux window", *both(wlat, f_us),
                    "without a window", plain,
                    "%s / %s" % (ratio(med(wlat.get(KC, [])), med(lat.get(KC, []))),
                                 ratio(med(wlat.get(KF, [])), med(lat.get(KF, [])))),
                    "report", "")
            rep.detail("Start latency in a tmux window: the same start with $TMUX and "
                       "$TMUX_PANE naming a private tmux server of the same user, so keldrune "
                       "opens the child's window (tmux new-window, the helper's handshake) "
                       "before it starts the child; the ratio is over the start without one.")
        own_terminal_rows(rep, self.own_lat, lat)
        if self.cgspawn:
            cols = list(zip(*self.cgspawn))
            mv = [v / 1000 for v in cols[1] if v >= 0]
            cl = [v / 1000 for v in cols[2] if v >= 0]
            rep.row("join a new cgroup (cgspawn)", spread(mv, f_us), "", "clone3 into it",
                    spread(cl, f_us), ratio(med(mv), med(cl)), "report", "")
            rep.detail("Join a new cgroup: bench/cgspawn, after 0.5 s idle, times a forked "
                       "child writing itself to the new group's cgroup.procs (what keldrune's "
                       "child does before exec) against clone3(CLONE_INTO_CGROUP), where the "
                       "child is born in the group.")

    def table_timing(self):
        """How far a watch overshoots its slices, and where the time goes."""
        rep = self.report
        secs = self.long_watch
        sl = slices_for(secs)
        rep.section("timing accuracy: exec → exit of a %d s watch vs %d × %d ms"
                    % (secs, sl, SLICE_MS))
        over = {k: [(r["wall_ns"] / 1e6 - sl * SLICE_MS) / sl for r in self.long.get(k, [])]
                for k in (KC, KF)}
        tover = [(r["wall_ns"] / 1e6 - secs * 1000) for r in self.long.get("timeout", [])]
        ok = worst(over) <= 0.5 if worst(over) is not None else None
        rep.row("overshoot per slice", *both(over, f_ms), "timeout (whole run)",
                spread(tover, f_ms), "", "≤ 0.5 ms median", verdict(ok))
        for k, label in ((KC, "root"), (KF, "uid %d" % NOBODY)):
            p = self.overshoot_parts(self.long.get(k + "-shim", []))
            if p:
                rep.detail("Where a %d s watch's time goes (keldrune as %s, one run of the "
                           "dynamically linked build with the deadline shim): exec → first "
                           "slice %s; per slice: woke %s after its deadline, then %s to the "
                           "next sleep (key test); last wake → exit %s."
                           % (secs, label, f_ms(p["start"]), f_us(p["late"]), f_us(p["gap"]),
                              f_ms(p["end"])))

    def table_esc(self):
        """From Esc typed to the notice."""
        rep = self.report
        rep.section("Esc latency: Esc on the pty 1.2–4.2 s into a run → notice on the pty")
        esc = {k: [(r["t_notice"] - r["t_esc"]) / 1e6 for r in self.esc_runs[k]
                   if "t_notice" in r and "t_esc" in r] for k in (KC, KF)}
        missing = sum(1 for k in (KC, KF) for r in self.esc_runs[k] if "t_notice" not in r)
        allv = esc[KC] + esc[KF]
        rep.row("Esc → notice", *both(esc, f_ms), "", "", "",
                "≤ %d ms (max)" % SLICE_DIVISOR_MS,
                verdict(missing == 0 and bool(allv) and max(allv) <= SLICE_DIVISOR_MS))
        rep.detail("Esc: %d runs per path; cells are median (min–max). One slice is the %d ms "
                   "of the allowance each pass of the watch loop stands for (a %d ms sleep, "
                   "then the key test): an Esc typed just after a key test waits for the next."
                   % (len(self.esc_runs[KC]), SLICE_DIVISOR_MS, SLICE_MS))
        if missing:
            rep.detail("! %d Esc run(s) showed no notice." % missing)

    def table_tree_kill(self):
        """From the end of the allowance to the last process of the tree gone."""
        rep = self.report
        rep.section("tree kill time: end of allowance → last process of the tree gone")
        sizes = self.tree_sizes()
        for size in sizes:
            t = {k: [r["kill_ns"] / 1e6 for r in self.trees.get((k, size), []) if "kill_ns" in r]
                 for k in (KC, KF, "floor")}
            fl = med(t["floor"])
            ok = worst(t) <= 2 * fl if worst(t) and fl else None
            rep.row("%d processes" % size, *both(t, f_ms), "floor", spread(t["floor"], f_ms),
                    ratios(t, "floor"), "≤ 2 × floor", verdict(ok))
            for model, what in (("model", "model: kill-first scan"),
                                ("model-group", "model: group kill, then scan")):
                mo = [r["kill_ns"] / 1e6 for r in self.trees.get((model, size), [])
                      if "kill_ns" in r]
                if mo:
                    rep.row("  %s" % what, "", spread(mo, f_ms), "floor",
                            spread(t["floor"], f_ms), ratio(med(mo), fl), "report", "")
            late = sum(r.get("late_tree", 0) for k in (KC, KF, "floor")
                       for r in self.trees.get((k, size), []))
            if late:
                rep.detail("! %d tree(s) of %d were still being built when the allowance "
                           "ended." % (late, size))
            noend = sum(1 for k in (KC, KF, "floor") for r in self.trees.get((k, size), [])
                        if "kill_ns" not in r)
            if noend:
                rep.detail("! %d run(s) with %d processes: no end of the tree seen within "
                           "5 s of the supervisor's exit (survivors)." % (noend, size))
        wake = [r["wake_ns"] / 1e3 for v in self.trees.values() for r in v if "wake_ns" in r]
        rep.detail("Tree kill: the tree (bench/tree, made by fork alone; a tenth of it in "
                   "sessions of its own via setsid, a tenth double-forked orphans) holds a "
                   "FIFO open for writing; the last process gone is the FIFO's end of file "
                   "as the launcher sees it. The end of the allowance is the absolute "
                   "deadline of the supervisor's last 959 ms clock_nanosleep, recorded by an "
                   "LD_PRELOAD shim (keldrune -s1: one slice). The floor is bench/floorkill: "
                   "the same kind of deadline sleep, then one kill(-pgid, SIGKILL) of a tree "
                   "of the same size in one process group (no setsid nodes). The model of "
                   "a cheaper fallback is bench/scankill run as uid %d: a subreaper that "
                   "reads /proc once per pass and sends SIGKILL through a pidfd to every "
                   "live descendant at once, with no SIGSTOP pass, until a pass finds no "
                   "new one; 'group kill, then scan' first sends one kill(-pgid, SIGKILL) "
                   "to the child's process group (its number pinned by the unreaped child) "
                   "and scans only for what left the group. The kill-time rows (and the "
                   "survivor counts of the trees, from the same runs) use a dynamically "
                   "linked build of the same sources, since the deadline shim needs the "
                   "dynamic loader; the kill code is the same." % NOBODY
                   + (" Waking after the deadline, part of every figure: %s."
                      % spread(wake, f_us) if wake else ""))

    def table_fallback_kill(self):
        """The fallback's kill alone, without the supervisor around it."""
        if not self.fallback:
            return
        rep = self.report
        rep.section("the fallback's kill in one process: kill → last process of the tree gone")
        for n, total, floor, _, inside in self.fallback:
            rep.row("%d processes" % n, "", "%s (%s in TreeKill)" % (f_ms(total), f_ms(inside)),
                    "floor", f_ms(floor), ratio(total, floor), "report", "")
        rep.detail("The fallback's kill in one process: bench/tree_kill_fallback, as root "
                   "with the fallback forced, prepares the tree as the supervisor does, builds "
                   "a tree of that size (eight children a node, a tenth in sessions of their "
                   "own, a tenth double-forked orphans) and calls TreeKill; the time runs "
                   "until the last process has closed its end of a pipe, and 'in TreeKill' is "
                   "the call alone. The floor is one kill(-pgid, SIGKILL) of a tree of the "
                   "same size in one process group. Medians of the runs.")

    def table_survivors(self):
        """Processes left after the supervisor exited."""
        rep = self.report
        sizes = self.tree_sizes()
        rep.section("survivors: processes alive 300 ms after the supervisor exited")
        for size in sizes:
            sv = {k: [r.get("survivors", -1) for r in self.trees.get((k, size), [])]
                  for k in (KC, KF, "timeout")}
            allk = sv[KC] + sv[KF]
            show = lambda v: " ".join(map(str, v)) if v else "n/a"
            rep.row("tree of %d" % size, show(sv[KC]), show(sv[KF]), "timeout",
                    show(sv["timeout"]), "", "keldrune 0",
                    verdict(bool(allk) and all(v == 0 for v in allk)))
        for i, (label, _) in enumerate(self.SHELLS):
            cells = {}
            for k in (KC, KF, "timeout"):
                r = self.shell_runs[(i, k)]
                c = str(r.get("survivors", "?"))
                if r.get("limited"):
                    c += " (hung)"
                elif r.get("exit") not in (0, 124):
                    c += " (exit %s)" % r.get("exit", r.get("signal"))
                cells[k] = c
            ks = [self.shell_runs[(i, k)].get("survivors", -1) for k in (KC, KF)]
            rep.row(label, cells[KC], cells[KF], "timeout", cells["timeout"], "",
                    "keldrune 0", verdict(all(v == 0 for v in ks)))
        rep.detail("Survivors: live processes whose command line holds the run's token "
                   "(the tree's own argv; a unique `sleep 61.NNN` in the shell children), "
                   "counted after the supervisor exited and then killed by pid. Shell "
                   "children run under keldrune \"\" -s1 -a\"/c ...\" and timeout 1 sh -c "
                   "...; (hung): the supervisor had not exited 4 s later and the bench "
                   "ended it.")

    def table_many(self):
        """Many supervisors at once: the sums, and how they grow."""
        rep = self.report
        counts = sorted({n for (_, n) in self.many_runs})
        rep.section("many supervisors at once (%d s watch each, stdout to /dev/null)"
                    % self.long_watch)
        per = {}
        for n in counts:
            sums = {}
            for k in ("kcg", "timeout"):
                runs = ok_runs(self.many_runs[(k, n)])
                sums[k] = {
                    "cpu": sum(r["cpu_ns"] for r in runs) / 1e6,
                    "rss": sum(max(r.get("rss_kb", 0), 0) for r in runs),
                    "hwm": sum(max(r.get("hwm_kb", 0), 0) for r in runs),
                    "pss": sum(max(r.get("pss_kb", 0), 0) for r in runs),
                    "n": len(runs),
                    "sv": sum(max(r.get("survivors", 0), 0) for r in runs)}
                per[(k, n)] = {m: sums[k][m] / max(sums[k]["n"], 1)
                               for m in ("cpu", "rss", "hwm", "pss")}
            kk, tt = sums["kcg"], sums["timeout"]
            note = "" if kk["n"] == n and kk["sv"] == 0 else \
                " (%d ran, %d survivors)" % (kk["n"], kk["sv"])
            rep.row("%d at once: CPU sum%s" % (n, note), "%.1f ms" % kk["cpu"], "",
                    "timeout", "%.1f ms" % tt["cpu"], ratio(kk["cpu"], tt["cpu"]), "report", "")
            rep.row("%d at once: VmRSS / VmHWM sum" % n,
                    "%.1f / %.1f MB" % (kk["rss"] / 1024, kk["hwm"] / 1024), "", "timeout",
                    "%.1f / %.1f MB" % (tt["rss"] / 1024, tt["hwm"] / 1024),
                    ratio(kk["hwm"], tt["hwm"]), "report", "")
            rep.row("%d at once: Pss sum" % n, "%.1f MB" % (kk["pss"] / 1024), "", "timeout",
                    "%.1f MB" % (tt["pss"] / 1024), ratio(kk["pss"], tt["pss"]), "report", "")
        if len(counts) > 1:
            lo, hi = counts[0], counts[-1]
            g = {m: per[("kcg", hi)][m] / per[("kcg", lo)][m] if per[("kcg", lo)][m] else 0
                 for m in ("cpu", "hwm", "pss")}
            rep.row("per supervisor, %d vs %d" % (hi, lo),
                    "CPU %.2f×, HWM %.2f×, Pss %.2f×" % (g["cpu"], g["hwm"], g["pss"]), "",
                    "", "", "", "≤ linear", verdict(max(g.values()) <= 1.25))
            rep.detail("Many supervisors: keldrune as root; the same number of `timeout` runs "
                       "alongside; memory sampled once a second; 'per supervisor' compares "
                       "each sum divided by the count (≤ 1.25× counts as linear).")

    def tree_sizes(self):
        return sorted({s for (_, s) in self.trees})

    def overshoot_parts(self, runs):
        """Start, per-slice lateness and key-test gap, and end of a shimmed run."""
        for r in runs:
            sl = slice_sleeps(r)
            if len(sl) < 2 or "t_exit" not in r:
                continue
            late = [(x[2] - x[1]) / 1e3 for x in sl]
            gap = [(b[0] - a[2]) / 1e3 for a, b in zip(sl, sl[1:])]
            return {"n": len(sl), "start": (sl[0][0] - r["t_exec"]) / 1e6,
                    "late": statistics.mean(late), "gap": statistics.mean(gap),
                    "end": (r["t_exit"] - sl[-1][2]) / 1e6}
        return None


def _window_end(self):
    """The end of a 2 s watch whose child has a tmux window, which keldrune
    closes by its identity once the tree is ended (tmux kill-window, waited
    for), beside the same watch without a window: last wake → exit, from the
    deadline shim's record of the dynamically linked build."""
    self.window_ends = {}
    if shutil.which("tmux") is None:
        return
    reps = 2 if self.quick else 5
    self.say("end of a run in a tmux window: %d rounds" % reps)
    plain_env = dict(os.environ, KELDRUNE_WINDOW="0")
    for k, sup in (("kcg", self.kcg_dyn), ("kfb", self.kfb_dyn)):
        server = TmuxServer(self.s.top, sup.user)
        try:
            if server.env is None:
                continue
            for _ in range(reps):
                for where, env in (("window", server.env), ("plain", plain_env)):
                    path = self.s.deadline_file()
                    token = self.s.sleep_token()
                    opts = ["--pty", "--tick-ms", "100", "--token", token,
                            "--preload", self.s.shim, "--deadline-file", path]
                    r = launch(self.s, opts + sup.options(),
                               sup.command(2, "sleep", [token]), 12, env=env)
                    os.unlink(path)
                    p = self.overshoot_parts(ok_runs([r]))
                    if p:
                        self.window_ends.setdefault((k, where), []).append(p["end"])
        finally:
            server.close()


def _window_end_rows(self):
    ends = getattr(self, "window_ends", None)
    if not ends:
        return
    rep = self.report
    kc, kf = "kcg", "kfb"
    rep.section("end of a run whose child has a tmux window: last wake → exit")
    cell = lambda where: "%s / %s" % (spread(ends.get((kc, where), []), f_ms),
                                      spread(ends.get((kf, where), []), f_ms))
    rep.row("last wake → exit, in a tmux window",
            spread(ends.get((kc, "window"), []), f_ms),
            spread(ends.get((kf, "window"), []), f_ms), "without a window",
            cell("plain"),
            "%s / %s" % (ratio(med(ends.get((kc, "window"), [])),
                               med(ends.get((kc, "plain"), []))),
                         ratio(med(ends.get((kf, "window"), [])),
                               med(ends.get((kf, "plain"), [])))),
            "report", "")
    rep.detail("End in a tmux window: a 2 s watch of sleep with the deadline shim, the "
               "child in a window of a private tmux server of the same user; after the "
               "tree's kill keldrune runs tmux kill-window on the window's id and waits "
               "for it. The same watch with KELDRUNE_WINDOW=0 beside it.")


Bench.window_end = _window_end
Bench.window_end_rows = _window_end_rows


# ---- the end of the tree with a grace, and a fork storm ----------------------
#
# Self-contained: measured after the tree kill, with KELDRUNE_GRACE set in
# each run's environment, and printed as sections of their own at the end of
# the table.

END_GRACE_S = 1        # the grace of the tree-end runs
STORM_CAP = 2000       # the storm's process cap (RLIMIT_NPROC of its user)
STORM_SECONDS = 4      # the allowance over a storm
STORM_GRACE_S = 2      # the grace over a storm: the default
STORM_UIDS = {"kcg": 43290, "kfb": 43291}  # users nothing else on the machine has


def _run_env(grace_s):
    return dict(os.environ, KELDRUNE_GRACE=str(grace_s), KELDRUNE_WINDOW="0")


def grace_end_run(b, key, size, term):
    """One end of a bench/tree of SIZE whose processes die at SIGTERM
    (term "dies") or ignore it ("ignores"): the end of the allowance → the
    last process gone, from the deadline shim and the tree's FIFO."""
    s = b.s
    token = "tok" + s.unique()
    fifo = s.fifo()
    deadlines = s.deadline_file()
    opts = ["--pty", "--fifo", fifo, "--token", token, "--tick-ms", "200",
            "--preload", s.shim, "--deadline-file", deadlines]
    ignore = ["ignore-term"] if term == "ignores" else []
    if key == "floor":
        cmd = [s.floorkill, "-term", str(END_GRACE_S * 1000), str(SLICE_MS), s.tree,
               str(size), fifo, "group", token] + ignore
    else:
        sup = b.kcg_dyn if key == "kcg" else b.kfb_dyn
        opts += sup.options()
        cmd = sup.command(1, s.tree, [str(size), fifo, "mixed", token] + ignore)
    r = launch(s, opts, cmd, 20, env=_run_env(END_GRACE_S))
    for path in (fifo, deadlines):
        os.unlink(path)
    # The allowance is the first slice: the wait for the rest of the grace
    # may be as long as a slice, and is not one.
    slices = slice_sleeps(r)
    if slices and "t_eof" in r:
        r["end_ns"] = r["t_eof"] - slices[0][1]
    return r


def grace_end(b):
    sizes = [100] if b.quick else [100, 1000]
    reps = 1 if b.quick else 3
    b.say("tree end with a grace of %d s: sizes %s, %d rounds" % (END_GRACE_S, sizes, reps))
    b.grace_ends = {}
    for size in sizes:
        for _ in range(reps):
            for term in ("dies", "ignores"):
                for key in ("kcg", "kfb", "floor"):
                    b.grace_ends.setdefault((key, size, term), []).append(
                        grace_end_run(b, key, size, term))


def grace_end_rows(b):
    rep = b.report
    rep.section("tree end with a grace (KELDRUNE_GRACE=%d): end of allowance → last "
                "process of the tree gone" % END_GRACE_S)
    sizes = sorted({size for (_, size, _) in b.grace_ends})
    survivors = []
    for size in sizes:
        for term, what in (("dies", "die at SIGTERM"), ("ignores", "ignore SIGTERM")):
            t = {k: [r["end_ns"] / 1e6 for r in b.grace_ends.get((k, size, term), [])
                     if "end_ns" in r] for k in ("kcg", "kfb", "floor")}
            fl = med(t["floor"])
            rat = "%s / %s" % (ratio(med(t["kcg"]), fl), ratio(med(t["kfb"]), fl))
            rep.row("%d processes that %s" % (size, what), spread(t["kcg"], f_ms),
                    spread(t["kfb"], f_ms), "floor", spread(t["floor"], f_ms), rat,
                    "report", "")
            survivors += [r.get("survivors", -1) for k in ("kcg", "kfb")
                          for r in b.grace_ends.get((k, size, term), [])]
    rep.detail("Tree end with a grace: bench/tree (as in the tree-kill rows; with "
               "ignore-term every process ignores SIGTERM) under keldrune -s1 with "
               "KELDRUNE_GRACE=%d, dynamically linked with the deadline shim; the end of "
               "the allowance is the deadline of its one 959 ms slice, the end of the tree "
               "the FIFO's end of file. The floor is bench/floorkill -term %d: after the "
               "same kind of sleep, kill(-pgid, SIGTERM) to a tree of the same size in one "
               "process group, then kill(-pgid, SIGKILL) if the tree's root has not ended "
               "%d ms later. Survivors 300 ms after keldrune exited: %s."
               % (END_GRACE_S, END_GRACE_S * 1000, END_GRACE_S * 1000,
                  "all 0" if survivors and all(v == 0 for v in survivors)
                  else " ".join(map(str, survivors)) or "n/a"))


def _live_processes_of(uid):
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                text = f.read()
        except OSError:
            continue
        state = uid_line = ""
        for line in text.splitlines():
            if line.startswith("State:"):
                state = line
            elif line.startswith("Uid:"):
                uid_line = line
        if uid_line.split()[1:2] == [str(uid)] and "Z" not in state:
            count += 1
    return count


def _kill_user(uid):
    """Kills every process of UID, as that user: kill(-1) reaches them all."""
    for _ in range(30):
        if _live_processes_of(uid) == 0:
            return
        pid = os.fork()
        if pid == 0:
            try:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
                os.kill(-1, 9)
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
        time.sleep(0.1)


def storm_run(b, key, term, grace_s=STORM_GRACE_S, cpus=None):
    """keldrune over bench's copy of the tests' storm: every process forks as
    fast as it can under a cap of STORM_CAP processes of its own user."""
    s = b.s
    uid = STORM_UIDS[key]
    _kill_user(uid)
    storm = os.path.join(s.bin, "storm")
    opts = ["--cg-check", "--tick-ms", "100"] + (["--user", str(uid)] if key == "kfb" else [])
    args = "%d %d 60%s" % (uid, STORM_CAP, " ignore-term" if term == "ignores" else "")
    cmd = [s.keldrune, storm, "-s%d" % STORM_SECONDS, "-a" + args]
    r = launch(s, opts, cmd, STORM_SECONDS + grace_s + 30, env=_run_env(grace_s), cpus=cpus)
    r["left"] = _live_processes_of(uid)
    _kill_user(uid)
    if "error" not in r and r.get("t_exit", -1) > 0:
        due = STORM_SECONDS + (grace_s if term == "ignores" else 0)
        r["over_ms"] = r["wall_ns"] / 1e6 - due * 1000
    return r


def storm(b):
    reps = 1 if b.quick else 3
    b.say("fork storm: cap %d, %d s allowance, %d rounds" % (STORM_CAP, STORM_SECONDS, reps))
    shutil.copy(os.path.join(b.s.build, "storm"), os.path.join(b.s.bin, "storm"))
    os.chmod(os.path.join(b.s.bin, "storm"), 0o755)
    b.storms = {}
    b.storm_floor = []
    for _ in range(reps):
        for term in ("dies", "ignores"):
            for key in ("kcg", "kfb"):
                if key == "kcg" and term == "ignores":
                    # A bare sleep loop of as many slices beside it, started a
                    # second in: what the scheduler gives any sleeper then.
                    def floor():
                        time.sleep(1)
                        return launch(b.s, [], [b.s.slicer, str(slices_for(STORM_SECONDS)),
                                                "bare"], STORM_SECONDS + 20)
                    r, f = run_parallel([lambda: storm_run(b, key, term), floor])
                    if "error" not in f and f.get("wall_ns"):
                        b.storm_floor.append(f["wall_ns"] / 1e6
                                             - slices_for(STORM_SECONDS) * SLICE_MS)
                else:
                    r = storm_run(b, key, term)
                b.storms.setdefault((key, term), []).append(r)


def storm_rows(b):
    rep = b.report
    rep.section("fork storm: a tree that forks as fast as it can, cap %d processes, "
                "%d s allowance" % (STORM_CAP, STORM_SECONDS))
    for term, what, due in (("dies", "dies at SIGTERM: exit − allowance", "≤ 1 s"),
                            ("ignores", "ignores SIGTERM: exit − (allowance + grace)",
                             "≤ 1 s")):
        o = {k: [r["over_ms"] for r in b.storms.get((k, term), []) if "over_ms" in r]
             for k in ("kcg", "kfb")}
        ok = max(o["kcg"]) <= 1000 if o["kcg"] else None
        rep.row("storm %s" % what, spread(o["kcg"], f_ms), spread(o["kfb"], f_ms),
                "", "", "", due + " (root)", verdict(ok))
    if b.storm_floor:
        rep.row("  a bare sleep loop beside the storm: late by", spread(b.storm_floor, f_ms),
                "", "", "", "", "floor", "")
    left = [r.get("left", -1) for v in b.storms.values() for r in v]
    paths = {k: path_note([r for t in ("dies", "ignores") for r in b.storms.get((k, t), [])])
             for k in ("kcg", "kfb")}
    rep.detail("Fork storm: the tests' storm (tests/helpers/storm.cc) as a user of its own "
               "with RLIMIT_NPROC %d, every process in a session of its own, half of them "
               "orphaned at each fork; keldrune -s%d (4 slices), KELDRUNE_GRACE=%d; as root "
               "(%s path) and as the storm's user (%s path). The overrun is the "
               "supervisor's exec → exit less the allowance (and the grace, for a storm "
               "that ignores SIGTERM, which forks on through it). The bare sleep loop "
               "(bench/slicer, %d slices) runs beside the root runs, started a second in. "
               "Storm processes alive after keldrune exited: %s."
               % (STORM_CAP, STORM_SECONDS, STORM_GRACE_S, paths["kcg"], paths["kfb"],
                  slices_for(STORM_SECONDS),
                  "none" if left and all(v == 0 for v in left) else " ".join(map(str, left))))


# ---- the kill after a grace against the kill without one ---------------------
#
# The storm that ignores SIGTERM, pinned to two processors: the kill at the
# grace's end should take no longer than the kill at once, whatever the ask
# before the grace did to the tree.

GRACE_KILL_CASES = (  # (key, grace in seconds, what the row says)
    ("after", STORM_GRACE_S, "killed after a grace of %d s: exit − (allowance + grace)"
     % STORM_GRACE_S),
    ("at once", 0, "killed at once, KELDRUNE_GRACE=0: exit − allowance"),
)


def grace_kill(b):
    reps = 1 if b.quick else 3
    b.say("the kill after a grace and at once, two processors: storm cap %d, %d s allowance, "
          "%d rounds" % (STORM_CAP, STORM_SECONDS, reps))
    b.grace_kills = {}
    for _ in range(reps):
        for case, grace_s, _ in GRACE_KILL_CASES:
            for key in ("kcg", "kfb"):
                r = storm_run(b, key, "ignores", grace_s=grace_s, cpus=two_cpus())
                b.grace_kills.setdefault((key, case), []).append(r)


def grace_kill_rows(b):
    rep = b.report
    rep.section("the kill after a grace against the kill at once, on two processors: a storm "
                "that ignores SIGTERM, cap %d, %d s allowance" % (STORM_CAP, STORM_SECONDS))
    for case, _, what in GRACE_KILL_CASES:
        o = {k: [r["over_ms"] for r in b.grace_kills.get((k, case), []) if "over_ms" in r]
             for k in ("kcg", "kfb")}
        rep.row("storm %s" % what, spread(o["kcg"], f_ms), spread(o["kfb"], f_ms),
                "", "", "", "after ≤ at once", "")
    left = [r.get("left", -1) for v in b.grace_kills.values() for r in v]
    paths = {k: path_note([r for c in GRACE_KILL_CASES for r in b.grace_kills.get((k, c[0]), [])])
             for k in ("kcg", "kfb")}
    rep.detail("Kill after a grace: the tests' storm (tests/helpers/storm.cc) with 'ignore-term', "
               "as in the storm rows, keldrune -s%d, launcher and all pinned to processors %s, "
               "with KELDRUNE_GRACE=%d and with 0; as root (%s path) and as the storm's user "
               "(%s path). The ask before the grace and the grace itself should leave the kill "
               "no slower than the kill at once. Storm processes alive after keldrune exited: %s."
               % (STORM_SECONDS, ",".join(map(str, sorted(two_cpus()))), STORM_GRACE_S,
                  paths["kcg"], paths["kfb"],
                  "none" if left and all(v == 0 for v in left) else " ".join(map(str, left))))


# ---- the storm that keeps its cap full, on two processors --------------------
#
# The trees an ordinary user's run was seen to overrun its deadline with:
# every process in a session of its own, none ending of its own accord, all
# at the cap forking in vain and ignoring SIGTERM ("stay"); and one that waits
# quietly and storms from its SIGTERM handler ("on-term"). Pinned to two
# processors, as on the machine the deadline was missed on.

HELD_SECONDS = 6        # the allowance: 6 slices
HELD_LIFE_S = 90        # every storm process ends by itself this long after the first
HELD_UIDS = {"kcg": 43292, "kfb": 43293}  # users nothing else on the machine has
HELD_CASES = (  # (key, storm words, grace in seconds, what the row says)
    ("stay0", "ignore-term stay", 0, "never ends, ignores SIGTERM, no grace: exit − allowance"),
    ("stay2", "ignore-term stay", 2, "the same, grace 2 s: exit − (allowance + grace)"),
    ("onterm2", "on-term stay", 2, "storms from its SIGTERM handler, grace 2 s: exit − "
                                   "(allowance + grace)"),
)


def two_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    return set(cpus[:2])


def held_storm_run(b, key, words, grace_s):
    s = b.s
    uid = HELD_UIDS[key]
    _kill_user(uid)
    opts = ["--cg-check", "--tick-ms", "100"] + (["--user", str(uid)] if key == "kfb" else [])
    cmd = [s.keldrune, os.path.join(s.bin, "storm"), "-s%d" % HELD_SECONDS,
           "-a%d %d %d %s" % (uid, STORM_CAP, HELD_LIFE_S, words)]
    r = launch(s, opts, cmd, HELD_SECONDS + grace_s + HELD_LIFE_S + 10,
               env=_run_env(grace_s), cpus=two_cpus())
    r["left"] = _live_processes_of(uid)
    _kill_user(uid)
    if "error" not in r and r.get("t_exit", -1) > 0:
        r["over_ms"] = r["wall_ns"] / 1e6 - (HELD_SECONDS + grace_s) * 1000
    return r


def held_storm(b):
    reps = 1 if b.quick else 3
    b.say("fork storm that keeps its cap full, two processors: cap %d, %d s allowance, "
          "%d rounds (up to %d s a run)" % (STORM_CAP, HELD_SECONDS, reps, HELD_LIFE_S))
    b.held = {}
    b.held_floor = []
    for _ in range(reps):
        for case, words, grace_s, _ in HELD_CASES:
            for key in ("kcg", "kfb"):
                if key == "kfb" and case == "stay0":
                    # A bare sleep loop of as many slices beside it, at the
                    # ordinary priority, started with it: what any watch
                    # without a priority of its own gets from the scheduler.
                    def floor():
                        return launch(b.s, [], [b.s.slicer, str(slices_for(HELD_SECONDS)),
                                                "bare"], HELD_SECONDS + 60, cpus=two_cpus())
                    r, f = run_parallel([lambda: held_storm_run(b, key, words, grace_s), floor])
                    if "error" not in f and f.get("wall_ns"):
                        b.held_floor.append(f["wall_ns"] / 1e6
                                            - slices_for(HELD_SECONDS) * SLICE_MS)
                else:
                    r = held_storm_run(b, key, words, grace_s)
                b.held.setdefault((key, case), []).append(r)


def held_storm_rows(b):
    rep = b.report
    rep.section("fork storm that keeps its cap full, on two processors: cap %d processes, "
                "%d s allowance" % (STORM_CAP, HELD_SECONDS))
    for case, _, _, what in HELD_CASES:
        o = {k: [r["over_ms"] for r in b.held.get((k, case), []) if "over_ms" in r]
             for k in ("kcg", "kfb")}
        ok = max(o["kfb"]) <= 1000 if o["kfb"] else None
        rep.row("storm %s" % what, spread(o["kcg"], f_ms), spread(o["kfb"], f_ms),
                "", "", "", "≤ 1 s (uid %d)" % HELD_UIDS["kfb"], verdict(ok))
    if b.held_floor:
        rep.row("  a bare sleep loop beside the storm, ordinary priority: late by", "",
                spread(b.held_floor, f_ms), "", "", "", "floor", "")
    left = [r.get("left", -1) for v in b.held.values() for r in v]
    paths = {k: path_note([r for c in HELD_CASES for r in b.held.get((k, c[0]), [])])
             for k in ("kcg", "kfb")}
    rep.detail("Storm that keeps its cap full: the tests' storm (tests/helpers/storm.cc) with "
               "'stay' (no process ends before %d s, so the cap of %d stays full of processes "
               "forking in vain, each in a session of its own) and 'ignore-term', or "
               "'on-term' (it storms from its SIGTERM handler); keldrune -s%d, launcher and "
               "all pinned to processors %s; as root (%s path) and as the storm's user "
               "(%s path). The overrun is exec → exit less the allowance and the grace; a "
               "storm that outlives the kill ends by itself, so no figure exceeds about %d "
               "s. The bare sleep loop (bench/slicer, %d slices, root at the ordinary "
               "priority, started with keldrune) runs beside the walk's runs without a grace. "
               "Storm processes alive after keldrune exited: %s."
               % (HELD_LIFE_S, STORM_CAP, HELD_SECONDS,
                  ",".join(map(str, sorted(two_cpus()))), paths["kcg"], paths["kfb"],
                  HELD_LIFE_S, slices_for(HELD_SECONDS),
                  "none" if left and all(v == 0 for v in left) else " ".join(map(str, left))))


# ---- keldrune killed outright at random points of a run -----------------------
#
# A job runner that gives up, or the OOM killer, kills keldrune outright at any
# moment: on the cgroup path its guard must end the tree all the same and leave
# no cgroup, frozen or not. The tree is the storm that keeps its cap full and
# ignores SIGTERM, on two processors; the walk, which nothing can hold once
# keldrune is gone, is measured beside it for what the README says of it.

KILLED_SECONDS = 3       # the allowance: 3 slices
KILLED_GRACE_S = 1
KILLED_LIFE_S = 60       # every storm process ends by itself this long after
KILLED_UIDS = {"kcg": 43294, "kfb": 43295}  # users nothing else on the machine has


def _own_cgroup_dir():
    """This process's own cgroup v2 directory, where keldrune makes its
    group; None where there is none."""
    mount = own = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            fields = left.split()
            if right.startswith("cgroup2 ") and fields[3] == "/":
                mount = fields[4]
                break
    with open("/proc/self/cgroup") as f:
        for line in f:
            if line.startswith("0::"):
                own = line[3:].strip()
    if mount is None or own is None:
        return None
    return mount + ("" if own == "/" else own)


def _end_group(group):
    """Ends what a run left in its group, so that the next run starts clean."""
    for name, value in (("cgroup.kill", "1"), ("cgroup.freeze", "0")):
        try:
            with open(os.path.join(group, name), "w") as f:
                f.write(value)
        except OSError:
            pass
    for top, _, _ in sorted(os.walk(group), key=lambda w: -len(w[0])):
        for _ in range(100):
            try:
                os.rmdir(top)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.02)


def killed_run(b, key, at_s):
    """keldrune over the storm, SIGKILLed `at_s` after its start, unless it
    has ended by then; then what is left of the tree and its group."""
    uid = KILLED_UIDS[key]
    _kill_user(uid)
    cpus = two_cpus()

    def start():
        os.sched_setaffinity(0, cpus)
        if key == "kfb":
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
    proc = subprocess.Popen(
        [b.s.keldrune, os.path.join(b.s.bin, "storm"), "-s%d" % KILLED_SECONDS,
         "-a%d %d %d ignore-term stay" % (uid, STORM_CAP, KILLED_LIFE_S)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=_run_env(KILLED_GRACE_S), start_new_session=True, preexec_fn=start)
    started = time.monotonic()
    own = _own_cgroup_dir()
    group = os.path.join(own, "keldrune.%d" % proc.pid) if own else None
    time.sleep(max(0.0, started + at_s - time.monotonic()))
    landed = proc.poll() is None
    if landed:
        os.kill(proc.pid, signal.SIGKILL)
    killed = time.monotonic()
    proc.wait()
    # The guard has 30 s to end the tree; the walk, which has none, a few,
    # for its tree outlives keldrune.
    bound = killed + (30 if key == "kcg" else 3)
    tree_end = None
    while time.monotonic() < bound:
        if _live_processes_of(uid) == 0:
            tree_end = time.monotonic()
            break
        time.sleep(0.02)
    while group and os.path.isdir(group) and time.monotonic() < bound:
        time.sleep(0.02)
    r = {"at_ms": at_s * 1000, "landed": landed, "left": _live_processes_of(uid),
         "group_left": bool(group and os.path.isdir(group))}
    if r["group_left"]:
        try:
            with open(os.path.join(group, "cgroup.events")) as f:
                r["frozen"] = "frozen 1" in f.read()
        except OSError:
            pass
        _end_group(group)
    if tree_end is not None:
        r["tree_end_ms"] = (tree_end - killed) * 1000
    _kill_user(uid)
    return r


def killed_outright(b):
    reps = 6 if b.quick else 20
    span = KILLED_SECONDS + KILLED_GRACE_S + 0.5
    b.say("keldrune killed outright at random points: %d runs each, cap %d, two "
          "processors" % (reps, STORM_CAP))
    b.killed = {k: [killed_run(b, k, random.uniform(0, span)) for _ in range(reps)]
                for k in ("kcg", "kfb")}


def killed_outright_rows(b):
    rep = b.report
    rep.section("keldrune killed outright (SIGKILL) at a random point of a run: a storm "
                "that ignores SIGTERM, cap %d, on two processors" % STORM_CAP)
    runs = b.killed

    def count(k, what):
        v = runs.get(k, [])
        return "%d of %d" % (sum(1 for r in v if what(r)), len(v)) if v else "n/a"
    kc = runs.get("kcg", [])
    rep.row("runs that left a process of the tree", count("kcg", lambda r: r["left"] > 0),
            count("kfb", lambda r: r["left"] > 0), "", "", "", "0 (root)",
            verdict(all(r["left"] == 0 for r in kc) if kc else None))
    rep.row("runs that left a cgroup, frozen or not",
            count("kcg", lambda r: r["group_left"]), count("kfb", lambda r: r["group_left"]),
            "", "", "", "0 (root)",
            verdict(not any(r["group_left"] for r in kc) if kc else None))
    ends = {k: [r["tree_end_ms"] for r in v if r["landed"] and "tree_end_ms" in r]
            for k, v in runs.items()}
    rep.row("  the tree's end after the SIGKILL", spread(ends.get("kcg", []), f_ms),
            spread(ends.get("kfb", []), f_ms), "", "", "", "report", "")
    landed = {k: sum(1 for r in v if r["landed"]) for k, v in runs.items()}
    frozen = sum(1 for v in runs.values() for r in v if r.get("frozen"))
    rep.detail("Killed outright: keldrune (-s%d, KELDRUNE_GRACE=%d) over the tests' storm "
               "with 'ignore-term stay' (cap %d, none of it ending before %d s), all pinned "
               "to processors %s, killed with SIGKILL at a uniformly random moment of the "
               "first %.1f s, as root (the cgroup path, with its guard) and as the storm's "
               "user (the walk, which has no guard). The kill landed before keldrune's own "
               "end in %d and %d runs; the others ended first. A run left a process when "
               "one of the storm's user still lived 30 s after the kill (3 s for the walk), and a cgroup when "
               "keldrune.<pid> was still there then (frozen: %d); the bench ends both "
               "before the next run. The tree's end is the kill → the last storm process "
               "gone, for the runs the kill landed in."
               % (KILLED_SECONDS, KILLED_GRACE_S, STORM_CAP, KILLED_LIFE_S,
                  ",".join(map(str, sorted(two_cpus()))), KILLED_SECONDS + KILLED_GRACE_S + 0.5,
                  landed.get("kcg", 0), landed.get("kfb", 0), frozen))


def machine_note(out, args):
    with open("/proc/loadavg") as f:
        load = f.read().split()
    out.write("keldrune benchmark%s — %s\n" % (" (--quick)" if args.quick else "",
                                               time.strftime("%Y-%m-%d %H:%M:%S")))
    out.write("machine: load %s %s %s (1/5/15 min) at start, nproc %d, kernel %s\n"
              % (load[0], load[1], load[2], os.cpu_count() or 0, os.uname().release))
    if args.describe:
        out.write(args.describe + "\n")


def preflight(setup, binary):
    """keldrune must print its banner, wait, exit 0 and leave nothing behind."""
    token = setup.sleep_token()
    start = time.monotonic()
    proc = subprocess.run([binary, "sleep", "-s2", "-a" + token],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=15, start_new_session=True)
    took = time.monotonic() - start
    time.sleep(0.3)
    left = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if token.encode() in f.read():
                        left.append(int(entry))
            except OSError:
                pass
    for pid in left:  # ours: they carry the token
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    problems = []
    if b"Beginning run of" not in proc.stdout:
        problems.append("no banner")
    if proc.returncode != 0:
        problems.append("exit status %d" % proc.returncode)
    if not 1.5 < took < 4:
        problems.append("took %.2f s" % took)
    if left:
        problems.append("%d process(es) left behind" % len(left))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--keldrune", required=True)
    parser.add_argument("--keldrune-dynamic", required=True,
                        help="keldrune of the same sources, dynamically linked, for the "
                        "runs that preload the deadline shim")
    parser.add_argument("--keldrune-packaged",
                        help="keldrune as the Debian package builds it, for its memory row")
    parser.add_argument("--describe", default="")
    parser.add_argument("--force", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: must run as root (the fallback path runs as uid %d)" % NOBODY)
    random.seed()
    # The rows before the grace's own measure the kill, as keldrune makes it
    # at once with KELDRUNE_GRACE=0; the grace's rows set it themselves.
    os.environ["KELDRUNE_GRACE"] = "0"
    # Every run is on a pty: without this, keldrune would give the child a
    # terminal of its own wherever the benchmark runs (the desktop, tmux).
    os.environ["KELDRUNE_WINDOW"] = "0"
    out = sys.stdout
    machine_note(out, args)
    out.flush()
    setup = Setup(args)
    try:
        for label, binary in (("", setup.keldrune), (" (dynamic)", setup.keldrune_dynamic),
                              (" (packaged)", setup.keldrune_packaged)):
            if not binary:
                continue
            problems = preflight(setup, binary)
            if problems:
                sys.stderr.write("bench: keldrune%s sleep -s2 failed its check: %s\n"
                                 % (label, ", ".join(problems)))
                if not args.force:
                    sys.exit(1)
        b = Bench(setup, args)
        started = time.monotonic()
        b.memory()
        b.start_latency()
        b.window_end()
        b.long_watches()
        pool = b.callgrind()
        b.esc()
        b.shells()
        b.cg = None
        if pool:
            res = b.cg_future.result()
            pool.shutdown()
            b.cg = {"ka": res[0].get("instructions"), "kb": res[1].get("instructions"),
                    "la": res[0].get("loop_instructions"),
                    "lb": res[1].get("loop_instructions"), "t": res[2].get("instructions")}
        b.tree_kill()
        b.fallback_kill()
        grace_end(b)
        storm(b)
        held_storm(b)
        grace_kill(b)
        killed_outright(b)
        booted.measure(b)
        b.many()
        b.build_table()
        b.window_end_rows()
        grace_end_rows(b)
        storm_rows(b)
        held_storm_rows(b)
        grace_kill_rows(b)
        killed_outright_rows(b)
        booted.rows(b, med, spread, ratio, f_us, f_kb, f_ms, path_note)
        with open("/proc/loadavg") as f:
            end_load = " ".join(f.read().split()[:3])
        out.write("measured in %.0f s; load at the end %s\n\n" %
                  (time.monotonic() - started, end_load))
        general = [
            "keldrune is the release build, linked statically, except where a note says "
            "otherwise (the runs with the deadline shim).",
            "Paths: keldrune as root took the %s path, as uid %d the %s path (whether a "
            "keldrune.<pid> cgroup appeared while it ran)."
            % (b.paths.get("kcg"), NOBODY, b.paths.get("kfb")),
            "Cells are median (min–max) over the runs. A ratio cell 'a / b' holds keldrune "
            "root's median over the reference's, then keldrune uid %d's. Every supervisor "
            "has a pseudo-terminal as its controlling terminal and is started by "
            "build/bench/launch; 'met'/'MISSED' only reads the goal, nothing fails."
            % NOBODY,
            "CPU is the supervisor's own user+system time, not its children's: "
            "/proc/PID/schedstat read while it is a zombie, before it is reaped.",
            "Start latency: CLOCK_MONOTONIC taken by the launcher's child just before execve "
            "of the supervisor, against the clock_gettime that bench/stamp (static) makes "
            "first thing in main() (keldrune stamp -s1, timeout 1 stamp).",
        ]
        b.report.notes[:0] = general
        b.report.print(out)
    finally:
        setup.cleanup()


if __name__ == "__main__":
    main()
