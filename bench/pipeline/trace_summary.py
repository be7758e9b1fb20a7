#!/usr/bin/env python3
"""Summarises a frame trace of the library (Chrome trace-event JSON, as pipeline_trace or any run with
vendor.pmu.with_trace and QUELON_TRACE_FILE writes it): for one QuelonProcess frame, each face's stages and
waits, the busy time of every thread, the time of every label, and the frame's critical path through the face
chain (preparation, NPU lock, network run, the work after it, the blend lock).

    trace_summary.py TRACE [--frame N]   (N counts the frames of the file from 0; default: the last)
"""
import argparse
import json
import sys
from collections import defaultdict

# Direct children of a face ("Quelon") section, in pipeline order, and the short column names they get.
FACE_STAGES = [
    ("ImageBlurringDetection", "blur?"),
    ("MakeMemPoolUniquePtr", "alloc"),
    ("GetExpandedFaceRgb", "crop"),
    ("GetWarpMatix", "matrix"),
    ("GetSrNetIn", "netIn"),
    ("GetSrNetProcessOutputRGB", "npu"),
    ("GetSrNetUnwarpOutput", "back"),
    ("expandedFaceImgRGB_lock", "reread"),
    ("expandedSuperModeFaceImgRGB_lock", "reread"),
    ("GetFinalFaceYuv", "blend"),
]
NET_INNER = ("GetSrRecNetProcessOutputRGB", "GetSrNetProcessOutput")


class Section:
    __slots__ = ("name", "tid", "start", "end", "children", "parent")

    def __init__(self, name, tid, start, parent):
        self.name, self.tid, self.start, self.end = name, tid, start, None
        self.children, self.parent = [], parent

    @property
    def dur(self):
        return self.end - self.start

    def child(self, *names):
        for c in self.children:
            if c.name in names:
                return c
        return None

    def walk(self):
        yield self
        for c in self.children:
            yield from c.walk()


def load(path):
    text = open(path, encoding="utf-8").read().rstrip()
    if not text.endswith("]"):  # a run that did not reach exit leaves the list open
        text = text.rstrip(",") + "]"
    events = json.loads(text)
    names, roots, stacks = {}, [], defaultdict(list)
    for e in events:
        if e.get("ph") == "M" and e.get("name") == "thread_name":
            names[e["tid"]] = e["args"]["name"]
    for e in sorted((e for e in events if e.get("ph") in "BE"), key=lambda e: e["ts"]):
        tid, ts = e["tid"], e["ts"] / 1000.0  # ms
        st = stacks[tid]
        if e["ph"] == "B":
            s = Section(e.get("name", ""), tid, ts, st[-1] if st else None)
            (st[-1].children if st else roots).append(s)
            st.append(s)
        elif st:
            st.pop().end = ts
    for s in roots:
        for x in s.walk():
            if x.end is None:
                x.end = x.start
    return names, roots


def ms(v):
    return f"{v:7.1f}"


