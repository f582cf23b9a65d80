"""Measures, on a private Xvfb display, the time from process start to the
window shown and the memory once idle (the UI process and the web engine's
processes separately), for each program given, and prints the ratios of the
first programs to the last one (the peer)."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "shell"))
from webdriver_client import Display  # noqa: E402

IDLE_SECONDS = 6


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, stack = [], [root]
    while stack:
        pid = stack.pop()
        found.append(pid)
        stack.extend(children.get(pid, []))
    return found


def memory_kib(pid):
    """(RSS, PSS) in KiB."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def kind_of(pid, root):
    if pid == root:
        return "UI"
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return "other"
    if comm.startswith("WebKitWebProces"):
        return "web"
    if comm.startswith("WebKitNetworkPr"):
        return "network"
    if comm.startswith("WebKitGPUProces"):
        return "gpu"
    return "other"


def run_once(display, path, title, args, env, measure_memory):
    start = time.monotonic()
    process = subprocess.Popen([path] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            if display.windows(title, only_visible=True):
                shown = time.monotonic() - start
                break
            if process.poll() is not None:
                raise RuntimeError(f"{path} exited with {process.returncode}")
            if time.monotonic() - start > 120:
                raise RuntimeError(f"{path}: no window after 120 s")
            time.sleep(0.005)
        memory = None
        if measure_memory:
            time.sleep(IDLE_SECONDS)
            memory = {}
            for pid in descendants(process.pid):
                rss, pss = memory_kib(pid)
                kind = kind_of(pid, process.pid)
                total = memory.setdefault(kind, [0, 0])
                total[0] += rss
                total[1] += pss
        return shown, memory
    finally:
        process.kill()
        process.wait()
        time.sleep(0.3)  # the engine's processes follow their UI process


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--program", action="append", required=True,
                        help="label=path=window title[=show] (the last one is the peer)")
    options = parser.parse_args()
    programs = []
    for program_option in options.program:
        parts = program_option.split("=")
        programs.append((parts[0], parts[1], parts[2], ["--show"] if len(parts) > 3 else []))

    display = Display()
    home = tempfile.mkdtemp(prefix="ql-window-bench-")
    env = display.env()
    env.update(XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache", XDG_CONFIG_HOME=f"{home}/config")
    results = {}
    try:
        # Interleaved runs, so that the machine's load falls on every program alike;
        # one unmeasured start each first warms the disk cache and the engine's data folders.
        for label, path, title, args in programs:
            run_once(display, path, title, args, env, False)
        times = {label: [] for label, *_ in programs}
        for run in range(options.runs):
            for label, path, title, args in programs:
                shown, _ = run_once(display, path, title, args, env, False)
                times[label].append(shown)
        for label, path, title, args in programs:
            _, memory = run_once(display, path, title, args, env, True)
            results[label] = (statistics.median(times[label]), min(times[label]), memory)
    finally:
        display.close()

    print(f"window start-up and idle memory, {options.runs} runs each, private Xvfb 1920x1080x24, software rendering")
    print(f"{'program':<22}{'shown median':>14}{'min':>8}   memory once idle, MiB RSS (PSS)")
    for label, (median, fastest, memory) in results.items():
        parts = []
        for kind in ("UI", "web", "network", "gpu", "other"):
            if kind in memory:
                parts.append(f"{kind} {memory[kind][0] / 1024:.0f} ({memory[kind][1] / 1024:.0f})")
        total_rss = sum(v[0] for v in memory.values()) / 1024
        total_pss = sum(v[1] for v in memory.values()) / 1024
        print(f"{label:<22}{median:>12.3f} s{fastest:>7.3f}s   total {total_rss:.0f} ({total_pss:.0f}); "
              + ", ".join(parts))
    peer_label = programs[-1][0]
    peer_median, _, peer_memory = results[peer_label]
    peer_rss = sum(v[0] for v in peer_memory.values())
    peer_pss = sum(v[1] for v in peer_memory.values())
    for label, (median, _, memory) in results.items():
        if label == peer_label:
            continue
        rss = sum(v[0] for v in memory.values())
        pss = sum(v[1] for v in memory.values())
        print(f"{label} / {peer_label}: time {median / peer_median:.2f}x, memory RSS {rss / peer_rss:.2f}x, "
              f"PSS {pss / peer_pss:.2f}x (target: at most 1.3x)")


if __name__ == "__main__":
    main()
