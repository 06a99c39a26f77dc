#!/usr/bin/env python3
"""Turns the JSON output of camctl_benchmarks into the tables of bench/README.md (Markdown).

    python3 bench/summarize.py build/bench/results.json

Medians of the repetitions; ratios first, since they hold on a noisy machine.
"""
import json
import re
import sys

TARGETS = {
    # operation -> (target for frames of 1 MB and more, by bytes per pixel)
    "store": {1: 0.9, 2: 0.9, 3: 0.9, 4: 0.9},
    "mode 2": {1: 0.85, 2: 0.85, 3: 0.7, 4: 0.85},
    "mode 3": {1: 0.85, 2: 0.85, 3: 0.7, 4: 0.85},
}
SMALL_FRAME_BYTES = 1 << 20
MODE1_OF_STORE = 0.97  # flip mode 1 against the store of the same geometry


def medians(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    result = {}
    extremes = {"min": {}, "max": {}}
    for bench in data["benchmarks"]:
        aggregate = bench.get("aggregate_name")
        if aggregate not in ("median", "min", "max"):
            continue
        name = re.sub(r"/(manual|real)_time$", "", bench["run_name"])
        name = re.sub(r"/iterations:\d+", "", name)
        if aggregate == "median":
            result[name] = bench
        else:
            extremes[aggregate][name] = bench
    # Each median carries the min and max of the same repetitions, where the benchmark reports them.
    for name, bench in result.items():
        bench["_min"] = extremes["min"].get(name, {})
        bench["_max"] = extremes["max"].get(name, {})
    return data["context"], result


def frame_bytes(geometry):
    w, h, c = (int(v) for v in geometry.split("x"))
    return w * h * c, c


def verdict(value, target):
    return "met" if value >= target else f"short by {target - value:.3f}"


def main(path):
    context, runs = medians(path)
    geometries = []
    for name in runs:
        m = re.match(r"BM_Limit/(\d+x\d+x\d+)$", name)
        if m:
            geometries.append(m.group(1))

    load = context.get("load_avg")
    caches = ", ".join(f"L{c['level']} {c['size'] // 1024} KiB" + (f" shared by {c['num_sharing']}" if c["num_sharing"] > 1 else "")
                       for c in context.get("caches", []) if c["type"] != "Instruction")
    loads = f" Load average at the start: {', '.join(f'{v:.1f}' for v in load)}." if load else ""
    print(f"Machine: {context.get('num_cpus')} processors at {context.get('mhz_per_cpu')} MHz; caches {caches}.{loads}\n")

    if geometries:
        frame_store_tables(runs, geometries)
    wake_up_table(runs)
    frame_rate_table(runs)
    multi_camera_table(runs)
    realistic_load_table(runs)


def frame_store_tables(runs, geometries):
    print("| geometry | limit GB/s | limit is | memcpy / limit |")
    print("|---|---|---|---|")
    for g in geometries:
        lim = runs[f"BM_Limit/{g}"]
        limit = max(lim["memcpy_GBps"], lim["stream_GBps"])
        kind = "non-temporal copy" if lim["stream_GBps"] > lim["memcpy_GBps"] else "memcpy"
        print(f"| {g} | {limit:.1f} | {kind} | {lim['memcpy_ratio']:.2f} |")

    print("\nRatio to the limit of the same geometry (vs `memcpy` in brackets); target per the frame size:\n")
    print("| geometry | operation | ratio (vs memcpy) | GB/s | frames/s | target | |")
    print("|---|---|---|---|---|---|---|")
    for g in geometries:
        size, bpp = frame_bytes(g)
        small = size < SMALL_FRAME_BYTES
        rows = [("store", f"BM_Store/{g}")]
        rows += [(f"mode {m}", f"BM_ImageFlip/{g}/mode:{m}") for m in (1, 2, 3)]
        rows += [(f"arrival, mode {m}", f"BM_Arrival/{g}/mode:{m}") for m in (0, 1, 2, 3)]
        if f"BM_Camera/{g}" in runs:
            rows.append(("camera at full speed", f"BM_Camera/{g}"))
        flip_ratio = {}
        store = None  # the store's figure: ratio, or vs memcpy for small frames
        for label, key in rows:
            run = runs.get(key)
            if run is None:
                continue
            ratio, vs = run["ratio"], run["vs_memcpy"]
            gbps = run.get("bytes_per_second", 0.0) / 1e9
            fps = run.get("fps", gbps * 1e9 / size if size else 0.0)
            if label.startswith("mode"):
                flip_ratio[label] = ratio
            if label == "store":
                store = vs if small else ratio
            if label == "mode 1" and store is not None:
                # Whole rows in reverse order: as fast as the store of the same bytes, same run.
                target = MODE1_OF_STORE * store
                value = vs if small else ratio
                text = f"{MODE1_OF_STORE} of store = {target:.2f}" + (" (vs memcpy)" if small else "")
            elif small:
                target, value, text = 0.9, vs, "0.9 of memcpy"
            elif label == "camera at full speed":
                target, value, text = 0.85, ratio, "0.85"
            elif label == "arrival, mode 0":
                target, value, text = 0.9, ratio, "0.9"
            elif label.startswith("arrival"):
                mode = "mode " + label[-1]
                own = flip_ratio.get(mode, 0.0)
                target, value, text = own - 0.05, ratio, f"{mode} - 0.05 = {own - 0.05:.2f}"
            else:
                target = TARGETS[label][min(bpp, 4)]
                value, text = ratio, f"{target}"
            print(f"| {g} | {label} | {ratio:.2f} ({vs:.2f}) | {gbps:.1f} | {fps:.0f} | {text} | {verdict(value, target)} |")


def wake_up_table(runs):
    cv = runs.get("BM_WakeUp_ConditionVariable")
    wr = runs.get("BM_WakeUp_WaitingRead")
    if cv and wr:
        print("\nWake-up of a waiting read after a stored frame (target: median at most twice the bare one):\n")
        print("| wake-up | median µs | 99th percentile µs |")
        print("|---|---|---|")
        print(f"| bare condition variable | {cv['median_us']:.1f} | {cv['p99_us']:.1f} |")
        print(f"| waiting read (`GetBufferData`) | {wr['median_us']:.1f} | {wr['p99_us']:.1f} |")
        ratio = wr["median_us"] / cv["median_us"] if cv["median_us"] else 0.0
        print(f"\nRatio of the medians: {ratio:.2f} ({'met' if ratio <= 2.0 else 'not met'}).")


def frame_rate_table(runs):
    rates = [(n, r) for n, r in runs.items() if n.startswith("BM_FrameRate/")]
    if rates:
        print("\nThe simulated camera at a set frame rate (one second of frames per repetition):\n")
        print("| frame rate | delivered / asked | interval deviation, median µs | 99th percentile µs |")
        print("|---|---|---|---|")
        for name, run in rates:
            print(f"| {name.split('fps:')[1]} | {run['rate_ratio']:.5f} | {run['dev_median_us']:.0f} | {run['dev_p99_us']:.0f} |")

    gst_table(runs)

    summarize_companion(runs)


def gst_table(runs):
    gst = [(n, r) for n, r in runs.items() if n.startswith("BM_GStreamer/")]
    if not gst:
        return
    print("\nA GStreamer pipeline as a camera: videotestsrc through the controller into the block, beside the")
    print("same pipeline into an appsink whose callback copies each frame once into a ring of the same size")
    print("(target 0.9) and into a fakesink (target 0.9 for the drawn patterns bar and smpte); min / median / max:\n")
    print("| geometry | pattern | vs appsink copy | vs fakesink | controller frames/s | appsink copy frames/s "
          "| fakesink frames/s | context switches per frame | CPU µs per frame | targets |")
    print("|---|---|---|---|---|---|---|---|---|---|")

    def spread(run, key, form):
        values = [a.get(key) for a in (run["_min"], run, run["_max"])]
        return " / ".join(form.format(v) for v in values if v is not None)

    for name, run in gst:
        _, geometry, pattern = name.split("/")
        drawn = pattern in ("bar", "smpte")
        met = run["vs_appsink_copy"] >= 0.9 and (not drawn or run["vs_fakesink"] >= 0.9)
        print(f"| {geometry} | {pattern} | {spread(run, 'vs_appsink_copy', '{:.2f}')} "
              f"| {spread(run, 'vs_fakesink', '{:.2f}')} | {run['fps']:.0f} | {run['appsink_copy_fps']:.0f} "
              f"| {run['fakesink_fps']:.0f} | {run.get('switches_per_frame', float('nan')):.2f} | {run['cpu_per_frame_us']:.0f} "
              f"| {'met' if met else 'not met'} |")


def summarize_companion(runs):
    """The companion's cost on the arrival path and the wake-up of a reader in another process."""
    publish = [(n.split("/")[1], r) for n, r in runs.items() if n.startswith("BM_PublishCompanion/")]
    if publish:
        print("\nPublishing a frame with the companion (slot record, counts, wake-up) beside the header alone, "
              "same ring, same run (target at least 0.98):\n")
        print("| geometry | ratio | frames/s with the companion | frames/s header alone | |")
        print("|---|---|---|---|---|")
        for geometry, run in publish:
            print(f"| {geometry} | {run['ratio']:.3f} | {run['fps_companion']:.0f} | {run['fps_bare']:.0f} | "
                  f"{verdict(run['ratio'], 0.98)} |")
    futex = runs.get("BM_CrossProcessWake_Futex")
    companion = runs.get("BM_CrossProcessWake_Companion")
    if futex and companion:
        print("\nA reader in another process woken by a stored frame, from the writer's publication to the reader "
              "running (target: median at most twice the bare futex):\n")
        print("| wake-up | median µs | 99th percentile µs |")
        print("|---|---|---|")
        print(f"| bare futex between two processes | {futex['median_us']:.1f} | {futex['p99_us']:.1f} |")
        print(f"| `CCameraBlockReader::WaitForFrame` after `PublishFrame`/`WakeReaders` | {companion['median_us']:.1f} | "
              f"{companion['p99_us']:.1f} |")
        ratio = companion["median_us"] / futex["median_us"] if futex["median_us"] else 0.0
        print(f"\nRatio of the medians: {ratio:.2f} ({'met' if ratio <= 2.0 else 'not met'}).")


MULTI_AGGREGATE_TARGET = 0.9  # the cameras' aggregate over the limit's
MULTI_SHARE_TARGET = 0.8  # the slowest camera over its fair share of the limit


def multi_camera_table(runs):
    multi = []
    for name, run in runs.items():
        m = re.match(r"BM_MultiCamera/(\d+x\d+x\d+)/cameras:(\d+)/mode:(\d+)$", name)
        if m:
            multi.append((int(m.group(3)), int(m.group(2)), m.group(1), run))
    if not multi:
        return
    multi.sort()
    print("\nSeveral cameras at full speed at once, one controller each, beside as many threads copying in the")
    print("cameras' own memory at the same time (fair share: the limit's aggregate over the number of cameras;")
    print(f"target: aggregate at least {MULTI_AGGREGATE_TARGET} of the limit's, no camera below {MULTI_SHARE_TARGET} of its fair share):\n")
    print("| geometry | cameras | flip mode | aggregate / limit | slowest camera / fair share | limit's slowest thread / fair share "
          "| slowest camera / its own thread's limit | aggregate GB/s | limit GB/s | frames/s per camera, slowest to fastest "
          "| processors busy | target | |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for mode, cameras, geometry, run in multi:
        ratio, share = run["ratio"], run["slowest_share"]
        short = []
        if ratio < MULTI_AGGREGATE_TARGET:
            short.append(f"aggregate short by {MULTI_AGGREGATE_TARGET - ratio:.3f}")
        if share < MULTI_SHARE_TARGET:
            short.append(f"slowest short by {MULTI_SHARE_TARGET - share:.3f}")
        print(f"| {geometry} | {cameras} | {mode} | {ratio:.2f} | {share:.2f} | {run['limit_slowest_share']:.2f} "
              f"| {run['slowest_own']:.2f} | {run['aggregate_GBps']:.1f} | {run['limit_GBps']:.1f} | {run['slowest_fps']:.0f} to {run['fastest_fps']:.0f} "
              f"| {run['cpu_cores']:.2f} | {MULTI_AGGREGATE_TARGET}, {MULTI_SHARE_TARGET} | {'; '.join(short) or 'met'} |")


def realistic_load_table(runs):
    for name, run in runs.items():
        m = re.match(r"BM_RealisticLoad/(\d+x\d+x\d+)/cameras:(\d+)/fps:(\d+)$", name)
        if not m:
            continue
        geometry, cameras, fps = m.group(1), int(m.group(2)), m.group(3)
        who = "one camera alone" if cameras == 1 else f"{cameras} cameras at once"
        print(f"\nA realistic load: {who}, {geometry} at {fps} frames/s each (the arrival")
        print("path timed per frame in XferCallback; the limit's frame: the median time of a frame copied at the same")
        print("pace in the camera's own memory, by as many threads as cameras, their frames spread over the period):\n")
        print("| camera | delivered / asked | limit's frame / arrival median | interval deviation, median µs "
              "| 99th percentile µs | arrival, median µs | 99th percentile µs | limit's frame µs |")
        print("|---|---|---|---|---|---|---|---|")
        for c in range(cameras):
            median, paced = run[f"arrival_median_us_c{c}"], run[f"limit_paced_frame_us_c{c}"]
            print(f"| {c} | {run[f'rate_ratio_c{c}']:.5f} | {paced / median if median else 0.0:.2f} "
                  f"| {run[f'dev_median_us_c{c}']:.0f} | {run[f'dev_p99_us_c{c}']:.0f} "
                  f"| {median:.0f} | {run[f'arrival_p99_us_c{c}']:.0f} | {paced:.0f} |")
        cores, processors = run["cpu_cores"], run["processors"]
        threads = "one thread" if cameras == 1 else f"{cameras} threads at once"
        print(f"\nThe limit's frame copied without pause, {threads}: {run['limit_shared_frame_us']:.0f} µs. "
              f"The cameras' aggregate {run['aggregate_GBps']:.2f} GB/s is {run['load_share']:.3f} of "
              f"that limit's ({run['limit_GBps']:.1f} GB/s). CPU share of the whole process: "
              f"{cores:.3f} processors busy, {100 * cores / processors if processors else 0.0:.1f} % of {processors:.0f}.")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
