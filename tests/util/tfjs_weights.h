// NHWC feature maps and the weights of a TF.js weights manifest, for the plain reference evaluations
// that the converted networks are checked against. Header-only: only those tests need the JSON reader.
#ifndef QUELON_TEST_TFJS_WEIGHTS_H
#define QUELON_TEST_TFJS_WEIGHTS_H

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace quelon_test {

// An NHWC feature map (batch 1).
struct Map {
    int h = 0, w = 0, c = 0;
    std::vector<float> v;
    float &at(int y, int x, int k) { return v[(static_cast<size_t>(y) * w + x) * c + k]; }
    float at(int y, int x, int k) const { return v[(static_cast<size_t>(y) * w + x) * c + k]; }
};

struct Weights {
    std::vector<int> shape;
    std::vector<float> v;
};

using WeightMap = std::map<std::string, Weights>;

// The manifest's weights from their shard files in `dir`; uint8-quantised ones are turned back into
// floats as TF.js does (q * scale + min). Empty, with a test failure, when a shard is short.
inline WeightMap LoadWeights(const nlohmann::json &manifest, const std::string &dir)
{
    WeightMap out;
    for (const auto &group : manifest) {
        std::vector<unsigned char> blob;
        for (const auto &p : group["paths"]) {
            std::ifstream in(dir + "/" + p.get<std::string>(), std::ios::binary);
            blob.insert(blob.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        size_t offset = 0;
        for (const auto &w : group["weights"]) {
            Weights ws;
            size_t n = 1;
            for (const auto &d : w["shape"]) {
                ws.shape.push_back(d.get<int>());
                n *= d.get<size_t>();
            }
            EXPECT_EQ(w["dtype"], "float32");
            ws.v.resize(n);
            if (w.contains("quantization")) {
                const auto &q = w["quantization"];
                EXPECT_EQ(q["dtype"], "uint8");
                EXPECT_LE(offset + n, blob.size());
                if (offset + n > blob.size()) return {};
                const double scale = q["scale"].get<double>(), min = q["min"].get<double>();
                for (size_t i = 0; i < n; ++i) ws.v[i] = static_cast<float>(blob[offset + i] * scale + min);
                offset += n;
            } else {
                EXPECT_LE(offset + 4 * n, blob.size());
                if (offset + 4 * n > blob.size()) return {};
                std::memcpy(ws.v.data(), blob.data() + offset, 4 * n);
                offset += 4 * n;
            }
            out[w["name"].get<std::string>()] = std::move(ws);
        }
        EXPECT_EQ(offset, blob.size());
    }
    return out;
}

// The same from a manifest file; its shards lie beside it.
inline WeightMap LoadWeights(const std::string &manifestPath)
{
    std::ifstream f(manifestPath);
    const nlohmann::json manifest = nlohmann::json::parse(f, nullptr, false);
    EXPECT_FALSE(manifest.is_discarded()) << manifestPath;
    if (manifest.is_discarded()) return {};
    return LoadWeights(manifest, manifestPath.substr(0, manifestPath.rfind('/')));
}

}  // namespace quelon_test

#endif
