#!/usr/bin/python3
"""Judges a recording of steady tones for discontinuities and pitch.

analyse.py WAV --tone F [--tone F2] [--channel C] [--dumps FILE --start MONO] [--out PREFIX]
analyse.py PREFIX.f32 --channels N --ticks PREFIX.idx ...   (a stamping recorder's output)

Each tone is measured in 25 ms windows (Hann, phase against the nominal 48 kHz sample
clock); a window departing from the running median over 1 s by more than 0.05 rad or 5 %
in amplitude is a break. Breaks are grouped into events and labelled:
  dump      inside press .. press + 5 s delay + 5 s (press times from the driver's log)
  cycle     an exact run of digital silence whose length is a whole number of cycles
  skip      amplitude whole on both sides and a phase step equal to Q samples skipped
            (Q in 256, 512, 1024, 2048), onset on a Q grid: a recorder miss
  recmiss   (with --ticks) the recorder missed buffers there: the graph's ticks stepped on
            by more than the buffer before held
  pageloss  at a gap the application logged for samples a page lost
  shift     at a gap the application logged for a page's audio held up further than the program delay leaves room for
  source    the source's own break (the microphone's, in its control chain): lying on one of
            its breaks one lag later with the same phase step (each step taken between the
            breaks next to it), or on one of its breaks a quarter second or longer; the lag
            is followed along the recording, as the control's recorder may fall behind
  unjudged  before the source's own recording began, or in its first second (its first lag
            of seconds and one more)
  other     anything else (ours)
Peak: the largest |sample| of every channel, the samples beyond full scale (|x| > 1) and
those at it (|x| >= 0.9999: held there by a limiter).
Pitch: per whole second outside dumps and events, the slope of the phase -> bend.
Holes: per tone, the runs of windows below half its steady level (its 90th percentile over
the recording) outside dumps, counted and summed, beside the gaps the application logged for
that tone's page source within the recording (with --page-losses); each hole is put down to
a logged gap, a recorder miss (with --ticks) or nothing logged, and each logged gap the tone
sounded through all along is listed.
"""
import argparse, struct, sys, json
import numpy as np

RATE = 48000
WIN = 1200  # 25 ms
MED = 41    # ~1 s running median

