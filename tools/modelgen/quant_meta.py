"""Quantisation metadata that the host NPU adapter reads from every model."""

from onnx import helper


def add_quant_metadata(model, input_bits, input_min, input_range, output_step, output_zero_point):
    entries = {
        "nn.input.bitwidth": str(int(input_bits)),
        "nn.input.encoding_min": repr(float(input_min)),
        "nn.input.encoding_range": repr(float(input_range)),
        "nn.output.step": repr(float(output_step)),
        "nn.output.zero_point": str(int(output_zero_point)),
    }
    helper.set_model_props(model, entries)


def write_model(model, path):
    import onnx

    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    import os

    os.replace(tmp, path)
