// quelon-run gives back the photo it was given: outside what the library wrote its pixels stay, at their
// depth, grey or with alpha; its metadata and orientation; a JPEG at its own quality.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "run_tool.h"
#include "util/pool_check.h"

namespace {

using namespace quelon_run_test;

// The hand-made face of the sample photo.
const float kBox[4] = {172.0f, 68.0f, 276.0f, 190.0f};

// Checks the tool from outside: a test writes a photo made from the 512 x 512 sample, runs the
// tool through Restore and reads the result file back. SetUp fills the paths, configuration and
// sample that the tests share. Where changes are allowed comes either from the tool's NV12 dumps,
// as in the pixel test, or from ExpandedRegion on kBox, as in the JPEG re-save and orientation
// tests. Metadata goes in with AddMetadata before the run and is read from the result with Exiv2
// after it.
class QuelonRunPhoto : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so the std::string built from
        // the variable below never sees a null pointer.
        ASSERT_NE(std::getenv("QUELON_RUN"), nullptr);
        ASSERT_NE(std::getenv("QUELON_SOURCE_DIR"), nullptr);
        dir_ = quelon_test::MakeTempDir("quelon-run-photo");
        const std::string src = std::getenv("QUELON_SOURCE_DIR");
        sample_ = cv::imread(src + "/data/default/astronaut.png");  // BGR
        ASSERT_FALSE(sample_.empty());
        faces_ = src + "/data/default/astronaut_faces.json";
        // The small test network: what matters here is where the library wrote, not how well.
        config_ = SmallModelConfig(dir_);
        // Empty means QUELON_BINARY_DIR is unset or a key to be replaced is not in the host
        // configuration; the tests must not go on with an empty --config.
        ASSERT_FALSE(config_.empty());
    }

    // Runs on photo with the sample's face list; the NV12 dumps go to DIR/name.
    RunResult Restore(const std::string &photo, const std::string &out, const std::string &name,
                      const std::string &extra = "")
    {
        // The parts are joined into one shell command line without quotes, so paths must hold no
        // spaces, while extra may hold several options.
        return RunTool("--photo " + photo + " --faces " + faces_ + " --config " + config_ + " --out " + out +
                       " --nv12 " + dir_ + "/" + name + " " + extra);
    }

    std::string dir_, faces_, config_;
    cv::Mat sample_;
};

// Pixels that differ between two pictures of one size and type (every channel compared).
cv::Mat DiffersAt(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat d;
    // The absolute difference does not wrap or clip for unsigned pixels. OpenCV throws when size
    // or channels differ, so callers compare sizes first.
    cv::absdiff(a, b, d);
    // compare would give a mask per channel; taking the largest difference first leaves one. A
    // pixel differing by (0, 3, 0) becomes 3, then 255 in the mask.
    if (d.channels() > 1) {
        std::vector<cv::Mat> ch;
        cv::split(d, ch);
        d = ch[0].clone();
        for (size_t i = 1; i < ch.size(); ++i) d = cv::max(d, ch[i]);
    }
    cv::Mat m;
    cv::compare(d, 0, m, cv::CMP_GT);
    return m;
}

struct PixelCase {
    // Names the files and the dump directory, and also steers the checks: the test looks for
    // "grey" in it and for exactly "rgb".
    const char *name;
    std::function<cv::Mat(const cv::Mat &bgr)> make;  // the photo, in OpenCV's channel order
    // Chooses the file format, for imwrite goes by the extension.
    const char *ext;
    const char *extra;
};

