#!/usr/bin/env python3
"""Converts two networks of the npm package @vladmandic/face-api (TF.js weights, NHWC) to ONNX for quelon-run.

  --net detector   the tiny face detector (src/tinyFaceDetector, src/tinyYolov2: a first 3x3 convolution,
                   five depthwise-separable layers with leaky ReLU and max pooling, a 1x1 box layer).
                   Input [1, 3, S, S] RGB 0..255 (the photo padded to a square at its bottom and right and
                   resized), output "boxes" [1, 25, S/32, S/32]: per anchor a, channels 5a..5a+4 hold
                   x, y, w, h and the objectness before their sigmoid / exponential.
  --net landmarks  the 68-point landmark network (src/faceLandmarkNet, src/faceFeatureExtractor: four dense
                   blocks of depthwise-separable convolutions, a 7x7 average pool, a fully connected layer).
                   Input [1, 3, 112, 112] RGB 0..255 (a square face crop), output "landmarks" [1, 136]:
                   x0, y0, x1, y1, ... as fractions of the crop's side.

The mean subtraction and the division by 255 of the original are part of the ONNX graph. Weights are
stored uint8-quantised in the package; they are dequantised exactly as TF.js does (q * scale + min).
"""

import argparse
import json
import os

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from quant_meta import write_model

DETECTOR_MEAN_RGB = (117.001, 114.697, 97.404)
LANDMARK_MEAN_RGB = (122.782, 117.001, 104.298)
LANDMARK_INPUT = 112


def load_weights(manifest_path):
    model_dir = os.path.dirname(os.path.abspath(manifest_path))
    with open(manifest_path) as f:
        manifest = json.load(f)
    weights = {}
    for group in manifest:
        blob = b"".join(open(os.path.join(model_dir, p), "rb").read() for p in group["paths"])
        offset = 0
        for w in group["weights"]:
            count = int(np.prod(w["shape"])) if w["shape"] else 1
            q = w.get("quantization")
            if w["dtype"] != "float32":
                raise SystemExit("unsupported weight type %s of %s" % (w["dtype"], w["name"]))
            if q is None:
                end = offset + 4 * count
                if end > len(blob):
                    raise SystemExit("weight shard too short for %s" % w["name"])
                v = np.frombuffer(blob[offset:end], dtype="<f4")
            elif q["dtype"] == "uint8":
                end = offset + count
                if end > len(blob):
                    raise SystemExit("weight shard too short for %s" % w["name"])
                raw = np.frombuffer(blob[offset:end], dtype=np.uint8).astype(np.float64)
                v = (raw * q["scale"] + q["min"]).astype(np.float32)
            else:
                raise SystemExit("unsupported quantisation %s of %s" % (q["dtype"], w["name"]))
            weights[w["name"]] = v.reshape(w["shape"])
            offset = end
        if offset != len(blob):
            raise SystemExit("weight shard has %d bytes left over" % (len(blob) - offset))
    return weights


def same_pads(size, kernel, stride):
    """TensorFlow's 'same' padding of one axis: (before, after, output size)."""
    out = (size + stride - 1) // stride
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2, out


class Graph:
    def __init__(self, weights):
        self.w = weights
        self.used = set()
        self.nodes, self.inits = [], []
        self.count = 0

    def weight(self, name):
        self.used.add(name)
        return self.w[name]

    def const(self, arr, name=None):
        self.count += 1
        name = name or "c%d" % self.count
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(arr, dtype=np.float32), name))
        return name

    def node(self, op, ins, **attrs):
        self.count += 1
        out = "t%d" % self.count
        self.nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    def conv(self, x, kernel_hwio, bias, stride, pads, group=1):
        # HWIO (HW,C,1 for a depthwise kernel) -> OIHW; pads are top, left, bottom, right.
        if group == 1:
            k = kernel_hwio.transpose(3, 2, 0, 1)
        else:
            k = kernel_hwio.transpose(2, 3, 0, 1)
        ins = [x, self.const(k)]
        if bias is not None:
            ins.append(self.const(bias))
        return self.node("Conv", ins, kernel_shape=list(k.shape[2:]), strides=[stride, stride],
                         pads=pads, group=group)

    def normalise(self, x, mean):
        x = self.node("Sub", [x, self.const(np.array(mean, np.float32).reshape(1, 3, 1, 1))])
        return self.node("Div", [x, self.const(np.array(255.0, np.float32))])


