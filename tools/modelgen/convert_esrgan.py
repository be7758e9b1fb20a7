#!/usr/bin/env python3
"""Converts the 2x super-resolution layers model of @upscalerjs/esrgan-slim (TF.js, NHWC, 0..255) to ONNX.

The ONNX graph is NCHW, takes and gives values in 0..1 (the adapter's range), has a fixed input size,
and adds a classifier output "lable" that always says "face" (1.0).
"""

import argparse
import json
import os

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from quant_meta import add_quant_metadata, write_model


def load_weights(model_dir, manifest):
    weights = {}
    for group in manifest:
        blob = b"".join(open(os.path.join(model_dir, p), "rb").read() for p in group["paths"])
        offset = 0
        for w in group["weights"]:
            if w["dtype"] != "float32" or "quantization" in w:
                raise SystemExit("unsupported weight %s (%s)" % (w["name"], w["dtype"]))
            count = int(np.prod(w["shape"])) if w["shape"] else 1
            end = offset + 4 * count
            if end > len(blob):
                raise SystemExit("weight shard too short for %s" % w["name"])
            weights[w["name"]] = np.frombuffer(blob[offset:end], dtype="<f4").reshape(w["shape"])
            offset = end
        if offset != len(blob):
            raise SystemExit("weight shard has %d bytes left over" % (len(blob) - offset))
    return weights


def convert(model_json, width, height, input_name, output_name, classifier_name):
    model_dir = os.path.dirname(os.path.abspath(model_json))
    with open(model_json) as f:
        layers_model = json.load(f)
    if layers_model.get("format") != "layers-model":
        raise SystemExit("not a layers model")
    cfg = layers_model["modelTopology"]["model_config"]["config"]
    weights = load_weights(model_dir, layers_model["weightsManifest"])
    used = set()

    nodes, inits = [], []
    (in_layer, _, _), = cfg["input_layers"]
    (out_layer, _, _), = cfg["output_layers"]
    tensor_of = {}

    def const(name, arr):
        inits.append(numpy_helper.from_array(np.ascontiguousarray(arr, dtype=np.float32), name))
        return name

    # 0..1 in, the network wants 0..255.
    nodes.append(helper.make_node("Mul", [input_name, const("in_scale", np.array(255.0, np.float32))], ["LR_255"]))
    for layer in cfg["layers"]:
        kind, name, c = layer["class_name"], layer["name"], layer["config"]
        srcs = [tensor_of[n[0]] for n in layer["inbound_nodes"][0]] if layer["inbound_nodes"] else []
        if kind == "InputLayer":
            if name != in_layer:
                raise SystemExit("second input layer %s" % name)
            tensor_of[name] = "LR_255"
            continue
        out = name
        if kind == "Conv2D":
            if c.get("data_format", "channels_last") != "channels_last" or c["strides"] != [1, 1] or \
                    c["dilation_rate"] != [1, 1] or c.get("groups", 1) != 1:
                raise SystemExit("unsupported Conv2D config in %s" % name)
            kh, kw = c["kernel_size"]
            if c["padding"] == "same":
                if kh % 2 == 0 or kw % 2 == 0:
                    raise SystemExit("even kernel with same padding in %s" % name)
                pads = [kh // 2, kw // 2, kh // 2, kw // 2]
            elif c["padding"] == "valid":
                pads = [0, 0, 0, 0]
            else:
                raise SystemExit("padding %s in %s" % (c["padding"], name))
            kernel = weights[name + "/kernel"].transpose(3, 2, 0, 1)  # HWIO -> OIHW
            used.add(name + "/kernel")
            ins = [srcs[0], const(name + "_W", kernel)]
            if c["use_bias"]:
                ins.append(const(name + "_B", weights[name + "/bias"]))
                used.add(name + "/bias")
            act = c.get("activation", "linear")
            conv_out = out if act == "linear" else name + "_lin"
            nodes.append(helper.make_node("Conv", ins, [conv_out], kernel_shape=[kh, kw], pads=pads, name=name))
            if act == "relu":
                nodes.append(helper.make_node("Relu", [conv_out], [out]))
            elif act != "linear":
                raise SystemExit("activation %s in %s" % (act, name))
        elif kind == "Activation":
            if c["activation"] != "relu":
                raise SystemExit("activation %s in %s" % (c["activation"], name))
            nodes.append(helper.make_node("Relu", srcs, [out], name=name))
        elif kind == "Concatenate":
            if c["axis"] not in (3, -1):
                raise SystemExit("concatenation axis %s in %s" % (c["axis"], name))
            nodes.append(helper.make_node("Concat", srcs, [out], axis=1, name=name))
        elif kind == "Add":
            if len(srcs) != 2:
                raise SystemExit("Add of %d inputs in %s" % (len(srcs), name))
            nodes.append(helper.make_node("Add", srcs, [out], name=name))
        elif kind == "UpSampling2D":
            sh, sw = c["size"]
            if c.get("interpolation", "nearest") != "nearest":
                raise SystemExit("interpolation %s in %s" % (c["interpolation"], name))
            scales = const(name + "_scales", np.array([1, 1, sh, sw], np.float32))
            nodes.append(helper.make_node("Resize", [srcs[0], "", scales], [out], mode="nearest",
                                          coordinate_transformation_mode="asymmetric", nearest_mode="floor",
                                          name=name))
        else:
            raise SystemExit("unsupported layer %s (%s)" % (name, kind))
        tensor_of[name] = out
    unused = set(weights) - used
    if unused:
        raise SystemExit("weights not used: %s" % sorted(unused))
    # 0..255 out, the adapter wants 0..1.
    nodes.append(helper.make_node("Mul", [tensor_of[out_layer], const("out_scale", np.array(1.0 / 255.0, np.float32))],
                                  [output_name]))
    # Classifier: always "face", computed from the input through zero weights.
    nodes.append(helper.make_node("Conv", [input_name, const("cls_W", np.zeros((1, 3, 1, 1))),
                                           const("cls_B", np.ones(1))], ["cls_map"], kernel_shape=[1, 1]))
    nodes.append(helper.make_node("GlobalAveragePool", ["cls_map"], [classifier_name]))

    params = sum(int(np.prod(w.shape)) for w in weights.values())
    graph = helper.make_graph(
        nodes, "esrgan_slim_x2", [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 3, height, width])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, 3, 2 * height, 2 * width]),
         helper.make_tensor_value_info(classifier_name, TensorProto.FLOAT, [1, 1, 1, 1])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="quelon-modelgen")
    model.ir_version = 7
    return model, params


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--model-json", required=True, help="models/x2/model.json of the package")
    p.add_argument("--width", type=int, required=True, help="input width")
    p.add_argument("--height", type=int, required=True, help="input height")
    p.add_argument("--output-step", type=float, default=1.5259e-05)
    p.add_argument("--output-zero-point", type=int, default=0)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    if a.width <= 0 or a.height <= 0:
        p.error("sizes must be positive")
    model, params = convert(a.model_json, a.width, a.height, "Placeholder", "output", "lable")
    add_quant_metadata(model, 16, 0.0, 1.0, np.float32(a.output_step), a.output_zero_point)
    write_model(model, a.out)
    print("converted %d parameters into %s" % (params, a.out))


if __name__ == "__main__":
    main()
