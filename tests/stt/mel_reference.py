"""Whisper's log-mel spectrogram in NumPy, as the reference front end computes it.

Usage: mel_reference.py AUDIO_F32 N_MELS OUT_F32
AUDIO_F32 holds 16 kHz mono float32 samples; OUT_F32 receives n_mels rows of
frames (float32, band-major). The audio is followed by 30 s of silence, framed
with reflection at the start (torch.stft's centre padding), a periodic Hann
window of 400 and a hop of 160; the last frame is dropped as the reference does.
The filters are the area-normalised Slaney mel filters from 0 to 8000 Hz.
"""
import sys

import numpy as np

SAMPLE_RATE, N_FFT, HOP = 16000, 400, 160


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    log_region = f >= 1000.0
    mel = f / (200.0 / 3.0)
    mel[log_region] = 15.0 + np.log(f[log_region] / 1000.0) / (np.log(6.4) / 27.0)
    return mel


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f = m * (200.0 / 3.0)
    log_region = m >= 15.0
    f[log_region] = 1000.0 * np.exp((np.log(6.4) / 27.0) * (m[log_region] - 15.0))
    return f


def slaney_filters(n_mels):
    bins = np.fft.rfftfreq(N_FFT, 1.0 / SAMPLE_RATE)
    edges = mel_to_hz(np.linspace(hz_to_mel(np.array([0.0]))[0], hz_to_mel(np.array([8000.0]))[0], n_mels + 2))
    widths = np.diff(edges)
    ramps = edges[:, None] - bins[None, :]
    lower = -ramps[:-2] / widths[:-1, None]
    upper = ramps[2:] / widths[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    return weights * (2.0 / (edges[2:] - edges[:-2]))[:, None]


def log_mel(audio, n_mels):
    audio = np.concatenate([audio.astype(np.float64), np.zeros(30 * SAMPLE_RATE)])
    padded = np.pad(audio, N_FFT // 2, mode="reflect")
    n_frames = 1 + (len(padded) - N_FFT) // HOP
    frames = np.lib.stride_tricks.as_strided(
        padded, shape=(n_frames, N_FFT), strides=(padded.strides[0] * HOP, padded.strides[0]))
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT)
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
    power = power[:-1]
    mel = slaney_filters(n_mels) @ power.T
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


def main():
    audio = np.fromfile(sys.argv[1], dtype=np.float32)
    log_mel(audio, int(sys.argv[2])).astype(np.float32).tofile(sys.argv[3])


if __name__ == "__main__":
    main()
