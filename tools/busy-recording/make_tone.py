#!/usr/bin/env python3
# Writes a mono 48 kHz s16 WAV of a steady sine: make_tone.py OUT FREQ SECONDS [AMPLITUDE]
import math, struct, sys, wave
out, freq, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
amp = float(sys.argv[4]) if len(sys.argv) > 4 else 0.5
rate = 48000
period = [int(round(32767 * amp * math.sin(2 * math.pi * freq * i / rate))) for i in range(rate)]
second = struct.pack('<%dh' % rate, *period)  # 1 kHz: a whole number of cycles per second
with wave.open(out, 'wb') as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    for _ in range(int(seconds)):
        w.writeframes(second)
