"""Normalised correlation, at the best lag, of a 16-bit mono WAV file with
raw 16-bit mono samples recorded from a device.

    correlate.py REF.wav RECORDED.raw
"""
import sys
import wave

import numpy as np

with wave.open(sys.argv[1]) as w:
    ref = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64)
rec = np.frombuffer(open(sys.argv[2], "rb").read(), dtype=np.int16).astype(np.float64)
n = len(ref) + len(rec)
size = 1 << (n - 1).bit_length()
xc = np.fft.irfft(np.fft.rfft(rec, size) * np.conj(np.fft.rfft(ref, size)), size)
lag = int(np.argmax(xc[: len(rec)]))
seg = rec[lag : lag + len(ref)]
r = ref[: len(seg)]
print("%.4f" % (np.dot(seg, r) / np.sqrt(np.dot(seg, seg) * np.dot(r, r) + 1e-9)))
