#!/usr/bin/env python3
"""Independent NumPy forward pass of the Silero VAD network in a ggml file.

Usage: silero_reference.py MODEL.bin AUDIO.wav FRAMES
Prints one speech probability per 512-sample frame (first FRAMES frames),
streamed with the LSTM state carried over. Written from the architecture,
in float64, with the STFT taken as the file's own convolution basis rather
than an FFT, so that it shares no numeric path with the C++ runtime.
"""
import struct
import sys
import wave

import numpy as np

TYPE_SIZES = {0: (4, np.float32), 1: (2, np.float16)}


def read_model(path):
    data = open(path, "rb").read()
    pos = 0

    def ints(count):
        nonlocal pos
        values = struct.unpack_from("<%di" % count, data, pos)
        pos += 4 * count
        return values

    (magic,) = struct.unpack_from("<I", data, 0)
    assert magic == 0x67676D6C, "bad magic"
    pos = 4
    (name_len,) = ints(1)
    pos += name_len
    ints(5)  # version, window, context
    (layers,) = ints(1)
    ints(3 * layers + 4)
    tensors = {}
    while pos < len(data):
        n_dims, name_len, ttype = ints(3)
        ne = ints(n_dims)
        name = data[pos:pos + name_len].decode()
        pos += name_len
        size, dtype = TYPE_SIZES[ttype]
        count = int(np.prod(ne)) if ne else 1
        values = np.frombuffer(data, dtype=dtype, count=count, offset=pos).astype(np.float64)
        pos += count * size
        # ggml ne is the reversed numpy shape.
        tensors[name] = values.reshape(tuple(reversed(ne))) if ne else values
    return tensors


def conv1d(x, weight, bias, stride):
    """x: [in, length]; weight: [out, in, 3]; padding 1."""
    padded = np.pad(x, ((0, 0), (1, 1)))
    length = (x.shape[1] + 2 - 3) // stride + 1
    out = np.empty((weight.shape[0], length))
    for p in range(length):
        window = padded[:, p * stride:p * stride + 3]
        out[:, p] = np.einsum("oct,ct->o", weight, window) + bias
    return out


def main():
    model_path, wav_path, frames = sys.argv[1], sys.argv[2], int(sys.argv[3])
    t = read_model(model_path)
    with wave.open(wav_path, "rb") as w:
        audio = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
    basis = t["_model.stft.forward_basis_buffer"].reshape(258, 256)
    w_ih, w_hh = t["_model.decoder.rnn.weight_ih"], t["_model.decoder.rnn.weight_hh"]
    b = t["_model.decoder.rnn.bias_ih"] + t["_model.decoder.rnn.bias_hh"]
    out_w = t["_model.decoder.decoder.2.weight"].reshape(128)
    out_b = float(t["_model.decoder.decoder.2.bias"].reshape(-1)[0])
    h = np.zeros(128)
    c = np.zeros(128)
    sigmoid = lambda v: 1.0 / (1.0 + np.exp(-v))
    for i in range(frames):
        chunk = audio[512 * i:512 * i + 512]
        chunk = np.concatenate([chunk, np.zeros(512 - len(chunk))])
        x = np.pad(chunk, 64, mode="reflect")
        stft = np.stack([basis @ x[128 * f:128 * f + 256] for f in range(4)], axis=1)  # [258, 4]
        feat = np.sqrt(stft[:129] ** 2 + stft[129:] ** 2)
        for layer, stride in enumerate((1, 2, 2, 1)):
            prefix = "_model.encoder.%d.reparam_conv." % layer
            feat = np.maximum(conv1d(feat, t[prefix + "weight"], t[prefix + "bias"], stride), 0.0)
        x_t = feat[:, 0]
        g = w_ih @ x_t + w_hh @ h + b
        gi, gf, gg, go = sigmoid(g[:128]), sigmoid(g[128:256]), np.tanh(g[256:384]), sigmoid(g[384:])
        c = gf * c + gi * gg
        h = go * np.tanh(c)
        print("%.6f" % sigmoid(out_w @ np.maximum(h, 0.0) + out_b))


if __name__ == "__main__":
    main()
