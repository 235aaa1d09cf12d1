"""Inference networks of the spectrogram-to-audio neural road.

Loaded by the interpreter that runs the pipeline child and the GPU probe
(a user's tensor-library environment or the vocoder component's own), from
the folder of those scripts. Inference only: no training code lives here.

- VisibleMelNAFNet: the mel-repair network. It predicts a correction of the
  vocoder's log-mel features, keeps it only in bands the picture showed in
  full and puts the floor value in bands it did not show at all.
- ParameterRegressor: window length and dB range of a spectrogram picture.
  The worker evaluates the same network without a tensor library; this
  definition fixes its shapes and weight names.

Tensors are single precision, laid out batch, channels, height, width; in the
repair network height is the mel axis and width the frame axis.
"""

import math

import torch
from torch import nn
from torch.nn import functional as F

LOG_FLOOR = math.log(1e-5)
CONDITIONS = 6
SHAPE_MISMATCH = "Frontend or condition shape mismatch"


class ChannelNorm(nn.Module):
    """Layer normalisation over the channels at every position."""

    def __init__(self, channels):
        super().__init__()
        self.norm = nn.LayerNorm(channels, eps=1e-6)

    def forward(self, x):
        return self.norm(x.permute(0, 2, 3, 1)).permute(0, 3, 1, 2)


def gate(x):
    a, b = x.chunk(2, dim=1)
    return a * b


class NAFBlock(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.norm1 = ChannelNorm(c)
        self.norm2 = ChannelNorm(c)
        self.expand = nn.Conv2d(c, 2 * c, 1)
        self.depthwise = nn.Conv2d(2 * c, 2 * c, 3, padding=1, groups=2 * c)
        self.attention = nn.Conv2d(c, c, 1)
        self.project = nn.Conv2d(c, c, 1)
        self.ffn1 = nn.Conv2d(c, 2 * c, 1)
        self.ffn2 = nn.Conv2d(c, c, 1)
        self.beta = nn.Parameter(torch.zeros(1, c, 1, 1))
        self.gamma = nn.Parameter(torch.zeros(1, c, 1, 1))

    def forward(self, x, mask):
        z = gate(self.depthwise(self.expand(self.norm1(x))))
        # Masked mean over all positions: padding does not count.
        weight = mask.sum(dim=(2, 3), keepdim=True).clamp(min=1.0)
        summary = (z * mask).sum(dim=(2, 3), keepdim=True) / weight
        x = x + self.beta * self.project(z * self.attention(summary))
        return x + self.gamma * self.ffn2(gate(self.ffn1(self.norm2(x))))


class ConditionalNAFNet(nn.Module):
    def __init__(self, num_mels=100, width=24, depths=(2, 2, 4), middle=4):
        super().__init__()
        self.num_mels = int(num_mels)
        self.factor = 2 ** len(depths)
        self.intro = nn.Conv2d(3 + CONDITIONS, width, 3, padding=1)
        self.enc = nn.ModuleList()
        self.down = nn.ModuleList()
        c = width
        for depth in depths:
            self.enc.append(nn.ModuleList([NAFBlock(c) for _ in range(depth)]))
            self.down.append(nn.Conv2d(c, 2 * c, 2, stride=2))
            c *= 2
        self.middle = nn.ModuleList([NAFBlock(c) for _ in range(middle)])
        self.up = nn.ModuleList()
        self.dec = nn.ModuleList()
        for depth in reversed(depths):
            self.up.append(nn.Sequential(nn.Conv2d(c, 2 * c, 1), nn.PixelShuffle(2)))
            c //= 2
            self.dec.append(nn.ModuleList([NAFBlock(c) for _ in range(depth)]))
        self.out = nn.Conv2d(width, 1, 3, padding=1)
        nn.init.zeros_(self.out.weight)
        nn.init.zeros_(self.out.bias)

    def padded(self, base, conditions, coverage, valid):
        """The 9 input planes and the mask, padded to whole multiples of the factor."""
        if base.dim() != 3 or base.shape[1] != self.num_mels or conditions.dim() != 2 or \
                conditions.shape[0] != base.shape[0] or conditions.shape[1] != CONDITIONS or \
                tuple(coverage.shape) != (base.shape[0], base.shape[1]):
            raise ValueError(SHAPE_MISMATCH)
        b, f, t = base.shape
        rows = torch.arange(f, dtype=base.dtype, device=base.device) / max(f - 1, 1)
        planes = [
            (base / 5.0).unsqueeze(1),
            coverage.to(base.dtype).view(b, 1, f, 1).expand(b, 1, f, t),
            rows.view(1, 1, f, 1).expand(b, 1, f, t),
        ]
        for k in range(CONDITIONS):
            planes.append(conditions[:, k].to(base.dtype).view(b, 1, 1, 1).expand(b, 1, f, t))
        x = torch.cat(planes, dim=1)
        if valid is None:
            mask = torch.ones((b, 1, f, t), dtype=base.dtype, device=base.device)
        else:
            mask = valid.to(base.dtype).view(b, 1, 1, t).expand(b, 1, f, t)
        pad_f = (-f) % self.factor
        pad_t = (-t) % self.factor
        if pad_f or pad_t:
            x = F.pad(x, (0, pad_t, 0, pad_f), mode="replicate")
            mask = F.pad(mask, (0, pad_t, 0, pad_f), value=0.0)
        return x, mask

    def forward(self, base, conditions, coverage, valid=None):
        _, f, t = base.shape if base.dim() == 3 else (0, -1, -1)
        x, mask = self.padded(base, conditions, coverage, valid)
        x = self.intro(x)
        skips = []
        for blocks, down in zip(self.enc, self.down):
            for block in blocks:
                x = block(x, mask)
            skips.append((x, mask))
            x = down(x)
            mask = F.avg_pool2d(mask, 2)
        for block in self.middle:
            x = block(x, mask)
        for up, blocks in zip(self.up, self.dec):
            skip, mask = skips.pop()
            x = up(x) + skip
            for block in blocks:
                x = block(x, mask)
        x = self.out(x)[:, 0, :f, :t]
        return x + base


class VisibleMelNAFNet(ConditionalNAFNet):
    representation = "initial-mel-restoration-visible-v1"

    def forward(self, base, conditions, coverage, valid=None):
        predicted = super().forward(base, conditions, coverage, valid)
        keep = (coverage >= 0.9999).unsqueeze(-1)
        out = torch.where(keep, predicted, base)
        hidden = (coverage == 0).unsqueeze(-1)
        return torch.where(hidden, torch.full_like(out, LOG_FLOOR), out)


class ParameterRegressor(nn.Module):
    def __init__(self):
        super().__init__()
        layers = []
        channels = 1
        for width in (16, 24, 32, 48):
            layers += [nn.Conv2d(channels, width, 3, stride=2, padding=1), nn.GroupNorm(4, width, eps=1e-5), nn.SiLU()]
            channels = width
        layers.append(nn.AdaptiveAvgPool2d((3, 4)))
        self.encoder = nn.Sequential(*layers)
        self.head = nn.Sequential(nn.Linear(48 * 3 * 4 + 4, 96), nn.SiLU(), nn.Dropout(0.1), nn.Linear(96, 2))

    def forward(self, x, m):
        return self.head(torch.cat([self.encoder(x).flatten(1), m], dim=1))

    @staticmethod
    def physical(z):
        """Window length in ms and dynamic range in dB."""
        scale = torch.tensor([10.0, 60.0], dtype=z.dtype, device=z.device)
        return torch.pow(2.0, z) * scale
