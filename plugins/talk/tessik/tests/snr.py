"""SNR of a WAV file against a raw reference, after the best delay.

usage: snr.py OURS.wav REF.raw REF_TYPE CHANNELS
REF_TYPE is f32 or s16 (native order, as sox writes raw). Prints the SNR in
dB of every channel of OURS against the reference's first channel, one per
line. Resamplers delay by a fraction of a sample, so the delay is searched
finely; the edges, where the filters start and stop, are left out.
"""
import struct
import sys

import numpy as np


def read_wav(path):
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", "not a RIFF WAVE file"
    pos, fmt, pcm = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif cid == b"data":
            pcm = body
        pos += 8 + size + (size & 1)
    tag, channels, _, _, _, bits = fmt
    dtype = {(3, 32): "<f4", (1, 16): "<i2"}[(tag, bits)]
    x = np.frombuffer(pcm, dtype=dtype).astype(np.float64)
    if dtype == "<i2":
        x /= 32768.0
    return x.reshape(-1, channels)


def shifted(x, delay):
    """x delayed by a fractional number of samples (circular, through the FFT)."""
    n = len(x)
    w = np.fft.rfftfreq(n)
    return np.fft.irfft(np.fft.rfft(x) * np.exp(-2j * np.pi * w * delay), n)


def best_snr(ours, ref):
    n = min(len(ours), len(ref))
    ours, ref = ours[:n], ref[:n]
    corr = np.fft.irfft(np.fft.rfft(ours) * np.conj(np.fft.rfft(ref)), n)
    lag = int(np.argmax(corr))
    if lag > n // 2:
        lag -= n
    edge = n // 10 + abs(lag) + 64
    middle = slice(edge, n - edge)

    def snr(d):
        r = shifted(ref, d)[middle]
        e = ours[middle] - r
        return 10 * np.log10(np.sum(r * r) / max(np.sum(e * e), 1e-30))

    best_d, best = lag, snr(lag)
    step = 0.5
    while step > 0.001:
        for d in (best_d - step, best_d + step):
            s = snr(d)
            if s > best:
                best_d, best = d, s
        step /= 2
    return best


def main():
    ours_path, ref_path, ref_type, channels = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    ours = read_wav(ours_path)
    raw = open(ref_path, "rb").read()
    ref = np.frombuffer(raw, dtype="=f4" if ref_type == "f32" else "=i2").astype(np.float64)
    if ref_type == "s16":
        ref /= 32768.0
    ref = ref.reshape(-1, channels)[:, 0]
    for c in range(ours.shape[1]):
        print("%.2f" % best_snr(ours[:, c], ref))


main()