TEST_F(QuelonRunPhoto, OutsideTheLibrarysRegionsTheResultIsThePhoto)
{
    // "rgb" must stay ahead of the 16-bit cases: its photo and result are kept for them, and their
    // depth check is skipped while there is none.
    const PixelCase cases[] = {
        {"rgb", [](const cv::Mat &m) { return m.clone(); }, ".png", ""},
        {"rgb_in_place", [](const cv::Mat &m) { return m.clone(); }, ".png", "--in-place"},
        // 16 bits whose low bits are not a copy of the high ones, as a real 16-bit photo has.
        {"16bit",
         [](const cv::Mat &m) {
             // The offset runs from -48 to 48, less than half of 257, so a sample still rounds to
             // its 8-bit value. With value 100, x 10 and y 4 it is 25700 + 82 - 48 = 25734, and
             // 25734 / 257 rounds to 100. saturate_cast keeps 0 and 255 from wrapping round.
             cv::Mat deep(m.size(), CV_16UC3);
             for (int y = 0; y < m.rows; ++y)
                 for (int x = 0; x < m.cols * 3; ++x)
                     deep.ptr<uint16_t>(y)[x] =
                         cv::saturate_cast<uint16_t>(m.ptr<uint8_t>(y)[x] * 257 + (x * 7 + y * 3) % 97 - 48);
             return deep;
         },
         ".png", ""},
        {"grey",
         [](const cv::Mat &m) {
             cv::Mat g;
             cv::cvtColor(m, g, cv::COLOR_BGR2GRAY);
             return g;
         },
         ".png", ""},
        // Grey kept in three channels, with an alpha channel: it must come back as grey as it went.
        {"grey_in_rgba",
         [](const cv::Mat &m) {
             cv::Mat g, a;
             cv::cvtColor(m, g, cv::COLOR_BGR2GRAY);
             cv::cvtColor(g, a, cv::COLOR_GRAY2BGRA);
             // Alpha falls from 255 at the left edge to 128 at the right, so an alpha channel
             // refilled with one value would be noticed.
             for (int y = 0; y < a.rows; ++y)
                 for (int x = 0; x < a.cols; ++x) a.at<cv::Vec4b>(y, x)[3] = static_cast<uint8_t>(255 - x / 4);
             return a;
         },
         ".png", ""},
        {"rgba",
         [](const cv::Mat &m) {
             cv::Mat a;
             cv::cvtColor(m, a, cv::COLOR_BGR2BGRA);
             // This ramp includes alpha 0, so colours under fully transparent pixels have to
             // survive as well.
             for (int y = 0; y < a.rows; ++y)
                 for (int x = 0; x < a.cols; ++x) a.at<cv::Vec4b>(y, x)[3] = static_cast<uint8_t>((x + 2 * y) % 256);
             return a;
         },
         ".png", ""},
        {"16bit_tiff",
         [](const cv::Mat &m) {
             cv::Mat deep;
             m.convertTo(deep, CV_16U, 257.0);
             // A different offset for B, G and R, each below half of 257: value 100 becomes 25721,
             // 25713 and 25705. Low bits lost on the way therefore show up as changed pixels.
             deep += cv::Scalar(21, 13, 5);
             return deep;
         },
         ".tiff", ""},
    };
    cv::Mat rgbIn, rgbOut;  // the 8-bit case's photo and result, against which the 16-bit change is checked
    for (const PixelCase &c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat photo = c.make(sample_);
        const std::string in = dir_ + "/" + c.name + c.ext, out = dir_ + "/" + c.name + "_out" + c.ext;
        ASSERT_TRUE(cv::imwrite(in, photo));
        const RunResult r = Restore(in, out, c.name, c.extra);
        // ASSERT leaves the whole test, so the cases after a failing one do not run; the scoped
        // trace tells which one it was.
        ASSERT_EQ(r.status, 0) << r.output;
        // Had no face been restored, the check outside the written pixels would pass without
        // proving anything.
        ASSERT_NE(r.output.find("chosen, restored"), std::string::npos) << r.output;

        // The default flag would reduce 16 bits to 8 and drop alpha. The input is read back too,
        // so both pictures come through the same decoder.
        const cv::Mat before = cv::imread(in, cv::IMREAD_UNCHANGED), after = cv::imread(out, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(after.type(), before.type()) << "depth or channels changed";
        ASSERT_EQ(after.size(), before.size());

        // A changed chroma pair marks the four pixels that share it, since converting back to RGB
        // alters them all. Dumps of unequal or wrong size give an empty mask, which the count
        // below catches.
        const std::vector<uint8_t> wrote = ChangedPixels(ReadAll(dir_ + "/" + c.name + "/input.nv12"),
                                                         ReadAll(dir_ + "/" + c.name + "/output.nv12"), 512, 512);
        // This Mat borrows the vector's memory without a copy, so wrote must outlive it; the cast
        // is there because the constructor takes a non-const pointer.
        const cv::Mat libraryWrote(512, 512, CV_8U, const_cast<uint8_t *>(wrote.data()));
        const int written = cv::countNonZero(libraryWrote);
        ASSERT_GT(written, 1000) << "the library changed almost nothing";
        const cv::Mat changed = DiffersAt(before, after);
        cv::Mat outside;
        // Both masks hold 0 or 255, so inverting one and combining them leaves the pixels that
        // changed although the library did not write them.
        cv::bitwise_and(changed, ~libraryWrote, outside);
        EXPECT_EQ(cv::countNonZero(outside), 0) << "pixels changed where the library did not write";
        // The opposite check: a tool that returned the photo untouched would pass the one above.
        // With 20000 pixels written, more than 5000 must differ in the file.
        EXPECT_GT(cv::countNonZero(changed), written / 4) << "the restored face is not in the result";

        // One-channel grey is left out here, having no colour channels to compare; its type was
        // checked above.
        if (std::string(c.name).find("grey") != std::string::npos && after.channels() >= 3) {
            std::vector<cv::Mat> ch;
            cv::split(after, ch);
            EXPECT_EQ(cv::norm(ch[0], ch[1], cv::NORM_INF) + cv::norm(ch[1], ch[2], cv::NORM_INF), 0.0)
                << "the grey photo came back coloured";
        }
        // Alpha is compared over the whole picture, the face included, where the mask check allows
        // changes.
        if (before.channels() == 4) {
            cv::Mat a0, a1;
            cv::extractChannel(before, a0, 3);
            cv::extractChannel(after, a1, 3);
            EXPECT_EQ(cv::norm(a0, a1, cv::NORM_INF), 0.0) << "the alpha channel changed";
        }
        if (std::string(c.name) == "rgb") {
            // Assigning a Mat shares its reference-counted pixels, so they live on after this pass
            // of the loop.
            rgbIn = before;
            rgbOut = after;
        }
        if (before.depth() == CV_16U && !rgbOut.empty()) {
            // The photo rounds to the 8-bit sample, so the library made the same change: at 16 bits it is
            // that change times 257, give or take the rounding of one 8-bit step.
            cv::Mat d16, d8;
            // Signed 32-bit output is needed: an unsigned difference would clip darkened pixels to
            // 0.
            cv::subtract(after, before, d16, cv::noArray(), CV_32S);
            cv::subtract(rgbOut, rgbIn, d8, cv::noArray(), CV_32S);
            // If 8 bits went from 100 to 112, the change is 12 * 257 = 3084, so 25734 should
            // become about 28818.
            cv::Mat gap = cv::abs(d16 - d8 * 257);
            double worst = 0;
            // reshape(1) lays the channels side by side as one, so a single maximum covers them.
            cv::minMaxLoc(gap.reshape(1), nullptr, &worst);
            EXPECT_LE(worst, 257.0 + 1) << "the 16-bit change is not the frame's change at full depth";
        }
    }
}

// Mean squared difference per sample of two 3-channel pictures, leaving out skip, which must lie
// within the picture and not cover it all, or n would be 0.
double MseOutside(const cv::Mat &a, const cv::Mat &b, const cv::Rect &skip)
{
    cv::Mat d;
    cv::absdiff(a, b, d);
    // Squaring in 8 bits would clip at 255: a difference of 20 has to count as 400.
    d.convertTo(d, CV_64F);
    d = d.mul(d);
    d(skip).setTo(0);
    // For the skip used below, 240 x 268 pixels, n is (262144 - 64320) * 3 = 593472 samples.
    const double n = static_cast<double>(a.total() - skip.area()) * a.channels();
    return cv::sum(d)[0] / n + cv::sum(d)[1] / n + cv::sum(d)[2] / n;
}

TEST_F(QuelonRunPhoto, AJpegOutsideTheFacesIsNoFurtherThanAPlainResave)
{
    const std::string in = dir_ + "/photo.jpg", out = dir_ + "/out.jpg";
    ASSERT_TRUE(cv::imwrite(in, sample_, {cv::IMWRITE_JPEG_QUALITY, 90}));
    const RunResult r = Restore(in, out, "jpeg");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_NE(r.output.find("chosen, restored"), std::string::npos) << r.output;

    // The decoded input is the reference, not sample_, so the loss of the first encoding counts
    // for neither side.
    const cv::Mat decoded = cv::imread(in), result = cv::imread(out);
    ASSERT_EQ(result.size(), decoded.size());
    std::vector<uint8_t> bytes;
    // The yardstick: the same pixels encoded once more at the same quality, with no tool involved.
    ASSERT_TRUE(cv::imencode(".jpg", decoded, bytes, {cv::IMWRITE_JPEG_QUALITY, 90}));
    const cv::Mat resaved = cv::imdecode(bytes, cv::IMREAD_COLOR);
    // The face region the library works on, one 16-pixel block of the JPEG further on every side.
    const Region f = ExpandedRegion(kBox[0], kBox[1], kBox[2], kBox[3], 512, 512);
    // The region is 208 x 244 at (122, 8); grown by 16 it starts at y = -8, and the intersection
    // cuts it to 240 x 268 at (106, 0), as a Mat refuses a rectangle outside itself.
    const cv::Rect skip = cv::Rect(f.x - 16, f.y - 16, f.w + 32, f.h + 32) & cv::Rect(0, 0, 512, 512);
    const double ours = MseOutside(result, decoded, skip), plain = MseOutside(resaved, decoded, skip);
    EXPECT_GT(plain, 0.0);
    EXPECT_LE(ours, plain * 1.01) << "ours " << ours << ", a plain re-save " << plain;
}

// The luma quantisation table of a JPEG.
std::vector<int> LumaTable(const std::vector<uint8_t> &jpeg)
{
    jpeg_decompress_struct c;
    jpeg_error_mgr err;
    // The error manager has to be in place before the decompressor is created, because creation
    // already reports errors through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    std::vector<int> t;
    // Reading the header is enough, as it loads the tables ahead of the scan; no pixels are
    // decoded. Without a table in slot 0 the result stays empty, so the caller checks for 64
    // entries.
    if (jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK && c.quant_tbl_ptrs[0] != nullptr)
        t.assign(c.quant_tbl_ptrs[0]->quantval, c.quant_tbl_ptrs[0]->quantval + 64);
    // This frees the table as well, so its values had to be copied into t before.
    jpeg_destroy_decompress(&c);
    return t;
}

TEST_F(QuelonRunPhoto, AJpegComesBackAtItsOwnQualityOrTheOneAskedFor)
{
    // The first two inputs must keep their own quality; in the third, the option must win over the
    // file's 92.
    const struct {
        int written;
        const char *extra;
        int expected;
    } cases[] = {{75, "", 75}, {92, "", 92}, {92, "--quality 60", 60}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " " + c.extra);
        const std::string in = dir_ + "/q" + std::to_string(c.written) + ".jpg", out = dir_ + "/q_out.jpg";
        ASSERT_TRUE(cv::imwrite(in, sample_, {cv::IMWRITE_JPEG_QUALITY, c.written}));
        // The runs share q_out.jpg, so the later ones need leave to replace it.
        const RunResult r = Restore(in, out, "quality", std::string("--overwrite ") + c.extra);
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_NE(r.output.find("chosen, restored"), std::string::npos) << r.output;
        const std::vector<int> got = LumaTable(ReadAll(out));
        ASSERT_EQ(got.size(), 64u);
        int match = -1;
        // A JPEG does not store its quality number, so it is found by encoding at neighbouring
        // ones and comparing tables: for 75, from 73 to 77. The luma table depends on the quality
        // and not on the picture, so the sample serves as reference.
        for (int q = c.expected - 2; q <= c.expected + 2 && match < 0; ++q) {
            std::vector<uint8_t> ref;
            ASSERT_TRUE(cv::imencode(".jpg", sample_, ref, {cv::IMWRITE_JPEG_QUALITY, q}));
            if (LumaTable(ref) == got) match = q;
        }
        EXPECT_GE(match, 0) << "the result's tables are not those of quality " << c.expected << " +-2";
    }
}

