#!/usr/bin/python3
"""Writes corpus/: raw requests, malformed and hostile, replayed against the
network service by lan_test (with the stub engine and no token). The name's
prefix is the expected status: "none-" means no reply at all (the request
ends without a response), "any-" any well-formed outcome. The test sends a
file's bytes and then ends its sending side.
Run it from this directory after adding a case; commit its output."""
import math
import os
import random
import struct

def u16(v): return struct.pack('<H', v & 0xFFFF)
def u32(v): return struct.pack('<I', v & 0xFFFFFFFF)
def chunk(cid, body, size=None): return cid + u32(len(body) if size is None else size) + body

def wav(n=8000, rate=16000, data_size=None, fmt_size=None, channels=1):
    pcm = b''.join(struct.pack('<h', int(9000 * math.sin(i * 0.05))) for i in range(n))
    fmt = u16(1) + u16(channels) + u32(rate) + u32(rate * 2 * channels) + u16(2 * channels) + u16(16)
    body = b'WAVE' + chunk(b'fmt ', fmt, fmt_size) + chunk(b'data', pcm, data_size)
    return b'RIFF' + u32(len(body)) + body

def post(body, length=None, target=b'/transcribe', extra=b''):
    n = len(body) if length is None else length
    return (b'POST ' + target + b' HTTP/1.1\r\nHost: t\r\nContent-Length: ' + str(n).encode() + b'\r\n' +
            extra + b'\r\n' + body)

def get(target=b'/health', extra=b''):
    return b'GET ' + target + b' HTTP/1.1\r\nHost: t\r\n' + extra + b'\r\n'

rng = random.Random(20240611)
cases = {
    # request lines
    '400-empty': b'',
    '400-blank-line': b'\r\n\r\n',
    '400-method-only': b'GET\r\n\r\n',
    '400-spaces-only': b'   \r\n\r\n',
    '404-leading-space': b' GET /health HTTP/1.1\r\n\r\n',
    '404-double-space': b'GET  /health HTTP/1.1\r\n\r\n',
    '400-tab-separated': b'GET\t/health\tHTTP/1.1\r\n\r\n',
    '404-lowercase-method': b'get /health HTTP/1.1\r\n\r\n',
    '404-absolute-target': b'GET http://x/health HTTP/1.1\r\n\r\n',
    '404-nul-in-target': b'GET /health\0 HTTP/1.1\r\n\r\n',
    '404-unicode-target': 'GET /健康 HTTP/1.1\r\n\r\n'.encode(),
    '404-percent-encoded': b'GET /%68ealth HTTP/1.1\r\n\r\n',
    '200-query-only-question-marks': b'GET /health??? HTTP/1.1\r\n\r\n',
    '200-lf-only': b'GET /health HTTP/1.1\nHost: t\n\n',
    '200-cr-only': b'GET /health HTTP/1.1\r\r\r\r',
    '200-no-blank-line': b'GET /health HTTP/1.1\r\nHost: t\r\n',
    '200-http10': b'GET /health HTTP/1.0\r\n\r\n',
    '200-pipelined-second-ignored': get() + get(b'/nope'),
    'none-invalid-utf8-request-line': b'GET /\xff\xfe HTTP/1.1\r\n\r\n',
    'none-invalid-utf8-header': b'GET /health HTTP/1.1\r\nX-A: \xc3\x28\r\n\r\n',
    'none-truncated-utf8': b'GET /\xe4\xbd',
    '400-request-line-too-long': b'GET /' + b'a' * 9000 + b' HTTP/1.1\r\n\r\n',
    '400-request-line-no-end': b'A' * 20000,
    # headers
    '400-header-line-too-long': get(extra=b'X-Big: ' + b'v' * 9000 + b'\r\n'),
    '400-too-many-headers': get(extra=b''.join(b'X-%d: 1\r\n' % i for i in range(150))),
    '400-header-block-too-large': get(extra=b''.join(b'X-%d: %s\r\n' % (i, b'v' * 1000) for i in range(70))),
    '200-header-without-colon': get(extra=b'this is not a header\r\n'),
    '200-folded-header': get(extra=b'X-A: 1\r\n  continued\r\n'),
    '200-content-length-on-get': get(extra=b'Content-Length: 5\r\n') + b'hello',
    '200-huge-content-length-on-get': get(extra=b'Content-Length: 99999999999\r\n'),
    # lengths
    '400-post-without-length': b'POST /transcribe HTTP/1.1\r\n\r\n' + wav(),
    '400-length-negative': b'POST /transcribe HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello',
    '400-length-hex': b'POST /transcribe HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n' + b'x' * 16,
    '400-length-overflow': b'POST /transcribe HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n',
    '400-length-two-values': b'POST /transcribe HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello',
    '400-length-empty': b'POST /transcribe HTTP/1.1\r\nContent-Length:\r\n\r\n',
    '400-chunked': b'POST /transcribe HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n',
    '413-length-limit-plus-one': b'POST /transcribe HTTP/1.1\r\nContent-Length: 26214401\r\n\r\n',
    '413-length-huge': b'POST /transcribe HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n' + b'x' * 1000,
    '413-later-length-wins': b'POST /transcribe HTTP/1.1\r\nContent-Length: 10\r\ncontent-LENGTH: 30000000\r\n\r\n',
    # bodies
    '400-not-riff': post(b'hello, this is not audio at all, not even close, no'),
    '400-riff-43-bytes': post(b'RIFF' + b'\0' * 39),
    '400-riff-garbage': post(b'RIFF' + bytes(rng.randrange(256) for _ in range(500))),
    '400-riff-negative-fmt': post(wav(fmt_size=0xFFFFFFF0)),
    '400-riff-huge-data': post(wav(data_size=0x7FFFFFF0)),
    '400-riff-data-ffffffff': post(wav(data_size=0xFFFFFFFF)),
    '400-riff-zero-channels': post(wav(channels=0)),
    '400-rate-8k': post(wav(rate=8000)),
    '400-too-short': post(wav(n=100)),
    '400-no-samples': post(wav(n=0)),
    '400-body-cut-short': post(wav(), length=len(wav()) + 1000)[:-2000],
    '200-wav': post(wav()),
    '200-wav-extra-bytes-ignored': post(wav()) + b'trailing bytes',
    '200-wav-body-ends-early': post(wav(), length=len(wav()) + 10),
    '404-wav-to-health': post(wav(), target=b'/health'),
    '404-wav-put': b'PUT' + post(wav())[4:],
}
for i in range(6):
    cases['any-random-%d' % i] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))
    good = bytearray(post(wav(n=4000)))
    for _ in range(8):
        good[rng.randrange(len(good))] = rng.randrange(256)
    cases['any-mutated-upload-%d' % i] = bytes(good)

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
os.makedirs(out, exist_ok=True)
for f in os.listdir(out):
    os.remove(os.path.join(out, f))
for name, data in sorted(cases.items()):
    with open(os.path.join(out, name + '.http'), 'wb') as f:
        f.write(data)
print(len(cases), 'files')