def build_detector(g, size):
    if size % 32 != 0 or size < 64:
        raise SystemExit("the detector's input size must be a multiple of 32")
    x = g.normalise("image", DETECTOR_MEAN_RGB)
    # conv0: 3x3 'valid', then leaky ReLU (0.1).
    x = g.conv(x, g.weight("conv0/filters"), g.weight("conv0/bias"), 1, [0, 0, 0, 0])
    x = g.node("LeakyRelu", [x], alpha=0.10000000149011612)
    s = size - 2

    def pool(x, s, stride):
        b, a, out = same_pads(s, 2, stride)
        return g.node("MaxPool", [x], kernel_shape=[2, 2], strides=[stride, stride], pads=[b, b, a, a]), out

    x, s = pool(x, s, 2)
    for i in range(1, 6):
        p = "conv%d" % i
        dw = g.weight(p + "/depthwise_filter")
        # Padding 1 on each side, then 'valid': a 3x3 depthwise and a 1x1 pointwise convolution, bias, leaky.
        x = g.conv(x, dw, None, 1, [1, 1, 1, 1], group=dw.shape[2])
        x = g.conv(x, g.weight(p + "/pointwise_filter"), g.weight(p + "/bias"), 1, [0, 0, 0, 0])
        x = g.node("LeakyRelu", [x], alpha=0.10000000149011612)
        x, s = pool(x, s, 2 if i < 5 else 1)
    x = g.conv(x, g.weight("conv8/filters"), g.weight("conv8/bias"), 1, [0, 0, 0, 0])
    g.nodes.append(helper.make_node("Identity", [x], ["boxes"]))
    cells = s
    if cells != size // 32:
        raise SystemExit("unexpected grid %d for input %d" % (cells, size))
    return [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, size, size])], \
        [helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, 25, cells, cells])]


def build_landmarks(g):
    size = LANDMARK_INPUT
    x = g.normalise("image", LANDMARK_MEAN_RGB)

    def separable(x, prefix, stride, s):
        b, a, out = same_pads(s, 3, stride)
        dw = g.weight(prefix + "/depthwise_filter")
        y = g.conv(x, dw, None, stride, [b, b, a, a], group=dw.shape[2])
        y = g.conv(y, g.weight(prefix + "/pointwise_filter"), g.weight(prefix + "/bias"), 1, [0, 0, 0, 0])
        return y, out

    s = size
    for d in range(4):
        p = "dense%d" % d
        if d == 0:
            b, a, out = same_pads(s, 3, 2)
            out1 = g.conv(x, g.weight(p + "/conv0/filters"), g.weight(p + "/conv0/bias"), 2, [b, b, a, a])
        else:
            out1, out = separable(x, p + "/conv0", 2, s)
        s = out
        out1 = g.node("Relu", [out1])
        out2, _ = separable(out1, p + "/conv1", 1, s)
        in3 = g.node("Relu", [g.node("Add", [out1, out2])])
        out3, _ = separable(in3, p + "/conv2", 1, s)
        in4 = g.node("Relu", [g.node("Add", [out1, g.node("Add", [out2, out3])])])
        out4, _ = separable(in4, p + "/conv3", 1, s)
        x = g.node("Relu", [g.node("Add", [out1, g.node("Add", [out2, g.node("Add", [out3, out4])])])])
    if s != 7:
        raise SystemExit("unexpected feature size %d" % s)
    x = g.node("AveragePool", [x], kernel_shape=[7, 7], strides=[2, 2])
    x = g.node("Flatten", [x], axis=1)
    # Weights as [out, in] with transB: the form OpenCV's importer takes.
    x = g.node("Gemm", [x, g.const(g.weight("fc/weights").T), g.const(g.weight("fc/bias"))], transB=1)
    g.nodes.append(helper.make_node("Identity", [x], ["landmarks"]))
    return [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, size, size])], \
        [helper.make_tensor_value_info("landmarks", TensorProto.FLOAT, [1, 136])]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--net", choices=["detector", "landmarks"], required=True)
    p.add_argument("--manifest", required=True, help="the network's *-weights_manifest.json in the package's model/")
    p.add_argument("--size", type=int, default=416, help="detector input side (a multiple of 32)")
    p.add_argument("--out", required=True)
    a = p.parse_args()
    weights = load_weights(a.manifest)
    g = Graph(weights)
    if a.net == "detector":
        inputs, outputs = build_detector(g, a.size)
    else:
        inputs, outputs = build_landmarks(g)
    unused = set(weights) - g.used
    if unused:
        raise SystemExit("weights not used: %s" % sorted(unused))
    graph = helper.make_graph(g.nodes, "faceapi_" + a.net, inputs, outputs, g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="quelon-modelgen")
    model.ir_version = 7
    write_model(model, a.out)
    params = sum(int(np.prod(w.shape)) for w in weights.values())
    print("converted %d parameters into %s" % (params, a.out))


if __name__ == "__main__":
    main()
