#!/usr/bin/env python3
"""Independent NumPy forward pass of a Whisper ggml model file, for the tests.

Reads the file itself (header, filters, tensors; dequantises every block type),
then computes from 16 kHz f32 audio: the log-mel spectrogram, the encoder over
n_ctx positions and the decoder's logits for a token sequence, written out as
raw little-endian float32 files. Where a decoder weight is quantised, its input
rows are first rounded to 8-bit blocks of 32 values with one scale each, as the
runtime's integer dot products see them; the cross-attention keys (scaled by
d^-1/4) and values are rounded to f16 as the runtime keeps them.

usage: whisper_reference.py AUDIO_F32 N_CTX TOKENS(comma-separated) OUT_DIR MODEL...
outputs: mel.f32 (n_mels x n_len, from the first model's filters) and, for the
i-th model, encoder-i.f32 (n_ctx x S) and logits-i.f32 (one row per token)
"""
import struct
import sys

import numpy as np


def f16(raw):
    return np.frombuffer(raw, dtype="<f2").astype(np.float32)


BLOCK = {2: 18, 3: 20, 6: 22, 7: 24, 8: 34}


def dequantise(ttype, raw, count):
    if ttype == 0:
        return np.frombuffer(raw, dtype="<f4").astype(np.float32)
    if ttype == 1:
        return f16(raw)
    nblocks = count // 32
    b = np.frombuffer(raw, dtype=np.uint8).reshape(nblocks, BLOCK[ttype])
    d = f16(b[:, 0:2].tobytes()).reshape(nblocks, 1)
    if ttype == 8:
        q = b[:, 2:34].view(np.int8).astype(np.float32)
        return (q * d).reshape(-1)
    offset = 2
    m = None
    if ttype in (3, 7):
        m = f16(b[:, 2:4].tobytes()).reshape(nblocks, 1)
        offset = 4
    high = None
    if ttype in (6, 7):
        qh = b[:, offset:offset + 4].copy().view("<u4").reshape(nblocks, 1)
        high = ((qh >> np.arange(32, dtype=np.uint32)) & 1).astype(np.int32)
        offset += 4
    qs = b[:, offset:offset + 16].astype(np.int32)
    q = np.concatenate([qs & 0x0F, qs >> 4], axis=1)
    if high is not None:
        q = q | (high << 4)
    q = q.astype(np.float32)
    if ttype == 2:
        x = (q - 8) * d
    elif ttype == 6:
        x = (q - 16) * d
    else:
        x = q * d + m
    return x.reshape(-1)


def read_model(path):
    data = open(path, "rb").read()
    at = 0

    def ints(n):
        nonlocal at
        v = struct.unpack_from("<%di" % n, data, at)
        at += 4 * n
        return v

    (magic,) = struct.unpack_from("<I", data, 0)
    assert magic == 0x67676D6C
    at = 4
    hp = ints(11)
    n_mel, n_fft = ints(2)
    filters = np.frombuffer(data, dtype="<f4", count=n_mel * n_fft, offset=at).reshape(n_mel, n_fft)
    at += 4 * n_mel * n_fft
    (count,) = ints(1)
    for _ in range(count):
        (length,) = ints(1)
        at += length
    tensors = {}
    types = {}
    while at < len(data):
        n_dims, name_len, ttype = ints(3)
        ne = list(ints(n_dims))
        name = data[at:at + name_len].decode()
        at += name_len
        n = int(np.prod(ne)) if ne else 1
        size = n * 4 if ttype == 0 else n * 2 if ttype == 1 else n // 32 * BLOCK[ttype]
        values = dequantise(ttype, data[at:at + size], n)
        at += size
        tensors[name] = values.reshape(list(reversed(ne)) if ne else [1])
        types[name] = ttype
    return hp, filters.astype(np.float64), tensors, types


def half(x):
    return x.astype(np.float16).astype(np.float64)


def q8_rows(x):
    """Each row in blocks of 32: scale = max|x| / 127, values rounded to int8."""
    blocks = x.astype(np.float32).reshape(x.shape[0], -1, 32)
    amax = np.abs(blocks).max(axis=2, keepdims=True)
    scale = amax / np.float32(127)
    inverse = np.where(amax > 0, np.float32(127) / np.where(amax > 0, amax, np.float32(1)), np.float32(0))
    q = np.clip(np.rint(blocks * inverse.astype(np.float32)), -127, 127)
    return (q * scale).reshape(x.shape).astype(np.float64)


def log_mel(samples, filters):
    n = len(samples)
    buffer = np.zeros(n + 480000 + 400, dtype=np.float64)
    buffer[200:200 + n] = samples
    r = min(200, n - 1)
    for k in range(1, r + 1):
        buffer[200 - k] = samples[k]
    n_len = (len(buffer) - 400) // 160
    computed = min((n + 200) // 160 + 1, n_len)
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 400))
    mel = np.full((filters.shape[0], n_len), -10.0)
    idx = np.arange(computed)[:, None] * 160 + np.arange(400)[None, :]
    frames = buffer[idx]
    frames[idx >= n + 200] = 0.0
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
    m = power @ filters.T
    mel[:, :computed] = np.log10(np.maximum(m, 1e-10)).T
    mel = np.maximum(mel, mel.max() - 8.0)
    return (mel + 4.0) / 4.0


def layer_norm(x, w, b):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w + b


