"""The recognition and speaker-embedding networks as the engine runs them.

Two forms of one network:
- `QNet` (PyTorch) for training: float arithmetic that follows the engine's
  fixed-point steps, with weights kept inside the int8 Q7 range and, when
  `fake_quant` is on, every weight, bias, gate input, cell and hidden value
  rounded to the engine's grid (straight-through gradients).
- `IntNet` (NumPy) for checking: the engine's integer arithmetic step by step
  (int8 Q7 weights, Q10 activations, Q15 gates, the sigmoid table with its
  interpolation, sat16, arithmetic shifts), which must reproduce the engine's
  posteriors exactly.
"""
import math

import numpy as np
import torch
import torch.nn as nn

Q7 = 128.0
Q10 = 1024.0
WMAX = 127.0 / 128.0


def _ste_round(x):
    return x + (torch.round(x) - x).detach()


def fq_weight(w):
    return _ste_round(torch.clamp(w, -1.0, WMAX) * Q7) / Q7


def fq_act(x):
    """Q10 with sat16: the engine's linear outputs, cell and hidden values."""
    x = torch.clamp(x, -32.0, 32767.0 / Q10)
    return x + (torch.floor(x * Q10) / Q10 - x).detach()


class QNet(nn.Module):
    def __init__(self, inputs, hidden, layers, outputs):
        super().__init__()
        self.hidden, self.layers = hidden, layers
        self.fake_quant = False
        self.w_in, self.b_in, self.w_rec, self.b_rec = (nn.ParameterList() for _ in range(4))
        for i in range(layers):
            d = inputs if i == 0 else hidden
            for _direction in range(2):
                k = 1.0 / math.sqrt(d + hidden)
                self.w_in.append(nn.Parameter(torch.empty(3 * hidden, d).uniform_(-k, k)))
                self.b_in.append(nn.Parameter(torch.zeros(3 * hidden)))
                self.w_rec.append(nn.Parameter(torch.empty(3 * hidden, hidden).uniform_(-k, k)))
                b = torch.zeros(3 * hidden)
                b[:hidden] = -1.0  # update gate starts mostly closed: long memory
                self.b_rec.append(nn.Parameter(b))
        k = 1.0 / math.sqrt(hidden)
        self.w_out = nn.Parameter(torch.empty(outputs, hidden).uniform_(-k, k))
        self.b_out = nn.Parameter(torch.zeros(outputs))

    def clamp_(self):
        with torch.no_grad():
            for p in self.parameters():
                p.clamp_(-1.0, WMAX)

    def _w(self, p):
        return fq_weight(p) if self.fake_quant else p

    def _a(self, x):
        return fq_act(x) if self.fake_quant else torch.clamp(x, -32.0, 32.0)

    def _direction(self, x, j):
        """x: (T, B, D) already in processing order. Returns (T, B, H)."""
        H = self.hidden
        proj = self._a(torch.matmul(x, self._w(self.w_in[j]).t()) + self._w(self.b_in[j]))
        pz, pg, po = proj.split(H, dim=2)
        pz, pg, po = pz.unbind(0), pg.unbind(0), po.unbind(0)
        w_rec = self._w(self.w_rec[j]).t()
        b_rec = self._w(self.b_rec[j])
        T, B = x.shape[0], x.shape[1]
        h = x.new_zeros(B, H)
        c = x.new_zeros(B, H)
        out = []
        for t in range(T):
            r = torch.matmul(h, w_rec) + b_rec
            rz, rg, ro = r.split(H, dim=1)
            z = torch.sigmoid(self._a(pz[t] + rz))
            g = torch.tanh(self._a(pg[t] + rg))
            o = torch.sigmoid(self._a(po[t] + ro))
            c = self._a((1.0 - z) * c + z * g)
            h = torch.tanh(c) * o
            if self.fake_quant:
                h = fq_act(h)
            out.append(h)
        return torch.stack(out)

    def forward(self, x, lengths):
        """x: (T, B, D) normalised features (real values); lengths: (B,) frames."""
        T = x.shape[0]
        t_idx = torch.arange(T).unsqueeze(1)
        rev = torch.where(t_idx < lengths.unsqueeze(0), lengths.unsqueeze(0) - 1 - t_idx, t_idx)
        for i in range(self.layers):
            f = self._direction(x, 2 * i)
            xr = x.gather(0, rev.unsqueeze(2).expand_as(x))
            b = self._direction(xr, 2 * i + 1)
            b = b.gather(0, rev.unsqueeze(2).expand_as(b))
            x = f + b
            if self.fake_quant:
                x = fq_act(x)
        return self._a(torch.matmul(x, self._w(self.w_out).t()) + self._w(self.b_out))

    def int_params(self):
        """int8 weights and biases as the model file stores them."""
        q = lambda p: np.clip(np.round(p.detach().numpy() * Q7), -128, 127).astype(np.int8)
        layers = []
        for j in range(2 * self.layers):
            layers.append((q(self.w_in[j]), q(self.b_in[j]), q(self.w_rec[j]), q(self.b_rec[j])))
        return layers, (q(self.w_out), q(self.b_out))