// A profile as small as one can be: the 128-byte header and an empty tag table.
std::vector<uint8_t> TinyIccProfile()
{
    // 128 bytes of header plus a 4-byte tag count, left at zero.
    std::vector<uint8_t> p(132, 0);
    // Copies exactly four characters and no terminator, which is why shorter names are padded with
    // a space.
    auto put = [&](size_t at, const char *four) { std::memcpy(&p[at], four, 4); };
    p[3] = 132;                            // size, big-endian
    p[8] = 0x02;                           // version 2.1
    p[9] = 0x10;
    put(12, "mntr");
    put(16, "RGB ");
    put(20, "XYZ ");
    put(36, "acsp");
    p[68] = 0x00, p[69] = 0x00, p[70] = 0xf6, p[71] = 0xd6;  // the D50 white point
    p[72] = 0x00, p[73] = 0x01, p[74] = 0x00, p[75] = 0x00;
    p[76] = 0x00, p[77] = 0x00, p[78] = 0xd3, p[79] = 0x2d;
    return p;
}

void AddMetadata(const std::string &path, int orientation, const std::vector<uint8_t> &icc)
{
    auto image = Exiv2::ImageFactory::open(path);
    // Loads what the file already holds, so that writing back adds to it.
    image->readMetadata();
    Exiv2::ExifData &exif = image->exifData();
    exif["Exif.Image.Make"] = "QuelonTestCam";
    exif["Exif.Image.Model"] = "Model 7";
    exif["Exif.Image.DateTime"] = "2026:12:25 10:00:00";
    // The 16-bit type makes Exiv2 store a SHORT, the type Exif defines for this tag.
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
    image->xmpData()["Xmp.dc.title"] = "a portrait";
    Exiv2::DataBuf buf(icc.data(), static_cast<long>(icc.size()));
    image->setIccProfile(buf, true);
    // Until this call the changes exist in memory alone.
    image->writeMetadata();
}

