#!/usr/bin/env python3
"""Writes into corpus/onnx the rectangular test model broken in the ways the host adapter must refuse at its load
(each was a crash, of OpenCV's importer or of the adapter's own quantisation, or stands for a class of them),
named regress_*.

Run with the tools/modelgen directory on the module path: PYTHONPATH=tools/modelgen tests/fuzz/make_onnx_regressions.py
"""
import copy
import os
import sys

import numpy as np
from onnx import helper, numpy_helper

from make_test_model import build
from quant_meta import add_quant_metadata

names = {"input": "Placeholder", "input2": "scale", "output": "output", "output1": "lable"}


def base():
    m = build("rect", 16, 24, 0.875, 0.0, names)
    add_quant_metadata(m, 16, 0.0, 1.0, 2.0 ** -15, 2048)
    return m


def node(m, op):
    return next(n for n in m.graph.node if n.op_type == op)


def unknown_op(m):
    n = node(m, "GlobalAveragePool")
    n.op_type = "Softmax"


def short_initializer(m):
    t = next(t for t in m.graph.initializer if t.name == "filter_w")
    t.raw_data = t.raw_data[:-4]


def resize_sizes(m):
    m.graph.initializer.append(numpy_helper.from_array(np.array([1, 3, 48, 32], np.int64), "sizes"))
    node(m, "Resize").input.append("sizes")


def output_made_by_no_node(m):
    m.graph.output[1].name = "nothing"


def custom_domain(m):
    node(m, "Conv").domain = "com.example"


def resize_huge_scale(m):
    t = next(t for t in m.graph.initializer if t.name == "up_scales")
    t.CopyFrom(numpy_helper.from_array(np.array([1, 1, 4096, 2], np.float32), "up_scales"))


def conv_weight_from_input(m):
    node(m, "Conv").input[1] = "Placeholder"


def output_step_below_float(m):
    for p in m.metadata_props:
        if p.key == "nn.output.step":
            p.value = "3.0517578125e-85"  # positive as a double, zero as a float


breakages = {
    "regress_unknown_operator": unknown_op,
    "regress_initializer_shorter_than_its_dims": short_initializer,
    "regress_resize_with_sizes": resize_sizes,
    "regress_output_made_by_no_node": output_made_by_no_node,
    "regress_custom_domain": custom_domain,
    "regress_resize_scale_out_of_range": resize_huge_scale,
    "regress_conv_weight_not_constant": conv_weight_from_input,
    "regress_output_step_below_float": output_step_below_float,
}
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "onnx")
for name, breakage in breakages.items():
    m = copy.deepcopy(base())
    breakage(m)
    with open(os.path.join(out, name + ".onnx"), "wb") as f:
        f.write(m.SerializeToString())
