#!/usr/bin/env python3
"""Small deterministic models for the host NPU adapter, with a function tests can compute on their own.

square: inputs "Placeholder" [1,3,H,W] and "scale" [1,1,1,1];
        output = depthwise 3x3 FILTER (zero padding) of the image plus BIAS[c];
        lable  = classifier + scale_weight * scale.
rect:   input "Placeholder" [1,3,H,W];
        output = depthwise 3x3 FILTER (zero padding) of the nearest 2x upsampled image plus BIAS[c];
        lable  = classifier (computed from the image through zero weights).
"""

import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from quant_meta import add_quant_metadata, write_model

# Sharpening filter: gives values above 1 and below 0 at edges, so saturation gets exercised.
FILTER = np.array([[0.0, -0.25, 0.0], [-0.25, 2.0, -0.25], [0.0, -0.25, 0.0]], dtype=np.float32)
BIAS = np.array([0.0, 0.0625, -0.0625], dtype=np.float32)


def image_filter_nodes(src, dst, inits):
    w = np.stack([FILTER[None, :, :]] * 3).astype(np.float32)  # [3,1,3,3]
    inits.append(numpy_helper.from_array(w, "filter_w"))
    inits.append(numpy_helper.from_array(BIAS.copy(), "filter_b"))
    return [helper.make_node("Conv", [src, "filter_w", "filter_b"], [dst], group=3, kernel_shape=[3, 3],
                             pads=[1, 1, 1, 1])]


def build(kind, width, height, classifier, scale_weight, names):
    inits, nodes = [], []
    img = helper.make_tensor_value_info(names["input"], TensorProto.FLOAT, [1, 3, height, width])
    inputs = [img]
    if kind == "square":
        out_h, out_w = height, width
        nodes += image_filter_nodes(names["input"], names["output"], inits)
        inputs.append(helper.make_tensor_value_info(names["input2"], TensorProto.FLOAT, [1, 1, 1, 1]))
        inits.append(numpy_helper.from_array(np.full((1, 1, 1, 1), scale_weight, np.float32), "cls_w"))
        inits.append(numpy_helper.from_array(np.array([classifier], np.float32), "cls_b"))
        nodes.append(helper.make_node("Conv", [names["input2"], "cls_w", "cls_b"], [names["output1"]],
                                      kernel_shape=[1, 1]))
    else:
        out_h, out_w = 2 * height, 2 * width
        inits.append(numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "up_scales"))
        nodes.append(helper.make_node("Resize", [names["input"], "", "up_scales"], ["up"], mode="nearest",
                                      coordinate_transformation_mode="asymmetric", nearest_mode="floor"))
        nodes += image_filter_nodes("up", names["output"], inits)
        # The classifier must hang off an input; zero weights keep it constant.
        inits.append(numpy_helper.from_array(np.zeros((1, 3, 1, 1), np.float32), "cls_w"))
        inits.append(numpy_helper.from_array(np.array([classifier], np.float32), "cls_b"))
        nodes.append(helper.make_node("Conv", [names["input"], "cls_w", "cls_b"], ["cls_map"],
                                      kernel_shape=[1, 1]))
        nodes.append(helper.make_node("GlobalAveragePool", ["cls_map"], [names["output1"]]))
    outputs = [
        helper.make_tensor_value_info(names["output"], TensorProto.FLOAT, [1, 3, out_h, out_w]),
        helper.make_tensor_value_info(names["output1"], TensorProto.FLOAT, [1, 1, 1, 1]),
    ]
    graph = helper.make_graph(nodes, "quelon_test_" + kind, inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="quelon-modelgen")
    model.ir_version = 7
    return model


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kind", choices=["square", "rect"], required=True)
    p.add_argument("--width", type=int, required=True, help="input width")
    p.add_argument("--height", type=int, required=True, help="input height")
    p.add_argument("--classifier", type=float, required=True, help="value of the lable output")
    p.add_argument("--scale-weight", type=float, default=0.0, help="square: lable += weight * scale")
    p.add_argument("--input-bits", type=int, default=16)
    p.add_argument("--input-min", type=float, default=0.0)
    p.add_argument("--input-range", type=float, default=1.0)
    p.add_argument("--output-step", type=float, default=2.0 ** -15)
    p.add_argument("--output-zero-point", type=int, default=2048)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    if a.width <= 0 or a.height <= 0:
        p.error("sizes must be positive")
    names = {"input": "Placeholder", "input2": "scale", "output": "output", "output1": "lable"}
    model = build(a.kind, a.width, a.height, a.classifier, a.scale_weight, names)
    add_quant_metadata(model, a.input_bits, a.input_min, a.input_range, a.output_step, a.output_zero_point)
    write_model(model, a.out)


if __name__ == "__main__":
    main()
