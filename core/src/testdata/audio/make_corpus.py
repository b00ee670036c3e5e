#!/usr/bin/python3
"""Writes corpus/: small WAV files, well-formed and hostile, replayed by
audio_test. The name's prefix is the expected outcome: "ok-" reads at
16 kHz, "rate-<n>-" reads but is refused with rate n, "bad-" cannot be read.
Run it from this directory after adding a case; commit its output."""
import os
import struct

def u16(v): return struct.pack('<H', v & 0xFFFF)
def u32(v): return struct.pack('<I', v & 0xFFFFFFFF)
def chunk(cid, body, size=None): return cid + u32(len(body) if size is None else size) + body

def fmt(rate=16000, ch=1, bits=16, tag=1, byte_rate=None, align=None, extra=b''):
    a = ch * bits // 8 if align is None else align
    br = rate * a if byte_rate is None else byte_rate
    return chunk(b'fmt ', u16(tag) + u16(ch) + u32(rate) + u32(br) + u16(a) + u16(bits) + extra)

def riff(*chunks, magic=b'RIFF', form=b'WAVE'):
    body = form + b''.join(chunks)
    return magic + u32(len(body)) + body

def pcm16(*vals): return b''.join(struct.pack('<h', v) for v in vals)

SAMPLES = pcm16(0, 16384, -16384, 32767, -32768, 1)
cases = {
    'ok-pcm16-mono': riff(fmt(), chunk(b'data', SAMPLES)),
    'ok-pcm16-no-samples': riff(fmt(), chunk(b'data', b'')),
    'ok-pcm16-odd-data-size': riff(fmt(), chunk(b'data', SAMPLES[:7])),
    'ok-list-chunk-first': riff(fmt(), chunk(b'LIST', b'INFOISFT\x04\x00\x00\x00abc\x00'), chunk(b'data', SAMPLES)),
    'ok-junk-before-fmt': riff(chunk(b'JUNK', b'\0' * 28), fmt(), chunk(b'data', SAMPLES)),
    'ok-fmt18-extra-zero': riff(fmt(extra=u16(0)), chunk(b'data', SAMPLES)),
    'ok-float32': riff(fmt(bits=32, tag=3), chunk(b'data', struct.pack('<4f', 0.0, 0.25, -0.5, 1.0))),
    'ok-float32-nonfinite': riff(fmt(bits=32, tag=3),
                                 chunk(b'data', struct.pack('<4f', 0.1, float('nan'), float('inf'), float('-inf')))),
    'ok-pcm32': riff(fmt(bits=32), chunk(b'data', struct.pack('<2i', 1 << 30, -(1 << 30)))),
    'ok-pcm8': riff(fmt(bits=8), chunk(b'data', bytes([128, 192, 64, 255, 0]))),
    'ok-stereo16': riff(fmt(ch=2), chunk(b'data', pcm16(100, -100, 200, -200))),
    'ok-trailing-garbage': riff(fmt(), chunk(b'data', SAMPLES)) + b'garbage after the data',
    'ok-riff-size-wrong': riff(fmt(), chunk(b'data', SAMPLES))[:4] + u32(0) + riff(fmt(), chunk(b'data', SAMPLES))[8:],
    'rate-44100-pcm16': riff(fmt(rate=44100), chunk(b'data', SAMPLES)),
    'rate-8000-pcm8': riff(fmt(rate=8000, bits=8), chunk(b'data', bytes([128, 130]))),
    'rate-0-pcm16': riff(fmt(rate=0), chunk(b'data', SAMPLES)),
    'bad-empty': b'',
    'bad-text': b'this is not a wave file\n',
    'bad-rifx-big-endian': riff(fmt(), chunk(b'data', SAMPLES), magic=b'RIFX'),
    'bad-avi-form': riff(fmt(), chunk(b'data', SAMPLES), form=b'AVI '),
    'bad-riff-only': b'RIFF',
    'bad-truncated-in-fmt': riff(fmt(), chunk(b'data', SAMPLES))[:30],
    'bad-truncated-before-data': riff(fmt(), chunk(b'data', SAMPLES))[:40],
    'bad-truncated-data': riff(fmt(), chunk(b'data', SAMPLES, size=100)),
    'bad-zero-channels': riff(fmt(ch=0, align=0, byte_rate=0), chunk(b'data', SAMPLES)),
    'bad-negative-channels': riff(fmt(ch=0xFFFF, align=0xFFFE, byte_rate=0xFFFFFFFF & (16000 * -2)), chunk(b'data', SAMPLES)),
    'bad-mulaw': riff(fmt(bits=8, tag=7), chunk(b'data', bytes([0xFF, 0x7F, 0x00]))),
    'bad-alaw': riff(fmt(bits=8, tag=6), chunk(b'data', bytes([0xD5, 0x55]))),
    'bad-extensible': riff(fmt(tag=0xFFFE, extra=u16(0)), chunk(b'data', SAMPLES)),
    'bad-pcm24': riff(fmt(bits=24), chunk(b'data', b'\0' * 9)),
    'bad-float64': riff(fmt(bits=64, tag=3), chunk(b'data', b'\0' * 16)),
    'bad-byte-rate': riff(fmt(byte_rate=1234), chunk(b'data', SAMPLES)),
    'bad-block-align': riff(fmt(align=3), chunk(b'data', SAMPLES)),
    'bad-fmt-size-20': riff(chunk(b'fmt ', fmt()[8:] + b'\0' * 4), chunk(b'data', SAMPLES)),
    'bad-fmt18-extra-nonzero': riff(fmt(extra=u16(22)), chunk(b'data', SAMPLES)),
    'bad-no-fmt': riff(chunk(b'data', SAMPLES)),
    'bad-no-data': riff(fmt(), chunk(b'LIST', b'INFO')),
    'bad-huge-data': riff(fmt(), chunk(b'data', SAMPLES, size=0x7FFFFFF0)),
    'bad-huge-data-float32': riff(fmt(bits=32, tag=3), chunk(b'data', b'\0' * 8, size=0x7FFFFFF0)),
    'bad-data-size-ffffffff': riff(fmt(), chunk(b'data', SAMPLES, size=0xFFFFFFFF)),
    'bad-data-size-ffffffff-pcm8': riff(fmt(bits=8), chunk(b'data', b'\x80' * 4, size=0xFFFFFFFF)),
    'bad-huge-list-chunk': riff(fmt(), chunk(b'LIST', b'INFO', size=0x7FFFFF00), chunk(b'data', SAMPLES)),
    'bad-negative-list-chunk': riff(fmt(), chunk(b'LIST', b'', size=0xFFFFFFF8), chunk(b'data', SAMPLES)),
    'bad-negative-junk': riff(chunk(b'JUNK', b'', size=0xFFFFFFF8), fmt(), chunk(b'data', SAMPLES)),
    'bad-stereo16-partial-frame': riff(fmt(ch=2), chunk(b'data', pcm16(1, 2, 3))),
    'bad-stereo8-partial-frame': riff(fmt(ch=2, bits=8), chunk(b'data', bytes([1, 2, 3]))),
    'bad-float32-partial-sample': riff(fmt(bits=32, tag=3), chunk(b'data', b'\0' * 6)),
    'bad-pcm32-partial-sample': riff(fmt(bits=32), chunk(b'data', b'\0' * 5)),
}

os.makedirs('corpus', exist_ok=True)
for name, data in cases.items():
    with open(os.path.join('corpus', name + '.wav'), 'wb') as f:
        f.write(data)