# --- the engine's integer arithmetic -------------------------------------

def _sigmoid_table():
    t = np.zeros(257, dtype=np.int64)
    for k in range(128):
        t[k] = round(32767 / (1 + math.exp(-k / 16)))
    for k in range(128, 256):
        t[k] = round(32767 / (1 + math.exp(-(k - 256) / 16)))
    t[256] = 16384
    return t


SIG = _sigmoid_table()


def sat16(v):
    return np.clip(v, -32768, 32767)


def sigmoid_q15(x):
    b = np.clip(x.astype(np.int64), -8192, 8128)
    u = b & 0x3FFF
    i = u >> 6
    f = u & 63
    j = (u + 63) >> 6
    return (SIG[i] * (64 - f) + SIG[j] * f) >> 6


def tanh_q15(x):
    x = x.astype(np.int64)
    d = np.where(x < 16384, np.maximum(2 * x, -32768), 32767)
    return 2 * sigmoid_q15(d) - 32768


def linear(x, w, b):
    """x: (..., in) int; w: (out, in) int8; b: (out,) int8 -> sat16 Q10."""
    acc = 1024 * b.astype(np.int64) + x.astype(np.int64) @ w.astype(np.int64).T
    acc = ((acc + 2 ** 31) % 2 ** 32) - 2 ** 31  # 32-bit accumulator
    return sat16((acc + 64) >> 7)


def normalise(feats, offset, scale):
    """feats: (rows, 80) int16 as two hops of 40; offset/scale: 40 int16."""
    x = feats.reshape(-1, 40).astype(np.int64)
    y = sat16(((x - offset.astype(np.int64)) * scale.astype(np.int64)) >> 10)
    return y.reshape(feats.shape)


def int_direction(x, w_in, b_in, w_rec, b_rec):
    H = w_rec.shape[1]
    T = x.shape[0]
    proj = linear(x, w_in, b_in)
    h = np.zeros(H, dtype=np.int64)
    c = np.zeros(H, dtype=np.int64)
    out = np.zeros((T, H), dtype=np.int64)
    for t in range(T):
        g_all = sat16(proj[t] + ((1024 * b_rec.astype(np.int64) + w_rec.astype(np.int64) @ h + 64) >> 7))
        z = sigmoid_q15(g_all[:H])
        g = tanh_q15(g_all[H:2 * H])
        o = sigmoid_q15(g_all[2 * H:])
        c = sat16(((c * (32767 - z) + 16384) >> 15) + ((z * g + 524288) >> 20))
        h = (tanh_q15(c) * o + 524288) >> 20
        out[t] = h
    return out


def int_network(feats, layers, output):
    """feats: (T, 80) normalised int16 -> (T, C) int16 logits."""
    x = feats.astype(np.int64)
    for i in range(len(layers) // 2):
        f = int_direction(x, *layers[2 * i])
        b = int_direction(x[::-1], *layers[2 * i + 1])[::-1]
        x = sat16(f + b)
    return linear(x, *output)


def exp_tables():
    F = np.array([round((2 ** 31 - 1) * math.exp(-k / 1024)) for k in range(128)], dtype=object)
    C = np.array([round((2 ** 31 - 1) * math.exp(-k / 8)) for k in range(128)], dtype=object)
    return F, C


_F, _C = exp_tables()


def softmax_q31(logits):
    """Row-wise softmax exactly as the engine computes it (int32 Q31)."""
    out = np.zeros(logits.shape, dtype=np.int64)
    for r, row in enumerate(logits.astype(np.int64)):
        m = row.max()
        vals = []
        for x in row:
            d = int(x - m)
            if d < -32767:
                vals.append(242)
            else:
                g = min(-d, 16383)
                vals.append((int(_F[g & 127]) * int(_C[g >> 7]) + 2 ** 30) >> 31)
        S = sum(vals)
        q = min(max((2 ** 62) // S, -2 ** 31), 2 ** 31 - 1)
        for k, v in enumerate(vals):
            out[r, k] = 2 ** 31 - 1 if q * v > 4611686017353646079 else (q * v + 2 ** 30) >> 31
    return out