std::string ExifText(Exiv2::Image &image, const char *key)
{
    const auto it = image.exifData().findKey(Exiv2::ExifKey(key));
    // A missing key gives a readable text instead of dereferencing the end iterator, so the
    // comparison fails with a clear message.
    return it == image.exifData().end() ? "(missing)" : it->toString();
}

TEST_F(QuelonRunPhoto, ExifXmpAndTheIccProfileComeAlong)
{
    // Sets up the XMP toolkit before its first use; a repeated call from another test in the
    // process does nothing.
    Exiv2::XmpParser::initialize();
    const std::vector<uint8_t> icc = TinyIccProfile();
    for (const char *ext : {".jpg", ".png"}) {
        SCOPED_TRACE(ext);
        const std::string in = dir_ + "/meta" + ext, out = dir_ + "/meta_out" + ext;
        ASSERT_TRUE(cv::imwrite(in, sample_));
        AddMetadata(in, 1, icc);
        // ext + 1 skips the dot, giving dump directories metajpg and metapng.
        const RunResult r = Restore(in, out, std::string("meta") + (ext + 1));
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_NE(r.output.find("chosen, restored"), std::string::npos) << r.output;
        auto image = Exiv2::ImageFactory::open(out);
        image->readMetadata();
        EXPECT_EQ(ExifText(*image, "Exif.Image.Make"), "QuelonTestCam");
        EXPECT_EQ(ExifText(*image, "Exif.Image.Model"), "Model 7");
        EXPECT_EQ(ExifText(*image, "Exif.Image.DateTime"), "2026:12:25 10:00:00");
        const auto title = image->xmpData().findKey(Exiv2::XmpKey("Xmp.dc.title"));
        // Exiv2 keeps a title as text with a language tag and prints both, hence the search for a
        // part.
        EXPECT_TRUE(title != image->xmpData().end() && title->toString().find("a portrait") != std::string::npos);
        // Must be fatal, as the profile's bytes are read next.
        ASSERT_TRUE(image->iccProfileDefined());
        const Exiv2::DataBuf *got = image->iccProfile();
        EXPECT_EQ(std::vector<uint8_t>(got->pData_, got->pData_ + got->size_), icc);
    }
}