def read_wav(path):
    with open(path, 'rb') as f:
        head = f.read(12)
        assert head[:4] == b'RIFF' and head[8:12] == b'WAVE', 'not a WAV'
        fmt = None
        while True:
            h = f.read(8)
            if len(h) < 8:
                raise SystemExit('no data chunk')
            cid, size = h[:4], struct.unpack('<I', h[4:])[0]
            if cid == b'fmt ':
                d = f.read(size + (size & 1))
                tag, ch, rate, _, align, bits = struct.unpack('<HHIIHH', d[:16])
                if tag == 0xFFFE:
                    tag = struct.unpack('<H', d[24:26])[0]
                fmt = (tag, ch, rate, bits)
            elif cid == b'data':
                off = f.tell()
                break
            else:
                f.seek(size + (size & 1), 1)
    tag, ch, rate, bits = fmt
    assert rate == RATE, rate
    dtype = {(3, 32): '<f4', (1, 16): '<i2', (3, 64): '<f8'}[(tag, bits)]
    import os
    total = (os.path.getsize(path) - off) // (ch * bits // 8)
    if 0 < size < 0xFFFFFFF0:
        total = min(total, size // (ch * bits // 8))
    data = np.memmap(path, dtype=dtype, mode='r', offset=off, shape=(total, ch))
    return data, ch

def read_f32(path, ch):
    import os
    total = os.path.getsize(path) // (4 * ch)
    return np.memmap(path, dtype='<f4', mode='r', shape=(total, ch)), ch

def read_ticks(path):
    """Recorder misses from a stamping recorder's index: (frame in the file, frames missed)."""
    misses = []
    prev = None
    for line in open(path):
        if line.startswith('#') or not line.strip():
            continue
        v = line.split()
        off, frames, ticks = int(v[0]), int(v[1]), int(v[3])
        if prev is not None and ticks - prev[1] != prev[0]:
            misses.append((off, ticks - prev[1] - prev[0]))
        prev = (frames, ticks)
    return misses

def on_graph_time(data, misses):
    """A stamping recorder's frames placed on the graph's time: what it missed becomes
    silence, what it got twice (ticks that went back) is dropped; and where each miss lies
    then. Without this a recorder that missed cycles falls behind the graph, and the lag to
    its source, the dumps and the logged gaps with it."""
    parts, placed, pos, shift = [], [], 0, 0
    for off, m in misses:
        if off < pos:
            off = pos
        parts.append(data[pos:off])
        placed.append((off + shift, m))
        if m > 0:
            parts.append(np.zeros((m,) + data.shape[1:], dtype=data.dtype))
            pos = off
        else:
            pos = min(len(data), off - m)
        shift += m
    parts.append(data[pos:])
    return np.concatenate(parts), placed

def peaks(data, ch):
    """Per channel: the largest |sample|, and the samples and bursts beyond full scale."""
    out = []
    step = RATE * 60
    for c in range(ch):
        top, at, over, bursts, last, full = 0.0, 0, 0, 0, -RATE, 0
        for a in range(0, len(data), step):
            seg = np.abs(np.asarray(data[a:a + step, c], dtype=np.float64))
            if not len(seg):
                continue
            i = int(np.argmax(seg))
            if seg[i] > top:
                top, at = float(seg[i]), a + i
            full += int((seg >= 0.9999).sum())
            idx = np.flatnonzero(seg > 1.0) + a
            over += len(idx)
            for j in idx:
                if j - last > 480:  # beyond 10 ms apart: a new burst
                    bursts += 1
                last = j
        out.append((top, at, over, bursts, full))
    return out

def running_median(x, n):
    h = n // 2
    pad = np.concatenate([np.full(h, np.nan), x, np.full(h, np.nan)])
    from numpy.lib.stride_tricks import sliding_window_view
    return np.nanmedian(sliding_window_view(pad, n), axis=1)

def windows(x, freq):
    k = len(x) // WIN
    w = np.hanning(WIN)
    n = np.arange(WIN)
    out = np.empty(k, complex)
    step = 4000  # windows per chunk
    for a in range(0, k, step):
        b = min(k, a + step)
        seg = np.asarray(x[a * WIN:b * WIN], dtype=np.float64).reshape(b - a, WIN)
        starts = (np.arange(a, b) * WIN)[:, None]
        # Phase reference in cycles, kept small to stay exact.
        ph = np.exp(-2j * np.pi * ((freq * (starts + n) / RATE) % 1.0))
        out[a:b] = 2 * (seg * w * ph).sum(axis=1) / w.sum()
    return out

def zero_runs(x, minimum=16):
    z = np.asarray(x == 0)
    runs = []
    i = 0
    edges = np.flatnonzero(np.diff(np.concatenate([[0], z.view(np.int8), [0]])))
    for s, e in zip(edges[::2], edges[1::2]):
        if e - s >= minimum:
            runs.append((int(s), int(e - s)))
    return runs

def phase_step(ph, amp, slope, s, e, lo=0, hi=None):
    """Phase step across windows s..e, and whether the amplitude is the same on both sides.
    The phase is taken up to 10 windows before and 6 after, but not over the breaks next to
    this one (windows lo..hi-1 lie between them): a break a quarter second after another
    would otherwise be judged across both. The slope is the course's, which a step leaves
    alone. Where too little lies between, the step is taken over the plain spans."""
    hi = len(ph) if hi is None else hi
    def spans(lo, hi):
        return max(s - 12, lo), s - 1, e + 2, min(e + 8, hi)
    b0, b1, a0, a1 = spans(lo, hi)
    if b1 - b0 < 2 or a1 - a0 < 2:
        b0, b1, a0, a1 = spans(0, len(ph))
    if b0 < 0 or a1 > len(ph) or b1 - b0 < 2 or a1 - a0 < 2:
        return None
    k = float(np.median(slope[b0:a1]))
    tb, ta = np.arange(b0, b1), np.arange(a0, a1)
    m = float(np.median(ph[b0:b1] - k * tb))
    st = float(np.median(ph[a0:a1] - (k * ta + m)))
    ampok = abs(np.median(amp[a0:a1]) / max(np.median(amp[b0:b1]), 1e-12) - 1) < 0.05
    return st, ampok

def phase_course(ph, n):
    """The phase's own course, and the windows where the phase leaves it or the course steps.
    The course is the running median once the local slope is taken out: where a stream's
    pitch is bent (a clock still being learnt), a running median of the phase alone lags the
    slope on both sides of a step and flags up to half its length around it; the slope, a
    running median of the phase's increments, leaves the step where it is. A step of the
    course itself (a skip or a repeat that leaves the level alone) is flagged where it lies."""
    slope = running_median(np.diff(ph, prepend=ph[:1]), n)
    trend = np.cumsum(slope)
    rest = running_median(ph - trend, n)
    course = trend + rest
    off = np.abs(ph - course) > 0.05
    step = np.abs(np.diff(rest, prepend=rest[:1])) > 0.05
    return course, off | step | np.roll(step, -1), slope

def locate_onset(x, lo, hi, tones, k):
    """The sample where the judged tone first leaves its course within [lo, hi): coarse by
    5 ms windows (hop 2.5 ms), then exact by a least-squares fit of all tones (amplitude and
    frequency allowed to drift linearly) over the 0.1 s before. None when unclear."""
    if lo - 7200 < 0:
        return None
    f = tones[k]
    win, hop = 240, 120
    w = np.hanning(win)
    starts = np.arange(lo - 2400, min(hi + 2400, len(x) - win), hop)
    if len(starts) < 25:
        return None
    cs = []
    for st in starts:
        n = st + np.arange(win)
        cs.append(2 * (np.asarray(x[st:st + win], dtype=np.float64) * w *
                       np.exp(-2j * np.pi * ((f * n / RATE) % 1))).sum() / w.sum())
    cs = np.array(cs)
    dph = np.angle(cs[1:] / cs[:-1])
    trend = np.median(dph[:15])
    aref = np.median(np.abs(cs[:15]))
    off = np.flatnonzero((np.abs(dph[15:] - trend) > 0.03) | (np.abs(np.abs(cs[16:]) / aref - 1) > 0.03))
    if not len(off):
        return None
    p = int(starts[16 + off[0]]) - win
    a0, a1 = p - 4800, p + 2400
    if a0 < 0 or a1 > len(x):
        return None
    n = np.arange(a0, a1)
    tt = (n - p) / RATE
    cols = []
    for g in tones:
        wg = 2 * np.pi * ((g * n / RATE) % 1)
        cols += [np.cos(wg), np.sin(wg), tt * np.cos(wg), tt * np.sin(wg)]
    m = np.stack(cols, axis=1)
    seg = np.asarray(x[a0:a1], dtype=np.float64)
    coef, *_ = np.linalg.lstsq(m[:4800], seg[:4800], rcond=None)
    res = seg - m @ coef
    amp = np.hypot(coef[4 * k], coef[4 * k + 1])
    noise = np.max(np.abs(res[:4800]))
    bad = np.flatnonzero(np.abs(res[4800:]) > max(0.05 * amp, 3 * noise))
    return int(p + bad[0]) if len(bad) else None

np.seterr(divide='ignore', invalid='ignore')

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('wav')
    ap.add_argument('--tone', type=float, action='append', required=True)
    ap.add_argument('--channel', type=int, default=0)
    ap.add_argument('--channels', type=int, default=2, help='channels of a raw .f32 file')
    ap.add_argument('--ticks', help="a stamping recorder's index (PREFIX.idx) of this recording")
    ap.add_argument('--dumps', help='file with "driver: dump at MONO" lines')
    ap.add_argument('--start', type=float, help='monotonic time of the recording start')
    ap.add_argument('--dump-after', type=float, default=10.0)
    ap.add_argument('--out')
    ap.add_argument('--source-json', help='analysis of the source feeding one tone (the microphone)')
    ap.add_argument('--source-tone', type=float, default=1000.0)
    ap.add_argument('--source-lag', type=float, nargs=2, default=(4.0, 7.5))
    ap.add_argument('--page-losses', help='application log with "the page lost X ms ..., left as silence at T s" lines')
    ap.add_argument('--delay', type=float, default=5.0)
    a = ap.parse_args()
    data, ch = read_f32(a.wav, a.channels) if a.wav.endswith('.f32') else read_wav(a.wav)
    misses = read_ticks(a.ticks) if a.ticks else []
    if misses:
        data, misses = on_graph_time(data, misses)
    x = data[:, a.channel]
    n = len(x)
    print(f'{a.wav}: {n} frames = {n / RATE:.1f} s, {ch} channels')
    pk = peaks(data, ch)
    for c, (top, at, over, bursts, full) in enumerate(pk):
        print(f'  channel {c} peak {top:.4f} ({20 * np.log10(max(top, 1e-12)):+.2f} dBFS) at {at / RATE:.3f} s; '
              f'samples beyond full scale: {over} in {bursts} bursts; at full scale (|x| >= 0.9999): {full}')
    if a.ticks:
        # The graph's own time of the first frame: dumps and logged gaps line up with the
        # samples exactly, where the session's note of the start is some cycles early.
        for line in open(a.ticks):
            if line.strip() and not line.startswith('#'):
                first = int(line.split()[2]) / 1e9
                print(f'  first frame at {first:.3f} (monotonic; the session noted the start at {a.start})')
                a.start = first
                break
    if a.ticks:
        print(f'  recorder misses (ticks stepped past the buffer), left as silence on the graph\'s time: {len(misses)}, '
              f'{sum(m for _, m in misses)} frames (' + ', '.join(
                  f'{m} at {o / RATE:.3f} s' for o, m in misses[:40]) + ')')
    if ch > 1:
        m = min(n, RATE * 60)
        diff = np.max(np.abs(np.asarray(data[:m, 0]) - np.asarray(data[:m, 1])))
        print(f'  channels 0 and 1 differ by at most {diff:.2e} in the first minute')
    dumps = []
    if a.dumps and a.start is not None:
        for line in open(a.dumps, errors='replace'):
            if 'driver: dump at' in line:
                dumps.append(float(line.split('dump at')[1]) - a.start)
    print('  dump presses at (s into the recording):', ' '.join(f'{d:.2f}' for d in dumps) or 'none')
    def in_dump(t0, t1):
        return any(t1 >= d - 1.0 and t0 <= d + a.dump_after + 1.0 for d in dumps)

    # The silence left for the recorder's own misses is not the recording's.
    zr = [(s_, l) for s_, l in zero_runs(x)
          if not any(m > 0 and s_ < o + m and o < s_ + l for o, m in misses)]
    print(f'  runs of exact digital silence >= 16 samples: {len(zr)}')
    for s, l in zr[:50]:
        print(f'    at {s} ({s / RATE:.3f} s) length {l} (mod 1024: start {s % 1024}, len {l % 1024}; '
              f'mod 256: start {s % 256}){" [dump]" if in_dump(s / RATE, (s + l) / RATE) else ""}')

    report = {'frames': n, 'dumps': dumps, 'zero_runs': zr, 'tones': {},
              'peaks': [{'peak': p[0], 'at': p[1], 'over': p[2], 'bursts': p[3], 'full': p[4]} for p in pk],
              'recorder_misses': misses}
    allc = {f: windows(x, f) for f in a.tone}
    allph = {f: np.unwrap(np.angle(c)) for f, c in allc.items()}
    allamp = {f: np.abs(c) for f, c in allc.items()}
    allcourse = {f: phase_course(ph, MED) for f, ph in allph.items()}
    source = None
    if a.source_json:
        source = json.load(open(a.source_json))['tones'][str(float(a.source_tone))]['events']
    source_lag = None
    page_losses = []
    if a.page_losses and a.start is not None:
        import re
        for line in open(a.page_losses, errors='replace'):
            # The wording of this version, or of the recordings before it.
            m = re.search(r'source (\d+): the page lost ([\d.]+) ms.*, left as (?:a gap|silence) at ([\d.]+) s', line)
            if m:
                page_losses.append((int(m.group(1)), float(m.group(2)), float(m.group(3)) + a.delay - a.start, 'pageloss', None))
            m = re.search(r'source (\d+): (?:its stamps went|the page.s audio was held up) ([\d.]+) ms (?:further than a glide takes|more than a glide follows|more than the program delay leaves room for).*, left as (?:a gap|silence) at ([\d.]+) s', line)
            if m:
                # How long after its stamps the audio came, where the log says.
                c = re.search(r'it came (?:up to )?([\d.]+) s after its stamps', line)
                # Dropped: samples that came after their turn; otherwise a gap the stream moved
                # over, every sample placed (older logs do not say: taken as dropped).
                kind = 'moved' if 'none of it dropped' in line else 'shift'
                page_losses.append((int(m.group(1)), float(m.group(2)), float(m.group(3)) + a.delay - a.start, kind,
                                    float(c.group(1)) if c else None))
        print(f'  page gaps logged: {len(page_losses)} (' + ', '.join(
            f'src {sid} {kind} {ms:.1f} ms at {at:.2f} s' for sid, ms, at, kind, _ in page_losses[:40]) + ')')
    for f in a.tone:
        amp, ph = allamp[f], allph[f]
        t = (np.arange(len(ph)) + 0.5) * WIN / RATE
        mamp = running_median(amp, MED)
        mph, fph, _ = allcourse[f]
        famp = np.abs(amp / np.maximum(mamp, 1e-12) - 1) > 0.05
        bad = famp | fph
        edge = RATE // WIN  # the running median is one-sided in the first and last second
        bad[:edge] = False
        bad[-edge:] = False
        bad_edges = np.zeros(len(amp), dtype=bool)
        bad_edges[:edge] = True
        bad_edges[-edge:] = True
        idx = np.flatnonzero(bad)
        events = []
        for i in idx:
            if events and i - events[-1][1] <= 2:
                events[-1][1] = i
            else:
                events.append([i, i])
        # The microphone's own breaks come one lag later: the delay, the path, and the time
        # the control chain's recorder lost by then (a recorder that misses cycles falls
        # behind the graph), so the lag is followed along the recording: around each break,
        # the lag most breaks within a minute agree on (within 0.1 s).
        event_lag = {}
        if source is not None and f == a.source_tone:
            times = [ev_s * WIN / RATE for ev_s, _ in events]
            cands = [[tm - sv['t0'] for sv in source if a.source_lag[0] <= tm - sv['t0'] <= a.source_lag[1]]
                     for tm in times]
            def agreed(lags):
                """The lag most of these agree on (within 0.1 s), and how many do."""
                if not lags:
                    return None, 0
                counts = [sum(abs(m - l) <= 0.1 for m in lags) for l in lags]
                best = max(counts)
                return float(np.median([l for l, c in zip(lags, counts) if c == best])), best
            support = {}
            for i, tm in enumerate(times):
                lag, agreeing = agreed([l for j, tj in enumerate(times) if abs(tj - tm) <= 60 for l in cands[j]])
                if agreeing >= 3:
                    support[i] = lag
            # Where the source broke too seldom for that, the lag most breaks agree on.
            if not support:
                lag, agreeing = agreed([l for c in cands for l in c])
                if agreeing >= 2:
                    support = {i: lag for i, c in enumerate(cands) if any(abs(l - lag) <= 0.1 for l in c)}
            for i, tm in enumerate(times):
                if support:
                    k = min(support, key=lambda j: abs(times[j] - tm))
                    event_lag[events[i][0]] = support[k]
            if support:
                first, last = support[min(support)], support[max(support)]
                source_lag = first
                print(f'    source lag (followed): {first:.3f} s at {times[min(support)]:.0f} s, '
                      f'{last:.3f} s at {times[max(support)]:.0f} s'
                      + (' (the control chain fell behind the graph by the difference)' if abs(last - first) > 0.1 else ''))
        labelled = []
        for i, (s, e) in enumerate(events):
            # The windows between this break and its neighbours.
            lo = events[i - 1][1] + 2 if i > 0 else 0
            hi = events[i + 1][0] - 1 if i + 1 < len(events) else len(ph)
            t0, t1 = s * WIN / RATE, (e + 1) * WIN / RATE
            lab = 'other'
            if in_dump(t0, t1):
                lab = 'dump'
            else:
                zs = [(zs_, zl) for zs_, zl in zr if zs_ < (e + 1) * WIN + WIN and zs_ + zl > s * WIN - WIN]
                if zs and all(zl % 256 == 0 for _, zl in zs):
                    lab = 'cycle(%s)' % ','.join(f'{zl}@{zs_ % 1024}' for zs_, zl in zs)
                else:
                    lab = 'other'
            onset = locate_onset(x, s * WIN, (e + 1) * WIN, a.tone, a.tone.index(f))
            step = phase_step(ph, amp, allcourse[f][2], s, e, lo, hi)
            # A stamping recorder says itself where it missed buffers; only without one is a
            # whole-quantum step on the quantum grid taken for a recorder's skip.
            if lab == 'other' and step is not None and onset is not None and not a.ticks:
                st, ampok = step
                on_grid = min(onset % 256, 256 - onset % 256) <= 4
                for q in (256, 512, 768, 1024, 2048):
                    exp = 2 * np.pi * f * q / RATE
                    if ampok and on_grid and abs(((st - exp) + np.pi) % (2 * np.pi) - np.pi) < 0.15:
                        lab = f'skip{q}'
                        break
            if lab == 'other' and page_losses:
                src = 0 if f == a.source_tone else 2
                near = [(ms, at, kind) for (sid, ms, at, kind, _) in page_losses
                        if sid == src and -0.5 <= t0 - at <= 0.6]
                if near:
                    lab = '%s(%.1fms)' % (near[0][2], near[0][0])
                    # After a real loss the tone goes on in phase; where the page only held
                    # the samples back, it goes on that much later (nothing was lost).
                    if step is not None:
                        late = (-2 * np.pi * f * near[0][0] / 1000 - step[0] + np.pi) % (2 * np.pi) - np.pi
                        inph = (step[0] + np.pi) % (2 * np.pi) - np.pi
                        if abs(inph) < 0.3 and abs(late) < 0.3:
                            lab += '[either]'
                        elif abs(inph) < 0.3:
                            lab += '[in phase after]'
                        elif abs(late) < 0.3:
                            lab += '[all of it later]'
            if lab == 'other' and misses:
                near = [(o, m) for o, m in misses if s * WIN - 2 * WIN <= o <= (e + 1) * WIN + WIN]
                if near:
                    lab = 'recmiss(%s)' % ','.join(str(m) for _, m in near)
            if lab == 'other' and source_lag is not None and f == a.source_tone:
                lag = event_lag.get(s, source_lag)
                # The source's breaks this one lies on, one lag on: the page's processing
                # may flag the windows around a break wider than the source's own.
                near = [ev for ev in source if ev['t0'] - 0.1 <= t1 - lag and t0 - lag <= ev['t1'] + 0.1]
                # The source's own break comes through with the same phase step.
                same = [ev for ev in near if step is None or ev.get('step') is None or
                        abs((step[0] - ev['step'] + np.pi) % (2 * np.pi) - np.pi) <= 0.3]
                # Over a break of the source's a quarter second or longer, a step says
                # little (the page's processing reacts to the silence): one that this break
                # lies on, one lag on, is the source's.
                long_ = [ev for ev in near if ev['t1'] - ev['t0'] >= 0.25]
                if same:
                    lab = f"source(+{t0 - same[0]['t0']:.2f}s)"
                elif long_:
                    lab = f"source(+{lag:.2f}s, on its break of {long_[0]['t1'] - long_[0]['t0']:.2f} s)"
                elif near:
                    lab = f"other(a source break +{t0 - near[0]['t0']:.2f}s earlier stepped {near[0]['step']:+.2f} rad)"
                elif t0 < lag + 1.0:
                    # The source played this before its own recording began, or in the
                    # first second of it, where nothing is flagged.
                    lab = 'unjudged(source not yet recorded)'
            # With two tones: is the step one shift of the whole recording (both tones agree on
            # a number of samples) or this tone's own?
            shift = ''
            if len(a.tone) > 1 and step is not None and abs(step[0]) > 0.1:
                steps = {g: phase_step(allph[g], allamp[g], allcourse[g][2], s, e, lo, hi) for g in a.tone}
                if all(v is not None for v in steps.values()):
                    fits = [q for q in range(-4096, 4097, 256) if q and all(
                        abs(((steps[g][0] - 2 * np.pi * g * q / RATE) + np.pi) % (2 * np.pi) - np.pi) < 0.2
                        for g in a.tone)]
                    shift = (' both tones shifted %s samples (whole cycles)' % fits[:4]) if fits else \
                        ' no whole-cycle shift of both tones (' + ', '.join(f'{g:g} Hz {steps[g][0]:+.2f}' for g in a.tone) + ' rad)'
            st_ok = step is not None and step[1] and abs(step[0]) < 0.05
            others = [g for g in a.tone if g != f and np.any(allcourse[g][1][s:e + 1])]
            if others and lab == 'other':
                # Whole again afterwards, in phase and level, while another tone broke: the
                # other tone's break leaking into this tone's band.
                lab = ('leak(' if st_ok else 'other+') + ','.join(f'{g:g}' for g in others) + (')' if st_ok else '')
            worst_a = float(np.max(np.abs(amp[s:e + 1] / np.maximum(mamp[s:e + 1], 1e-12) - 1)))
            worst_p = float(np.max(np.abs(ph[s:e + 1] - mph[s:e + 1])))
            labelled.append({'t0': round(t0, 3), 't1': round(t1, 3), 'label': lab,
                             'shift': shift, 'onset': onset, 'step': None if step is None else round(step[0], 3),
                             'amp_dev': round(worst_a, 4), 'phase_dev': round(worst_p, 4)})
        counts = {}
        for ev in labelled:
            k = ev['label'].split('(')[0].split('+')[0].rstrip('?0123456789')
            counts[k] = counts.get(k, 0) + 1
        # Pitch per whole second outside dumps and events.
        bends = []
        bad_s = set()
        for ev in labelled:
            for sec in range(int(ev['t0']) - 1, int(ev['t1']) + 2):
                bad_s.add(sec)
        per = RATE // WIN  # 40 windows a second
        for sec in range(len(ph) // per):
            if sec in bad_s or in_dump(sec, sec + 1):
                continue
            seg = ph[sec * per:(sec + 1) * per]
            tt = t[sec * per:(sec + 1) * per]
            if np.median(amp[sec * per:(sec + 1) * per]) < 1e-4:
                continue
            slope = np.polyfit(tt, seg, 1)[0]
            bends.append((sec, slope / (2 * np.pi) / f))
        b = np.array([v for _, v in bends]) if bends else np.zeros(1)
        worst = max(bends, key=lambda v: abs(v[1])) if bends else (None, 0)
        med_amp = float(np.median(amp))
        print(f'  tone {f:g} Hz: amplitude median {med_amp:.4f} ({20 * np.log10(max(med_amp, 1e-12)):.1f} dBFS), '
              f'windows {len(ph)}, flagged {int(bad.sum())} (amp {int(famp.sum())}, phase {int(fph.sum())})')
        print(f'    events: {len(labelled)} {counts}')
        # Holes measured (the tone below half its steady level, outside dumps) beside the
        # page gaps the application logged for this tone's source, so a recording shows at a
        # glance whether each hole was one the application chose to leave. The steady level
        # is the level the tone holds in nine tenths of the recording's windows at the most
        # (its 90th percentile): against the running median a silence longer than half a
        # second would lower its own reference and go unmeasured, and against the median a
        # tone missing from most of the recording would find no hole at all.
        steady = float(np.percentile(amp[~bad_edges], 90)) if (~bad_edges).any() else 0.0
        low = (amp < 0.5 * steady) & ~bad_edges
        holes = []
        for i in np.flatnonzero(low):
            if holes and i == holes[-1][1] + 1:
                holes[-1][1] = i
            else:
                holes.append([i, i])
        holes = [(s_ * WIN / RATE, (e_ + 1) * WIN / RATE) for s_, e_ in holes]
        holes = [(t0, t1) for t0, t1 in holes if not in_dump(t0, t1)]
        hole_ms = sum(t1 - t0 for t0, t1 in holes) * 1000
        summary = f'    holes measured: {len(holes)}, {hole_ms:.0f} ms in all (in 25 ms windows)'
        report_gaps = {'holes': len(holes), 'hole_ms': hole_ms}
        if a.page_losses:
            src = 0 if f == a.source_tone else 2
            span = n / RATE
            # Only what the application left within this recording: its log runs from the
            # application's start, and a gap may begin before the recording does.
            mine = [(max(at, 0.0), min(at + ms / 1000, span), kind, came)
                    for (sid, ms, at, kind, came) in page_losses if sid == src]
            mine = [(t0, t1, kind, came) for t0, t1, kind, came in mine if t1 > t0]
            # Audio that came within the room the delay leaves (3 s at the most) could
            # still have aired: a gap left for it is ours, not the machine's.
            air = min(a.delay, 3.0)
            in_time = [(t0, t1, came) for t0, t1, kind, came in mine
                       if kind == 'shift' and came is not None and came < air]
            said = [came for _, _, kind, came in mine if kind == 'shift' and came is not None]
            lost = [t1 - t0 for t0, t1, kind, _ in mine if kind == 'pageloss']
            late = [t1 - t0 for t0, t1, kind, _ in mine if kind == 'shift']
            moved = [t1 - t0 for t0, t1, kind, _ in mine if kind == 'moved']
            summary += (f'; page gaps the application left in source {src} within the recording: '
                        f'{len(mine)}, {(sum(lost) + sum(late) + sum(moved)) * 1000:.1f} ms in all ({len(lost)} for '
                        f'samples the page lost, {sum(lost) * 1000:.1f} ms; {len(late)} held up beyond '
                        f'the room and dropped, {sum(late) * 1000:.1f} ms; {len(moved)} held up, moved '
                        f'over with every sample placed, {sum(moved) * 1000:.1f} ms)')
            if said:
                summary += (f'\n    audio dropped although it came within the {air:g} s the delay leaves '
                            f'(by the page\'s stamps): {len(in_time)} of {len(said)} runs, '
                            f'{sum(t1 - t0 for t0, t1, _ in in_time) * 1000:.0f} ms'
                            + (' (' + ', '.join(f'{t0:.3f}-{t1:.3f} s came {c:.3f} s' for t0, t1, c in in_time[:20]) + ')'
                               if in_time else '')
                            + f'; the dropped audio came {min(said):.3f} to {max(said):.3f} s after its stamps')
            # Each hole against what the application logged and what the recorder missed.
            # A gap's edges are read off the log to the millisecond, a hole's to a window:
            # 50 ms either side still counts as the same place.
            slack = 0.05
            def within(t0, t1, spans):
                return any(t0 < e + slack and s - slack < t1 for s, e in spans)
            missed = [(o / RATE, (o + m) / RATE) for o, m in misses if m > 0]
            kinds = {'pageloss': [], 'shift': [], 'recorder': [], 'source': [], 'unjudged': [],
                     'limiter': [], 'none': []}
            # The source's own breaks (the microphone's, found one lag later in its control),
            # and where its control cannot tell yet.
            own = [(ev['t0'], ev['t1']) for ev in labelled if ev['label'].startswith('source')]
            unjudged = [(ev['t0'], ev['t1']) for ev in labelled if ev['label'].startswith('unjudged')]
            # Another tone far above its own usual level: the program's limiter holds the
            # whole mix down with it (a page's voice processing lets a steady tone through
            # louder after a break of the microphone).
            loud_windows = np.zeros(len(amp), dtype=bool)
            for g in a.tone:
                if g != f:
                    other = allamp[g]
                    loud_windows |= other > 1.5 * float(np.percentile(other[~bad_edges], 90))
            loud = [(i * WIN / RATE, (i + 1) * WIN / RATE) for i in np.flatnonzero(loud_windows)]
            for t0, t1 in holes:
                if within(t0, t1, [(g0, g1) for g0, g1, k, _ in mine if k in ('shift', 'moved')]):
                    kinds['shift'].append((t0, t1))
                elif within(t0, t1, [(g0, g1) for g0, g1, k, _ in mine if k == 'pageloss']):
                    kinds['pageloss'].append((t0, t1))
                elif within(t0, t1, missed):
                    kinds['recorder'].append((t0, t1))
                elif within(t0, t1, own):
                    kinds['source'].append((t0, t1))
                elif within(t0, t1, unjudged):
                    kinds['unjudged'].append((t0, t1))
                elif within(t0, t1, loud):
                    kinds['limiter'].append((t0, t1))
                else:
                    kinds['none'].append((t0, t1))
            def total(spans):
                return f'{len(spans)}, {sum(e - s for s, e in spans) * 1000:.0f} ms'
            summary += (f'\n    holes at a gap held up beyond the room: {total(kinds["shift"])}; at a gap '
                        f'for samples the page lost: {total(kinds["pageloss"])}; where the recorder '
                        f'missed buffers: {total(kinds["recorder"])}; at a break of the source itself: '
                        f'{total(kinds["source"])}; before its control can judge: {total(kinds["unjudged"])}; '
                        f'while another tone was loud (the limiter): {total(kinds["limiter"])}; at nothing logged: '
                        f'{total(kinds["none"])}')
            if kinds['none']:
                summary += ' (' + ', '.join(f'{s:.3f}-{e:.3f} s' for s, e in kinds['none'][:20]) + ')'
            # And the other way: logged gaps where the tone was there all along say the
            # log and the recording do not line up (or the gap was not left after all).
            heard = [(g0, g1, k) for g0, g1, k, _ in mine
                     if g1 - g0 >= 2 * WIN / RATE and not within(g0 + slack, g1 - slack, holes)]
            summary += (f'\n    logged gaps with the tone there all along: {len(heard)}, '
                        f'{sum(g1 - g0 for g0, g1, _ in heard) * 1000:.0f} ms')
            if heard:
                summary += ' (' + ', '.join(f'{k} {g0:.3f}-{g1:.3f} s' for g0, g1, k in heard[:20]) + ')'
            report_gaps.update({'steady': steady,
                                'holes_by_cause': {k: len(v) for k, v in kinds.items()},
                                'holes_unlogged': kinds['none'],
                                'gaps_heard': heard, 'gaps_in_time': in_time})
        print(summary)
        for ev in labelled:
            if not ev['label'].startswith('dump'):
                on = ev['onset']
                ons = f"onset {on} (mod 256: {on % 256})" if on is not None else 'onset ?'
                stp = f"step {ev['step']:+.3f} rad" if ev['step'] is not None else 'step ?'
                print(f"      {ev['t0']:9.3f}-{ev['t1']:9.3f} s  {ev['label']:<22} amp dev {ev['amp_dev']:.3f}  phase dev {ev['phase_dev']:.3f} rad  {stp}  {ons}{ev['shift']}")
        dump_evs = [ev for ev in labelled if ev['label'] == 'dump']
        if dump_evs:
            print('      dump events: ' + '; '.join(f"{ev['t0']:.2f}-{ev['t1']:.2f}" for ev in dump_evs))
        print(f'    pitch over {len(bends)} judged seconds: median bend {np.median(b) * 100:+.4f} %, '
              f'median |bend| {np.median(np.abs(b)) * 100:.4f} %, worst {worst[1] * 100:+.4f} % at {worst[0]} s, '
              f'beyond 0.05 %: {int((np.abs(b) > 0.0005).sum())}, beyond 0.1 %: {int((np.abs(b) > 0.001).sum())}')
        # Whole-recording frequency from the phase over all clean windows.
        ok = ~bad
        if ok.sum() > 100:
            tot = np.polyfit(t[ok], ph[ok], 1)[0] / (2 * np.pi) / f
            print(f'    mean bend over the recording (linear fit of phase) {tot * 100:+.5f} %')
        report['tones'][str(f)] = {'events': labelled, 'counts': counts, 'median_amp': med_amp,
                                   'bend_median': float(np.median(b)), 'bend_worst': worst,
                                   'bends': bends, **report_gaps}
    if a.out:
        with open(a.out + '.json', 'w') as fo:
            json.dump(report, fo, indent=1, default=float)

if __name__ == '__main__':
    main()
