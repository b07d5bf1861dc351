#!/usr/bin/env python3
"""CPU figures from /proc for the scan benchmark.

    proc_sample.py cpu PID     CPU seconds (user + system) of PID and of every
                               live process below it, each its own time only
                               (a child that ended and was waited for counts
                               in its parent's children time, which is left
                               out here: servers are measured while running)
    proc_sample.py mark PID    one line: the wall time, the machine's busy
                               CPU seconds (all cores, from /proc/stat), the
                               CPU seconds of PID and everything it started
                               (ended children included), and the three load
                               averages; two marks give how busy the machine
                               was with work not started from PID
"""

import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def processes():
    """pid -> (parent pid, own ticks, ended children's ticks)"""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        f = stat_fields(name)
        if f is None:
            continue
        # After the name: state ppid ... utime(14) stime(15) cutime(16) cstime(17)
        table[int(name)] = (int(f[1]), int(f[11]) + int(f[12]), int(f[13]) + int(f[14]))
    return table


def below(table, root):
    """root and every process below it that is still there."""
    children = {}
    for pid, (parent, _, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in table:
            found.append(pid)
            todo.extend(children.get(pid, []))
    return found


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("cpu", "mark"):
        sys.exit(__doc__)
    root = int(sys.argv[2])
    table = processes()
    if sys.argv[1] == "cpu":
        ticks = sum(table[p][1] for p in below(table, root))
        print(f"{ticks / TICK:.2f}")
        return
    ours = sum(table[p][1] + table[p][2] for p in below(table, root))
    with open("/proc/stat") as f:
        cpu = f.readline().split()[1:]
    # user nice system idle iowait irq softirq steal: busy is all but idle and iowait
    busy = sum(int(v) for i, v in enumerate(cpu[:8]) if i not in (3, 4))
    with open("/proc/loadavg") as f:
        loads = f.read().split()[:3]
    print(f"{time.time():.3f} {busy / TICK:.2f} {ours / TICK:.2f} {' '.join(loads)}")


if __name__ == "__main__":
    main()
