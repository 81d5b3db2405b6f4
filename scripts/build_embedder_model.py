"""Builds the local embedder's ONNX model from GloVe word vectors.

    build_embedder_model.py VECTORS.json MODEL.onnx VOCAB.txt

The model takes token ids (int64, [batch, tokens]; 0 pads) and returns one
100-d vector per text: the weighted mean of its words' vectors. Weights fall
with a word's frequency (a / (a + p(w)), p from the word's rank by Zipf's
law), and the mean vector of the commonest words is taken off every word, so
texts on one topic score well above texts on another instead of all sharing
the direction of "the" and "of". Both are baked into the tables: the graph
is two Gathers, two ReduceSums and a Div.

Vocabulary: the 100,000 commonest entries that are one lower-case word
(letters, digits, "_"), as the runtime's tokeniser splits text. The word on
line n (from 1) has token id n.

Runs under the system Python with Debian's python3-onnx and python3-numpy.
"""

import json
import re
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB_SIZE = 100_000
COMMON_WORDS = 5_000
SMOOTHING = 1e-3


def main(vectors_path, model_path, vocab_path):
    with open(vectors_path, encoding="utf-8") as f:
        data = json.load(f)
    dim = int(data["dimensions"])
    vectors = data["vectors"]
    word = re.compile(r"^\w+$")
    vocab = [w for w in data["words"] if word.match(w) and w == w.lower() and w in vectors][:VOCAB_SIZE]
    table = np.array([vectors[w][:dim] for w in vocab], dtype=np.float32)

    rank = np.arange(len(vocab), dtype=np.float64)
    p = 1.0 / (rank + 10.0)
    p /= p.sum()
    weights = (SMOOTHING / (SMOOTHING + p)).astype(np.float32)
    common = table[:COMMON_WORDS].mean(axis=0)
    rows = weights[:, None] * (table - common)

    # Row 0 is the padding id: no vector and no weight.
    rows = np.vstack([np.zeros((1, dim), np.float32), rows]).astype(np.float32)
    weights = np.concatenate([np.zeros(1, np.float32), weights]).astype(np.float32)

    graph = helper.make_graph(
        [
            helper.make_node("Gather", ["rows", "input_ids"], ["token_rows"], axis=0),
            helper.make_node("Gather", ["weights", "input_ids"], ["token_weights"], axis=0),
            helper.make_node("ReduceSum", ["token_rows", "token_axis"], ["row_sum"], keepdims=0),
            helper.make_node("ReduceSum", ["token_weights", "token_axis"], ["weight_sum"], keepdims=1),
            helper.make_node("Add", ["weight_sum", "epsilon"], ["denominator"]),
            helper.make_node("Div", ["row_sum", "denominator"], ["embedding"]),
        ],
        "glove_weighted_mean",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "tokens"])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["batch", dim])],
        initializer=[
            numpy_helper.from_array(rows, "rows"),
            numpy_helper.from_array(weights, "weights"),
            numpy_helper.from_array(np.array([1], np.int64), "token_axis"),
            numpy_helper.from_array(np.array(1e-6, np.float32), "epsilon"),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="veltrane")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, model_path)
    with open(vocab_path, "w", encoding="utf-8", newline="\n") as f:
        for w in vocab:
            f.write(w + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