def face_columns(face):
    cols = defaultdict(float)
    prev_end = face.start
    gaps = []
    for c in face.children:
        if c.start - prev_end > 0.2:
            gaps.append((c.name, c.start - prev_end))
        prev_end = c.end
        short = dict(FACE_STAGES).get(c.name, c.name)
        if c.name == "GetSrNetProcessOutputRGB":
            inner = c.child(*NET_INNER)
            run = inner.dur if inner else c.dur
            cols["npuWait"] += c.dur - run
            cols["net"] += run
        elif c.name == "GetSrNetUnwarpOutput":
            warp = c.child("WarpRgbDstWhU8")
            gauss = c.child("GuassBlurNetOut")
            wait = c.child("wqtMsk_Wait")
            cols["unwarp"] += warp.dur if warp else 0
            cols["gauss"] += gauss.dur if gauss else 0
            cols["maskWait"] += wait.dur if wait else 0
            cols["backRest"] += c.dur - sum(x.dur for x in (warp, gauss, wait) if x)
        else:
            cols[short] += c.dur
    if face.end - prev_end > 0.2:
        gaps.append(("(end)", face.end - prev_end))
    return cols, gaps


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("trace")
    ap.add_argument("--frame", type=int, default=-1)
    a = ap.parse_args()
    names, roots = load(a.trace)
    frames = [s for s in roots if s.name == "QuelonProcess"]
    if not frames:
        sys.exit("no QuelonProcess section in " + a.trace)
    fr = frames[a.frame]
    t0, t1 = fr.start, fr.end
    inside = [s for s in roots if s.start >= t0 and s.start < t1 and s is not fr]
    tname = lambda tid: f"{names.get(tid, '?')}/{tid}"
    print(f"frame {frames.index(fr)} of {len(frames)}: {fr.dur:.1f} ms ({a.trace})")

    # A face task may also run nested, on a thread that waited for it before it started.
    faces = sorted((x for s in inside + [fr] for x in s.walk() if x.name == "Quelon"), key=lambda s: s.start)
    nets = [f.child("GetSrNetProcessOutputRGB") for f in faces]
    net_runs = [n.child(*NET_INNER) if n else None for n in nets]
    sum_net = sum(n.dur for n in net_runs if n)
    print(f"faces {len(faces)}, network runs {sum_net:.1f} ms, frame / net {fr.dur / sum_net if sum_net else 0:.2f}")

    # Per face: where it ran, when, and its stages. Columns in pipeline order.
    order = ["blur?", "alloc", "crop", "matrix", "netIn", "npuWait", "net", "unwarp", "gauss", "maskWait",
             "backRest", "reread", "blend"]
    print("\nper face (ms; start and end from the frame's start; gaps are untraced waits before the named stage)")
    print(f"{'face':>4} {'thread':>14} {'start':>7} {'end':>7} " + " ".join(f"{c:>8}" for c in order) + "  gaps")
    totals = defaultdict(float)
    for i, f in enumerate(faces):
        cols, gaps = face_columns(f)
        for k, v in cols.items():
            totals[k] += v
        g = ", ".join(f"{n} {d:.1f}" for n, d in gaps)
        print(f"{i:>4} {tname(f.tid):>14} {ms(f.start - t0)} {ms(f.end - t0)} " +
              " ".join(f"{cols.get(c, 0):8.1f}" for c in order) + "  " + g)
    print(f"{'sum':>4} {'':>14} {'':>7} {'':>7} " + " ".join(f"{totals.get(c, 0):8.1f}" for c in order))

    # Other tasks of the frame: the masks, the upscaling, anything else at the top of a thread.
    print("\nother sections at the top of a thread during the frame")
    other = defaultdict(list)
    for s in inside:
        if s.name != "Quelon":
            other[s.name].append(s)
    for n, ss in sorted(other.items()):
        thr = sorted({tname(s.tid) for s in ss})
        print(f"  {n:28} x{len(ss):<3} sum {sum(s.dur for s in ss):7.1f} ms  first {ss[0].start - t0:6.1f}..{ss[0].end - t0:6.1f}"
              f"  on {', '.join(thr[:4])}{' ...' if len(thr) > 4 else ''}")

    # Every label, inclusive time, and the GPU work inside it.
    print("\nlabels (inclusive ms summed over the frame; count)")
    lab = defaultdict(lambda: [0.0, 0])
    for s in inside + [fr]:
        for x in s.walk():
            lab[x.name][0] += x.dur
            lab[x.name][1] += 1
    for n, (d, c) in sorted(lab.items(), key=lambda kv: -kv[1][0]):
        print(f"  {n:34} {d:8.1f} {c:5}")

    gpu = defaultdict(lambda: [0.0, 0.0, 0.0, 0])
    for f in faces:
        for x in f.walk():
            if x.name == "GpuProcess":
                stage = x.parent
                while stage.parent is not None and stage.parent.name != "Quelon":
                    stage = stage.parent
                k = x.child("GpuProcessKernel")
                m = x.child("GetSharedPtrClMem")
                g = gpu[stage.name]
                g[0] += x.dur
                g[1] += k.dur if k else 0
                g[2] += m.dur if m else 0
                g[3] += 1
    print("\nGPU warps by stage (ms summed over faces): GpuProcess = kernel launch+wait, cl_mem, copies")
    for n, (d, k, m, c) in gpu.items():
        print(f"  {n:24} x{c:<3} GpuProcess {d:7.1f}  kernel+Finish {k:7.1f}  GetSharedPtrClMem {m:5.1f}  copies {d - k - m:6.1f}")

    # Per thread: time inside top-level sections during the frame.
    print("\nthreads (busy ms inside sections during the frame)")
    per = defaultdict(lambda: defaultdict(float))
    for s in inside + [fr]:
        per[s.tid][s.name] += max(0.0, min(s.end, t1) - max(s.start, t0))
    for tid, d in sorted(per.items()):
        busy = sum(v for k, v in d.items() if k != "QuelonProcess")
        parts = ", ".join(f"{k} {v:.1f}" for k, v in sorted(d.items(), key=lambda kv: -kv[1]))
        print(f"  {tname(tid):>22} {busy:7.1f}  {parts}")

    # Critical path, walked back from the frame's end through the face chain. A face's run that waited for the NPU
    # lock continues at the end of the run of the face before it; one that did not continues through the face's own
    # preparation to its start, which the face before it handed on at the end of its network input, and from there
    # through that face's preparation in turn.
    print("\ncritical path, from the frame's end backwards (ms)")
    path = defaultdict(float)
    steps = []

    def prep(i, until):
        f = faces[i]
        rest = until - f.start
        for c in f.children:
            if c.end <= until + 1e-6 and c.name != "GetSrNetProcessOutputRGB":
                path["prep: " + c.name] += c.dur
                rest -= c.dur
        path["prep: untraced"] += rest
        steps.append((i, "prep", until - f.start))

    t = t0
    if faces:
        cur = max(range(len(faces)), key=lambda i: faces[i].end)
        path["driver after the last face"] += t1 - faces[cur].end
        phase, t = "end", faces[cur].end
        while True:
            f, n, run = faces[cur], nets[cur], net_runs[cur]
            if phase == "end":
                if run is None:
                    path["face without a network run"] += t - f.start
                    steps.append((cur, "whole face", t - f.start))
                    phase, t = "start", f.start
                    continue
                rest = t - run.end
                for c in f.children:
                    if c.start >= run.end - 1e-6 and c.end <= t + 1e-6:
                        short = "GetSrNetProcessOutputRGB (after the run)" if c is n else c.name
                        if c.name == "GetSrNetUnwarpOutput":
                            for cc in c.children:
                                path["after: " + cc.name] += cc.dur
                            path["after: GetSrNetUnwarpOutput (rest)"] += c.dur - sum(cc.dur for cc in c.children)
                        else:
                            path["after: " + short] += c.dur
                        rest -= c.dur
                path["after: untraced (blend lock, upscale wait, write-back)"] += rest
                steps.append((cur, "after run", t - run.end))
                phase, t = "run", run.end
            elif phase == "run":
                path["network run"] += run.dur
                steps.append((cur, "net", run.dur))
                if run.start - n.start > 0.3 and cur > 0 and net_runs[cur - 1] is not None:
                    prev = net_runs[cur - 1]
                    path["NPU lock hand-over"] += max(0.0, run.start - prev.end)
                    cur, t = cur - 1, prev.end
                    continue
                prep(cur, run.start)
                phase, t = "start", f.start
            else:  # at the start of face cur
                if cur == 0:
                    break
                handed = faces[cur - 1].child("GetSrNetIn")
                hand = handed.end if handed else faces[cur - 1].start
                path["hand-on to the task's start"] += max(0.0, t - hand)
                cur -= 1
                prep(cur, hand)
                t = faces[cur].start
    path["driver before the first face"] += max(0.0, t - t0)
    total = sum(path.values())
    for k, v in sorted(path.items(), key=lambda kv: -kv[1]):
        if v > 0.05:
            print(f"  {k:56} {v:7.1f}  {100 * v / fr.dur:5.1f} %")
    print(f"  {'(sum; the frame took ' + f'{fr.dur:.1f})':56} {total:7.1f}")
    print("  chain: " + " <- ".join(f"{i}:{what} {d:.1f}" for i, what, d in steps))


if __name__ == "__main__":
    main()