def gelu(x):
    return 0.5 * x * (1 + np.tanh(0.7978845608 * (x + 0.044715 * x ** 3)))


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def conv1d(x, w, b, stride):
    # x: channels x length; w: out x in x 3 (PyTorch layout); padding 1
    c, length = x.shape
    padded = np.pad(x, ((0, 0), (1, 1)))
    out_len = (length + 2 - 3) // stride + 1
    cols = np.stack([padded[:, i * stride:i * stride + 3].reshape(-1) for i in range(out_len)])
    return (cols @ w.reshape(w.shape[0], -1).T + b.reshape(-1)).T


def attention(q, k, v, heads, mask=None):
    n_q, s = q.shape
    d = s // heads
    out = np.zeros_like(q)
    for h in range(heads):
        sl = slice(h * d, (h + 1) * d)
        scores = q[:, sl] @ k[:, sl].T / np.sqrt(d)
        if mask is not None:
            scores = scores + mask
        out[:, sl] = softmax(scores) @ v[:, sl]
    return out


def main():
    audio_path, n_ctx, tokens, out_dir = sys.argv[1:5]
    n_ctx = int(n_ctx)
    tokens = [int(t) for t in tokens.split(",")]
    samples = np.fromfile(audio_path, dtype="<f4").astype(np.float64)
    mel = None
    for index, model in enumerate(sys.argv[5:]):
        hp, filters, t, types = read_model(model)
        if mel is None:
            mel = log_mel(samples, filters)
            mel.astype("<f4").tofile(out_dir + "/mel.f32")
        forward(hp, t, types, mel, n_ctx, tokens, out_dir, index)


def forward(hp, t, types, mel, n_ctx, tokens, out_dir, index):
    t = {k: v.astype(np.float64) for k, v in t.items()}

    def dec(h, name):
        """h @ W^T for a decoder weight, with h in 8-bit blocks when W is quantised."""
        return (q8_rows(h) if types[name] >= 2 else h) @ t[name].T

    n_vocab, _, s, heads, n_audio_layer, _, _, _, n_text_layer, n_mels, _ = hp

    window = np.zeros((n_mels, 2 * n_ctx))
    avail = min(2 * n_ctx, mel.shape[1])
    window[:, :avail] = mel[:, :avail]
    x = gelu(conv1d(window, t["encoder.conv1.weight"], t["encoder.conv1.bias"], 1))
    x = gelu(conv1d(x, t["encoder.conv2.weight"], t["encoder.conv2.bias"], 2)).T
    x = x + t["encoder.positional_embedding"][:n_ctx]
    for i in range(n_audio_layer):
        p = "encoder.blocks.%d." % i
        h = layer_norm(x, t[p + "attn_ln.weight"], t[p + "attn_ln.bias"])
        q = h @ t[p + "attn.query.weight"].T + t[p + "attn.query.bias"]
        k = h @ t[p + "attn.key.weight"].T
        v = h @ t[p + "attn.value.weight"].T + t[p + "attn.value.bias"]
        x = x + attention(q, k, v, heads) @ t[p + "attn.out.weight"].T + t[p + "attn.out.bias"]
        h = layer_norm(x, t[p + "mlp_ln.weight"], t[p + "mlp_ln.bias"])
        h = gelu(h @ t[p + "mlp.0.weight"].T + t[p + "mlp.0.bias"])
        x = x + h @ t[p + "mlp.2.weight"].T + t[p + "mlp.2.bias"]
    enc = layer_norm(x, t["encoder.ln_post.weight"], t["encoder.ln_post.bias"])
    enc.astype("<f4").tofile("%s/encoder-%d.f32" % (out_dir, index))

    n = len(tokens)
    scale = float(s // heads) ** -0.25
    emb = t["decoder.token_embedding.weight"]
    x = emb[tokens] + t["decoder.positional_embedding"][:n]
    mask = np.triu(np.full((n, n), -np.inf), 1)
    for i in range(n_text_layer):
        p = "decoder.blocks.%d." % i
        h = layer_norm(x, t[p + "attn_ln.weight"], t[p + "attn_ln.bias"])
        q = dec(h, p + "attn.query.weight") + t[p + "attn.query.bias"]
        k = dec(h, p + "attn.key.weight")
        v = dec(h, p + "attn.value.weight") + t[p + "attn.value.bias"]
        x = x + dec(attention(q, k, v, heads, mask), p + "attn.out.weight") + t[p + "attn.out.bias"]
        h = layer_norm(x, t[p + "cross_attn_ln.weight"], t[p + "cross_attn_ln.bias"])
        q = dec(h, p + "cross_attn.query.weight") + t[p + "cross_attn.query.bias"]
        k = half(enc @ t[p + "cross_attn.key.weight"].T * scale) / scale
        v = half(enc @ t[p + "cross_attn.value.weight"].T + t[p + "cross_attn.value.bias"])
        x = x + dec(attention(q, k, v, heads), p + "cross_attn.out.weight") + t[p + "cross_attn.out.bias"]
        h = layer_norm(x, t[p + "mlp_ln.weight"], t[p + "mlp_ln.bias"])
        h = gelu(dec(h, p + "mlp.0.weight") + t[p + "mlp.0.bias"])
        x = x + dec(h, p + "mlp.2.weight") + t[p + "mlp.2.bias"]
    x = layer_norm(x, t["decoder.ln.weight"], t["decoder.ln.bias"])
    logits = dec(x, "decoder.token_embedding.weight")
    logits.astype("<f4").tofile("%s/logits-%d.f32" % (out_dir, index))


if __name__ == "__main__":
    main()
