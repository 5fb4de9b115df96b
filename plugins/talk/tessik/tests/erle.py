"""Echo return loss enhancement in dB of a processed microphone WAV against
the microphone WAV, over the part after SKIP seconds.

    erle.py MIC.wav OUT.wav SKIP
"""
import sys
import wave

import numpy as np


def samples(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64)


mic, out = samples(sys.argv[1]), samples(sys.argv[2])
skip = int(float(sys.argv[3]) * 16000)
n = min(len(mic), len(out))
print("%.2f" % (10 * np.log10(np.sum(mic[skip:n] ** 2) / (1.0 + np.sum(out[skip:n] ** 2)))))