TEST_F(QuelonRunPhoto, TheOrientationIsAppliedThenReset)
{
    Exiv2::XmpParser::initialize();
    // Stored turned a quarter to the left, with orientation 6 (turn right to view): upright it is the sample.
    cv::Mat stored;
    cv::rotate(sample_, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
    const std::string in = dir_ + "/turned.png", out = dir_ + "/turned_out.png";
    ASSERT_TRUE(cv::imwrite(in, stored));
    AddMetadata(in, 6, TinyIccProfile());
    const RunResult r = Restore(in, out, "turned");
    ASSERT_EQ(r.status, 0) << r.output;
    // The face list is in upright coordinates: the face is found where it is once turned.
    ASSERT_NE(r.output.find("chosen, restored"), std::string::npos) << r.output;
    const cv::Mat result = cv::imread(out, cv::IMREAD_UNCHANGED);  // as stored, no turning
    // The sample is square, so a missed turn would pass here; the pixel comparison below reveals
    // it.
    ASSERT_EQ(result.size(), sample_.size());
    const Region f = ExpandedRegion(kBox[0], kBox[1], kBox[2], kBox[3], 512, 512);
    cv::Mat differs = DiffersAt(result, sample_);
    // The 208 x 244 face region is blanked; PNG loses nothing, so the rest must match exactly.
    differs(cv::Rect(f.x, f.y, f.w, f.h)).setTo(0);
    EXPECT_EQ(cv::countNonZero(differs), 0) << "outside the face the result is not the upright photo";
    auto image = Exiv2::ImageFactory::open(out);
    image->readMetadata();
    // The pixels are upright now: a 6 left in place would make viewers turn them again.
    EXPECT_EQ(ExifText(*image, "Exif.Image.Orientation"), "1");
}

}  // namespace
