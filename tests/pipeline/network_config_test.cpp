// The network description of the configuration against the buffers and the model: what Init refuses, and what
// a description the model disagrees with does to a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline_fixture.h"
#include "wqt/wqt.h"

namespace pipeline_test {
namespace {

using quelon_test::LogCapture;
using quelon_test::PoolLeakCheck;

class NetworkConfig : public PipelineTest {};

// Values that would have the first frame read or write past a network buffer (or shift a negative size):
// Init refuses each with a line naming the key, its value and the value it must have, builds nothing and
// leaves the framework runtime balanced.
TEST_F(NetworkConfig, BadDescriptionsAreRefusedAtInit)
{
    struct Case {
        Overrides overrides;
        const char *message;
    } cases[] = {
        {{{"srModelInputBatch", "0"}}, "network description: srModelInputBatch = 0, must be 1 to 8192"},
        {{{"srModelInputBatch", "2"}}, "network description: srModelInputBatch = 2, must be 1"},
        {{{"srModelInputBatch", "17"}}, "network description: srModelInputBatch = 17, must be 1"},
        {{{"srModelInputChannel", "513"}}, "network description: srModelInputChannel = 513, must be 3"},
        {{{"srModelInputChannel", "-3"}}, "network description: srModelInputChannel = -3, must be 1 to 8192"},
        {{{"srModelInputSize", "-1"}}, "network description: srModelInputSize = -1, must be 1 to 8192"},
        {{{"srModelInputSize", "0x7fffffff"}}, "network description: srModelInputSize = 2147483647, must be 1 to 8192"},
        {{{"srModelOutput0Channel", "1"}}, "network description: srModelOutput0Channel = 1, must be 3"},
        {{{"srModelOutput0Batch", "3"}, {"srModelOutput0Channel", "1"}},
         "network description: srModelOutput0Batch = 3, must be 1"},
        {{{"srModelOutput0Size", "-512"}}, "network description: srModelOutput0Size = -512, must be 1 to 8192"},
        {{{"srRectangularControl", "0"}, {"srModelOutput0Size", "886"}},
         "network description: srModelOutput0Size = 886, must be srModelInputSize = 512"},
        {{{"srRectangularWidth", "1"}}, "network description: srRectangularWidth = 1, must be 2 to 8192"},
        {{{"srRectangularHeight", "100000"}}, "network description: srRectangularHeight = 100000, must be 2 to 8192"},
        {{{"srModelInput2Size", "0"}}, "network description: srModelInput2Size = 0, must be 1 to 8192"},
        {{{"srModelOutput1Channel", "8192"}, {"srModelOutput1Size", "8192"}},
         "network description: srModelOutput1Batch x srModelOutput1Channel x srModelOutput1Size^2 = 549755813888 "
         "elements, must be at most 268435456"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        PoolLeakCheck leak;
        const std::string cfg = ConfigDir("baddesc", With(SmallModel(), c.overrides));
        QuelonParam p = MakeParam(cfg, false);
        QuelonHandle *const sentinel = reinterpret_cast<QuelonHandle *>(uintptr_t{0x5eed});
        QuelonHandle *h = sentinel;
        LogCapture log;
        EXPECT_EQ(QuelonInit(&h, &p, sizeof(p)), RC_Error);
        EXPECT_EQ(h, sentinel);
        EXPECT_EQ(log.CountAt(6, c.message), 1u) << log.Dump();
        EXPECT_EQ(log.CountAt(6, "xml SetAlgoConfig fail!"), 1u);
        EXPECT_EQ(log.Count("handle_Create srModel"), 0u) << "no model is created";
        EXPECT_NE(WQT::UninitRuntime(GetMySession()), 0) << "the runtime was uninitialised again";
    }
}

// A description the buffers can hold but the model does not match (a 640-wide frame for a network made for
// 512 x 768): the adapter refuses the load, Init still succeeds as for any model that does not load, and the
// face fails at the network step without touching the output.
TEST_F(NetworkConfig, DescriptionTheModelDisagreesWithFailsTheFaceNotTheFrameBuffers)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("modelmismatch", With(SmallModel(), {{"srRectangularWidth", "640"}}));
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    {
        LogCapture log;
        ASSERT_EQ(QuelonInit(&h, &p, sizeof(p)), 0);
        EXPECT_EQ(log.CountAt(6, "HandleCreateSrRecModelNPU NNModelLoadFromBuffer error!  nc = "), 1u) << log.Dump();
        EXPECT_EQ(log.CountAt(6, "handle_Create srModel failed!"), 1u);
    }
    auto in = MakeFrame(450, 200, 464, 206, 31);
    auto out = MakeFrame(450, 200, 464, 206, 32);
    const std::vector<uint8_t> outRef = Bytes(*out);
    std::vector<QuelonFaceInfo> faces = GridFaces(1, 1);
    SetFrame(p, *in, *out, faces);
    {
        LogCapture log;
        EXPECT_EQ(QuelonProcess(h, &p, sizeof(p)), RC_Error);
        EXPECT_EQ(log.CountAt(6, "netHandle=(nil) is nullptr, error! NetSizeType=4"), 1u) << log.Dump();
    }
    EXPECT_TRUE(Bytes(*out) == outRef);
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

}  // namespace
}  // namespace pipeline_test
