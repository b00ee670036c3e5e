#!/usr/bin/python3
"""Writes tiny ONNX models that the real sherpa-onnx library loads as the
model families Dorv uses, under the file names of Dorv's model catalogue, so
tests run the real library end to end without downloads.

Usage: gen_models.py <models-dir>. Needs Debian's python3-onnx and
python3-numpy only; the output is the same on every run.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SENSE_DIR = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09"
PUNCT_DIR = "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8"
SPEAKER_FILE = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"
GTCRN_FILE = "gtcrn_simple.onnx"

SENSE_TEXT = "你好世界"
# A log-mel value (of int16-scaled samples) above this anywhere in the input
# counts as speech: digital silence sits at log(FLT_EPSILON) = -15.9 and a
# hiss of a few LSB stays below; noise at -70 dBFS or speech peaking at 0.02
# is above.
SENSE_SPEECH_LEVEL = 12.0

# CT-Transformer: characters the tests use; everything else is <unk>.
PUNCT_VOCAB = ["<unk>"] + list("今天气很好我们去公园散步吧吗你世界明早上八点开会请把这份文件发给晚一起吃饭")
PUNCT_MARKS = ["<unk>", "_", "，", "。", "？", "、"]
# Width of the heavy stand-in's dense layers.
HEAVY_WIDTH = 1536

PUNCT_AFTER = {"好": "，", "吧": "。", "吗": "？"}  # any other token: no mark


def save(model_graph, meta, path, opset=13):
    model = helper.make_model(model_graph, opset_imports=[helper.make_opsetid("", opset)],
                              producer_name="dorv-gen-models")
    model.ir_version = 8
    for key, value in meta.items():
        prop = model.metadata_props.add()
        prop.key = key
        prop.value = str(value)
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def const(name, value, dtype):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def sense_voice(out_dir, heavy=False):
    """SenseVoice-shaped CTC model: SENSE_TEXT for any input with speech in
    it, "" for silence. The logits have T+4 rows, the first four being the
    language/emotion/event/ITN tokens SenseVoice always starts with.
    `heavy`: the same answers after a few dense layers over every frame, for
    benchmarks that need a recogniser of realistic cost (about 10 ms per
    second of audio); written under heavy/."""
    tokens = ["<blk>", "<|zh|>", "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>"] + list(SENSE_TEXT)
    assert len(set(SENSE_TEXT)) == len(SENSE_TEXT), "CTC collapses repeated neighbours"
    vocab = len(tokens)
    lfr_m, lfr_n, dim = 7, 6, 80 * 7

    rows = len(tokens) - 1  # four prefix tokens and the text
    def table(text_ids):
        t = np.full((1, rows, vocab), -10.0, dtype=np.float32)
        for row, tok in enumerate([1, 2, 3, 4] + text_ids):
            t[0, row, tok] = 10.0
        return t
    with_text = table(list(range(5, vocab)))
    without_text = table([0] * len(SENSE_TEXT))  # blanks decode to nothing
    blank_row = np.full((1, 1, vocab), -10.0, dtype=np.float32)
    blank_row[0, 0, 0] = 10.0

    inits = [
        numpy_helper.from_array(with_text, "with_text"),
        numpy_helper.from_array(without_text, "without_text"),
        numpy_helper.from_array(blank_row, "blank_row"),
        const("level", SENSE_SPEECH_LEVEL, np.float32),
        const("one", [1], np.int64),
        const("vocab", [vocab], np.int64),
        const("axis1", 1, np.int64),
        const("zero", [0], np.int64),
        const("keep_to", [4 - rows], np.int64),  # drop rows from the end: T+4 remain
        const("axes1", [1], np.int64),
    ]
    nodes = [helper.make_node("ReduceMax", ["x"], ["peak"], keepdims=0)]
    if heavy:
        # Weights made at load time (a constant of shape), so the file stays
        # small; the layers' maximum is added times zero, so the answer holds.
        inits += [const("w1_shape", [dim, HEAVY_WIDTH], np.int64),
                  const("w2_shape", [HEAVY_WIDTH, HEAVY_WIDTH], np.int64),
                  const("zero_f", 0.0, np.float32)]
        filler = helper.make_tensor("filler", TensorProto.FLOAT, [1], [0.001])
        nodes += [
            helper.make_node("ConstantOfShape", ["w1_shape"], ["w1"], value=filler),
            helper.make_node("ConstantOfShape", ["w2_shape"], ["w2"], value=filler),
            helper.make_node("MatMul", ["x", "w1"], ["h1"]),
            helper.make_node("Relu", ["h1"], ["r1"]),
            helper.make_node("MatMul", ["r1", "w2"], ["h2"]),
            helper.make_node("Relu", ["h2"], ["r2"]),
            helper.make_node("MatMul", ["r2", "w2"], ["h3"]),
            helper.make_node("ReduceMax", ["h3"], ["h3_max"], keepdims=0),
            helper.make_node("Mul", ["h3_max", "zero_f"], ["nothing"]),
            helper.make_node("Add", ["peak", "nothing"], ["heard"]),
        ]
    nodes += [
        helper.make_node("Greater", ["heard" if heavy else "peak", "level"], ["speech"]),
        helper.make_node("Where", ["speech", "with_text", "without_text"], ["head"]),
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Gather", ["x_shape", "axis1"], ["t0"], axis=0),
        helper.make_node("Unsqueeze", ["t0", "zero"], ["t"]),
        helper.make_node("Concat", ["one", "t", "vocab"], ["blank_shape"], axis=0),
        helper.make_node("Expand", ["blank_row", "blank_shape"], ["blanks"]),
        helper.make_node("Concat", ["head", "blanks"], ["all"], axis=1),
        helper.make_node("Slice", ["all", "zero", "keep_to", "axes1"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes, "sense_voice_fixture",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", dim]),
         helper.make_tensor_value_info("x_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("language", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("text_norm", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T4", vocab])],
        inits)
    meta = {
        "vocab_size": vocab, "blank_id": 0,
        "lfr_window_size": lfr_m, "lfr_window_shift": lfr_n, "normalize_samples": 0,
        "with_itn": 14, "without_itn": 15,
        "lang_auto": 0, "lang_zh": 3, "lang_en": 4, "lang_yue": 7, "lang_ja": 11, "lang_ko": 12,
        "neg_mean": ",".join(["0"] * dim), "inv_stddev": ",".join(["1"] * dim),
        "comment": "Dorv test fixture shaped like SenseVoice",
    }
    d = os.path.join(out_dir, "heavy", SENSE_DIR) if heavy else os.path.join(out_dir, SENSE_DIR)
    save(graph, meta, os.path.join(d, "model.int8.onnx"))
    with open(os.path.join(d, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, tok in enumerate(tokens):
            f.write(f"{tok} {i}\n")


def speaker(out_dir):
    """3D-Speaker-shaped embedding: the time average of the 80 log-mel
    features with their mean over the bands removed, i.e. the average
    spectral shape. Stable for one file, different between voices."""
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["avg"], axes=[1], keepdims=0),      # [1,80]
        helper.make_node("ReduceMean", ["avg"], ["level"], axes=[1], keepdims=1),  # [1,1]
        helper.make_node("Sub", ["avg", "level"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "speaker_fixture",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 80])])
    # No feature_normalize_type: "global-mean" would zero this embedding.
    meta = {"framework": "3d-speaker", "output_dim": 80, "sample_rate": 16000,
            "normalize_samples": 1, "language": "Chinese"}
    save(graph, meta, os.path.join(out_dir, SPEAKER_FILE))


def punctuation(out_dir):
    """CT-Transformer-shaped punctuation: each token's marks come from a
    fixed table row ("好" -> "，", "吧" -> "。", "吗" -> "？")."""
    assert len(set(PUNCT_VOCAB)) == len(PUNCT_VOCAB)
    table = np.full((len(PUNCT_VOCAB), len(PUNCT_MARKS)), -5.0, dtype=np.float32)
    table[:, PUNCT_MARKS.index("_")] = 5.0
    for tok, mark in PUNCT_AFTER.items():
        table[PUNCT_VOCAB.index(tok), :] = -5.0
        table[PUNCT_VOCAB.index(tok), PUNCT_MARKS.index(mark)] = 5.0
    graph = helper.make_graph(
        [helper.make_node("Gather", ["table", "text"], ["logits"], axis=0)], "punct_fixture",
        [helper.make_tensor_value_info("text", TensorProto.INT32, [1, "T"]),
         helper.make_tensor_value_info("text_len", TensorProto.INT32, [1])],
        # the library reads the number of marks from the static last dimension
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T", len(PUNCT_MARKS)])],
        [numpy_helper.from_array(table, "table")])
    # vocab_size must equal the token count or the library exits the process
    meta = {"tokens": "|".join(PUNCT_VOCAB), "vocab_size": len(PUNCT_VOCAB),
            "punctuations": "|".join(PUNCT_MARKS), "unk_symbol": "<unk>"}
    save(graph, meta, os.path.join(out_dir, PUNCT_DIR, "model.int8.onnx"))


def gtcrn(out_dir):
    """GTCRN-shaped streaming denoiser: every spectrum frame is halved and
    the (dummy) caches are passed through, so the output is 0.5 x the input
    after the STFT round trip."""
    bins = 257
    caches = ("conv_cache", "tra_cache", "inter_cache")
    graph = helper.make_graph(
        [helper.make_node("Mul", ["mix", "half"], ["enh"])] +
        [helper.make_node("Identity", [c], [c + "_out"]) for c in caches],
        "gtcrn_fixture",
        [helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, bins, 1, 2])] +
        [helper.make_tensor_value_info(c, TensorProto.FLOAT, [1, 1]) for c in caches],
        [helper.make_tensor_value_info("enh", TensorProto.FLOAT, [1, bins, 1, 2])] +
        [helper.make_tensor_value_info(c + "_out", TensorProto.FLOAT, [1, 1]) for c in caches],
        [const("half", 0.5, np.float32)])
    meta = {"model_type": "gtcrn", "sample_rate": 16000, "version": 1,
            "n_fft": 512, "hop_length": 256, "window_length": 512, "window_type": "hann_sqrt",
            "conv_cache_shape": "1,1", "tra_cache_shape": "1,1", "inter_cache_shape": "1,1"}
    save(graph, meta, os.path.join(out_dir, GTCRN_FILE))


README = f"""Generated by scripts/gen_models.py: tiny models that sherpa-onnx loads as the
real model families, under the names of Dorv's model catalogue. Not for use.

{SENSE_DIR}/
  model.int8.onnx, tokens.txt  SenseVoice-shaped: "{SENSE_TEXT}" for any input that
                               holds sound, "" for silence (up to a hiss of a
                               few LSB).
heavy/{SENSE_DIR}/
                               the same answers at a realistic cost (dense layers
                               over every frame): for benchmarks.
{SPEAKER_FILE}
                               3D-Speaker-shaped embedding (dim 80): the average
                               spectral shape; stable per file, differs between voices.
{PUNCT_DIR}/
  model.int8.onnx              CT-Transformer-shaped: "，" after 好, "。" after 吧,
                               "？" after 吗; the library ends the text with "。".
{GTCRN_FILE}              GTCRN-shaped streaming denoiser: output = 0.5 x input.
silero_vad.onnx                (when present) a link to the real Silero VAD v5 model.
"""


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_models.py <models-dir>")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    sense_voice(out_dir)
    sense_voice(out_dir, heavy=True)
    speaker(out_dir)
    punctuation(out_dir)
    gtcrn(out_dir)
    with open(os.path.join(out_dir, "README"), "w", encoding="utf-8") as f:
        f.write(README)


if __name__ == "__main__":
    main()
