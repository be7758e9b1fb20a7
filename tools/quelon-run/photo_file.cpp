// The user's photo as a file. Metadata goes through exiv2 (EXIF, XMP, IPTC, ICC profile); JPEG through
// libjpeg, whose warnings tell a damaged file; the other formats through OpenCV.
#include "photo_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "jpeg_codec.h"
#include "other_codecs.h"
#include "png_codec.h"

namespace qrun {

// Reads a photo into upright pixels and its metadata, and encodes pixels back with that metadata
// written into the finished file. ReadPhotoFile settles format, size and orientation from the
// header before it decodes, then turns the pixels. EncodePhoto encodes first and lets exiv2 add
// the blocks afterwards, with the orientation and size tags changed to suit the turned pixels.
// This struct carries the metadata from the one to the other. Colour is in RGB order between them;
// the swaps to and from OpenCV's BGR happen at its codecs.
struct PhotoMetadata {
    Exiv2::ExifData exif;
    Exiv2::IptcData iptc;
    Exiv2::XmpData xmp;
    std::vector<uint8_t> icc;
};

namespace {

std::string Lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char gives for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

int Exiv2Type(PhotoFormat f)
{
    switch (f) {
    case PhotoFormat::kJpeg: return Exiv2::ImageType::jpeg;
    case PhotoFormat::kPng: return Exiv2::ImageType::png;
    case PhotoFormat::kWebp: return Exiv2::ImageType::webp;
    case PhotoFormat::kTiff: return Exiv2::ImageType::tiff;
    case PhotoFormat::kBmp: return Exiv2::ImageType::bmp;
    default: return Exiv2::ImageType::none;
    }
}

// Searches Exiv2Type backwards, so the two mappings cannot disagree. A type that exiv2 knows but
// the list lacks comes out as kUnknown, which ReadPhotoFile refuses.
PhotoFormat FormatOfType(int type)
{
    for (PhotoFormat f : {PhotoFormat::kJpeg, PhotoFormat::kPng, PhotoFormat::kWebp, PhotoFormat::kTiff, PhotoFormat::kBmp})
        if (Exiv2Type(f) == type) return f;
    return PhotoFormat::kUnknown;
}

// imencode picks its encoder by this extension, leading dot included.
const char *Extension(PhotoFormat f)
{
    switch (f) {
    case PhotoFormat::kJpeg: return ".jpg";
    case PhotoFormat::kPng: return ".png";
    case PhotoFormat::kWebp: return ".webp";
    case PhotoFormat::kTiff: return ".tiff";
    case PhotoFormat::kBmp: return ".bmp";
    default: return "";
    }
}

bool ReadRegularFile(const std::string &path, std::vector<uint8_t> *bytes, std::string *error)
{
    // Non-blocking, so that a FIFO or a device is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read the photo " + path + ": " + std::strerror(errno);
        return false;
    }
    // The check is made on the open descriptor, so it concerns the very file that is read below,
    // even if the path is renamed meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = "cannot read the photo " + path + ": not a regular file";
        return false;
    }
    bytes->clear();
    // The size is only a hint to save reallocations. The loop reads until read returns 0, so a
    // file that grows or shrinks meanwhile is still taken to its actual end.
    bytes->reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        // A signal that interrupts the read before any byte arrives is no failure; the read is
        // simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read the photo " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes->insert(bytes->end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

// The EXIF orientation's transform, as the EXIF standard numbers them.
void ApplyOrientation(cv::Mat *m, int orientation)
{
    // Flip code 1 mirrors left to right, 0 top to bottom, -1 both. For 6, rows "a b" and "c d"
    // transpose to "a c" and "b d", then mirror to "c a" and "d b": a quarter turn clockwise.
    // Values 5 to 8 all transpose and so swap width and height; 1 leaves the pixels alone.
    switch (orientation) {
    case 2: cv::flip(*m, *m, 1); break;
    case 3: cv::flip(*m, *m, -1); break;
    case 4: cv::flip(*m, *m, 0); break;
    case 5: cv::transpose(*m, *m); break;
    case 6: cv::transpose(*m, *m); cv::flip(*m, *m, 1); break;
    case 7: cv::transpose(*m, *m); cv::flip(*m, *m, -1); break;
    case 8: cv::transpose(*m, *m); cv::flip(*m, *m, 0); break;
    default: break;
    }
}

void LogToStderr(int, const char *msg) { std::fprintf(stderr, "quelon-run: exiv2: %s", msg); }

// pixels converted to what the format holds, in OpenCV's channel order for its encoders.
cv::Mat ForEncoder(const cv::Mat &pixels, PhotoFormat f, bool rgbOrder)
{
    // This copies only the Mat header. The conversions below allocate new storage, as the type
    // changes or the result goes to out, so the caller's pixels stay untouched.
    cv::Mat m = pixels;
    // 257 maps the 16-bit range exactly onto 8 bits: 65535 / 257 = 255 and 32896 / 257 = 128.
    // Dividing by 256 would give 255.996 for white and shift the other values slightly.
    if (m.depth() == CV_16U && !HoldsDeepSamples(f)) m.convertTo(m, CV_8U, 1.0 / 257.0);
    const int ch = m.channels();
    cv::Mat out;
    // Alpha is dropped, not blended against a background: a fully transparent pixel shows whatever
    // colour it stored.
    if (ch == 4 && !HoldsAlpha(f)) {
        cv::cvtColor(m, out, rgbOrder ? cv::COLOR_RGBA2RGB : cv::COLOR_RGBA2BGR);
    } else if (ch == 4 && rgbOrder) {
        out = m;
    } else if (ch == 4) {
        cv::cvtColor(m, out, cv::COLOR_RGBA2BGRA);
    } else if (ch == 3 && !rgbOrder) {
        cv::cvtColor(m, out, cv::COLOR_RGB2BGR);
    } else if (ch == 1 && f == PhotoFormat::kWebp) {
        // Grey becomes three equal channels, so the channel order does not matter here.
        cv::cvtColor(m, out, cv::COLOR_GRAY2BGR);
    } else {
        // What is left needs no change: RGB for an encoder that takes RGB, or grey. The result
        // shares its data with m.
        out = m;
    }
    return out;
}

}  // namespace

// Goes by the name alone and opens nothing: "a.JPEG" gives kJpeg, while a name without an
// extension gives kUnknown. ReadPhotoFile goes by the content instead, so the two can differ for a
// misnamed file.
PhotoFormat FormatOfName(const std::string &path)
{
    const std::string ext = Lower(std::filesystem::path(path).extension().string());
    if (ext == ".jpg" || ext == ".jpeg") return PhotoFormat::kJpeg;
    if (ext == ".png") return PhotoFormat::kPng;
    if (ext == ".webp") return PhotoFormat::kWebp;
    if (ext == ".tif" || ext == ".tiff") return PhotoFormat::kTiff;
    if (ext == ".bmp") return PhotoFormat::kBmp;
    return PhotoFormat::kUnknown;
}

const char *FormatName(PhotoFormat f)
{
    switch (f) {
    case PhotoFormat::kJpeg: return "JPEG";
    case PhotoFormat::kPng: return "PNG";
    case PhotoFormat::kWebp: return "WebP";
    case PhotoFormat::kTiff: return "TIFF";
    case PhotoFormat::kBmp: return "BMP";
    default: return "unknown";
    }
}

// ForEncoder scales 16-bit samples down to 8 for the formats that answer false here.
bool HoldsDeepSamples(PhotoFormat f) { return f == PhotoFormat::kPng || f == PhotoFormat::kTiff; }
bool HoldsAlpha(PhotoFormat f) { return f == PhotoFormat::kPng || f == PhotoFormat::kTiff || f == PhotoFormat::kWebp; }

// Belongs at the start of the program, before other threads use exiv2: setting up its XMP parser
// is not thread-safe, and the log level and handler are global to the process.
void InitPhotoFiles(bool verbose)
{
    Exiv2::XmpParser::initialize();
    Exiv2::LogMsg::setLevel(verbose ? Exiv2::LogMsg::warn : Exiv2::LogMsg::error);
    Exiv2::LogMsg::setHandler(LogToStderr);
}

// On false, photo may be partly filled: bytes, format and the JPEG fields are set along the way,
// while orientation, pixels and meta are set only once everything has passed.
bool ReadPhotoFile(const std::string &path, const ReadLimits &limits, Photo *photo, std::string *error)
{
    if (!ReadRegularFile(path, &photo->bytes, error)) return false;
    const std::vector<uint8_t> &bytes = photo->bytes;
    const auto *data = bytes.data();
    const long size = static_cast<long>(bytes.size());
    auto meta = std::make_shared<PhotoMetadata>();
    int width = 0, height = 0;
    try {
        photo->format = FormatOfType(Exiv2::ImageFactory::getType(data, size));
    } catch (const std::exception &) {
        // An exception while the type is probed ends in the same refusal as an unknown type.
        photo->format = PhotoFormat::kUnknown;
    }
    if (photo->format == PhotoFormat::kUnknown) {
        *error = "cannot read the photo " + path + ": not a PNG, JPEG, WebP, TIFF or BMP file";
        return false;
    }
    try {
        auto image = Exiv2::ImageFactory::open(data, size);
        image->readMetadata();
        width = image->pixelWidth();
        height = image->pixelHeight();
        meta->exif = image->exifData();
        meta->iptc = image->iptcData();
        meta->xmp = image->xmpData();
        if (image->iccProfileDefined()) {
            const Exiv2::DataBuf *icc = image->iccProfile();
            // The bytes are copied because the profile's buffer belongs to image, which is gone
            // after this block.
            meta->icc.assign(icc->pData_, icc->pData_ + icc->size_);
        }
    } catch (const std::exception &e) {
        *error = "cannot read the photo " + path + ": its header is damaged (" + e.what() + ")";
        return false;
    }
    JpegInfo jpeg;
    if (photo->format == PhotoFormat::kJpeg) {
        // The decoder's own reading of the header is the size it will decode.
        std::string why;
        if (!ReadJpegHeader(data, bytes.size(), &jpeg, &why)) {
            *error = "cannot read the photo " + path + ": its header is damaged (" + why + ")";
            return false;
        }
        // These replace exiv2's figures, so the limit and the final size check below work with the
        // decoder's numbers.
        width = jpeg.width;
        height = jpeg.height;
        photo->jpegQuality = jpeg.quality;
        photo->hSamp = jpeg.hSamp;
        photo->vSamp = jpeg.vSamp;
    }
    if (width <= 0 || height <= 0) {
        *error = "cannot read the photo " + path + ": its header gives no size";
        return false;
    }
    // Checked before decoding, so an oversized photo is refused before memory is taken for its
    // pixels. A side of exactly maxSide passes.
    if (width > limits.maxSide || height > limits.maxSide) {
        char msg[160];
        std::snprintf(msg, sizeof(msg), ": %d x %d, larger than %d pixels on a side", width, height, limits.maxSide);
        *error = "the photo " + path + msg;
        return false;
    }

    // A missing or empty tag, or a value outside 1 to 8 such as 0 or 9, counts as 1, upright.
    int orientation = 1;
    const auto o = meta->exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (o != meta->exif.end() && o->count() > 0) {
        const long v = o->toLong();
        if (v >= 1 && v <= 8) orientation = static_cast<int>(v);
    }
    // The optional callback gets the upright size before decoding starts: a 4000 x 3000 photo with
    // orientation 6 is announced as 3000 x 4000.
    if (limits.onSize) {
        if (orientation >= 5) limits.onSize(height, width);
        else limits.onSize(width, height);
    }

    cv::Mat pixels;
    // A CMYK JPEG skips this branch and goes to OpenCV's decoder in the last one, which hands it
    // back as ordinary colour.
    if (photo->format == PhotoFormat::kJpeg && !jpeg.cmyk) {
        std::vector<std::string> warnings;
        std::string why;
        if (!DecodeJpeg(data, bytes.size(), !limits.acceptDamaged, &pixels, &warnings, &why)) {
            *error = "cannot read the photo " + path + ": " + why;
            return false;
        }
        // With acceptDamaged the warnings are dropped and the decoded pixels are used as they are.
        if (!warnings.empty() && !limits.acceptDamaged) {
            *error = "the photo " + path + " is damaged: " + warnings.front() +
                     " (--accept-damaged takes it as the decoder makes it out)";
            return false;
        }
    } else if (photo->format == PhotoFormat::kPng) {
        std::string why;
        if (!DecodePng(data, bytes.size(), &pixels, &why)) {
            *error = "cannot read the photo " + path + ": the PNG decoder gave up (damaged, or a kind of file it does not read: " + why + ")";
            return false;
        }
    } else {
        std::string why;
        const OtherCodecs *codecs = LoadOtherCodecs(&why);
        if (codecs == nullptr) {
            *error = "cannot read the photo " + path + ": " + why;
            return false;
        }
        cv::Mat bgr;
        if (!codecs->decode(data, bytes.size(), &bgr)) {
            *error = "cannot read the photo " + path + ": the " + FormatName(photo->format) +
                     " decoder gave up (damaged, or a kind of file it does not read)";
            return false;
        }
        // Floating-point or 32-bit samples, which a TIFF can hold, stop here; ForEncoder has a
        // conversion for 16-bit samples only.
        if (bgr.depth() != CV_8U && bgr.depth() != CV_16U) {
            *error = "the photo " + path + " has samples of neither 8 nor 16 bits";
            return false;
        }
        switch (bgr.channels()) {
        case 1: pixels = bgr; break;
        case 3: cv::cvtColor(bgr, pixels, cv::COLOR_BGR2RGB); break;
        case 4: cv::cvtColor(bgr, pixels, cv::COLOR_BGRA2RGBA); break;
        default:
            *error = "the photo " + path + " has " + std::to_string(bgr.channels()) + " channels";
            return false;
        }
    }
    // This has to come before ApplyOrientation: the header's size is that of the unturned picture,
    // and orientations 5 to 8 would swap the sides.
    if (pixels.cols != width || pixels.rows != height) {
        *error = "the photo " + path + " decodes to another size than its header gives";
        return false;
    }
    ApplyOrientation(&pixels, orientation);
    photo->orientation = orientation;
    photo->pixels = pixels;
    photo->meta = meta;
    return true;
}

// Takes upright pixels, in RGB order if coloured. With a null meta the encoder's output is final.
// kept, if given, names the blocks handed to exiv2, but is filled before they are written, so it
// counts only when the result is true. On false, out may hold an incomplete picture.
bool EncodePhoto(const cv::Mat &pixels, PhotoFormat format, const EncodeSettings &settings, const PhotoMetadata *meta,
                 std::vector<uint8_t> *out, std::vector<std::string> *kept, std::string *error)
{
    if (kept != nullptr) kept->clear();
    if (format == PhotoFormat::kJpeg) {
        if (!EncodeJpeg(ForEncoder(pixels, format, true), settings.jpegQuality, settings.hSamp, settings.vSamp, out,
                        error))
            return false;
    } else if (format == PhotoFormat::kPng) {
        if (!EncodePng(ForEncoder(pixels, format, true), PngSettings(), out, error)) return false;
    } else if (format != PhotoFormat::kUnknown) {
        const OtherCodecs *codecs = LoadOtherCodecs(error);
        if (codecs == nullptr) return false;
        // OpenCV's encoders expect BGR, hence false here, where the JPEG and PNG branches pass
        // true.
        const cv::Mat m = ForEncoder(pixels, format, false);
        if (!codecs->encode(Extension(format), &m, out, error)) return false;
    } else {
        *error = "no encoder for this format";
        return false;
    }
    if (meta == nullptr) return true;
    const int type = Exiv2Type(format);
    // Asks exiv2 whether it can write this kind of block into this format. A block it cannot write
    // is left out, with no error, and is then missing from kept.
    auto writes = [&](Exiv2::MetadataId id) { return (Exiv2::ImageFactory::checkMode(type, id) & Exiv2::amWrite) != 0; };
    // exiv2 copies every chunk of the PNG it writes into; a 12 MP PNG costs it about 45 ms. The tool's PNG is
    // the signature, IHDR, its IDATs and IEND, and exiv2 puts its chunks right after IHDR: it writes into a
    // stub of IHDR and IEND alone, and its chunks go between IHDR and the IDATs.
    constexpr size_t kHead = 8 + 25, kEnd = 12;
    // The size test comes first and keeps the comparisons within the buffer. A chunk's type
    // follows its 4-byte length, hence the + 4. A PNG laid out differently goes through exiv2
    // whole.
    const bool stub = format == PhotoFormat::kPng && out->size() > kHead + kEnd &&
                      std::memcmp(out->data() + kHead + 4, "IDAT", 4) == 0 &&
                      std::memcmp(out->data() + out->size() - kEnd + 4, "IEND", 4) == 0;
    std::vector<uint8_t> whole;
    if (stub) {
        // The swap keeps the full picture without copying it; out is then rebuilt as the 45-byte
        // stub.
        whole.swap(*out);
        out->assign(whole.begin(), whole.begin() + static_cast<long>(kHead));
        out->insert(out->end(), whole.end() - static_cast<long>(kEnd), whole.end());
    }
    try {
        auto image = Exiv2::ImageFactory::open(out->data(), static_cast<long>(out->size()));
        image->readMetadata();
        bool any = false;
        if (!meta->exif.empty() && writes(Exiv2::mdExif)) {
            // A copy is edited, as meta is the caller's and keeps the original tags for a further
            // encode.
            Exiv2::ExifData exif = meta->exif;
            // The pixels are upright now; a viewer must not turn them again.
            const auto o = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
            if (o != exif.end()) o->setValue("1");
            // The stored dimensions are corrected only where the tags exist, never added. After a
            // quarter turn or a resize the old numbers would contradict the pixels.
            const auto px = exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension"));
            if (px != exif.end()) px->setValue(std::to_string(pixels.cols));
            const auto py = exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelYDimension"));
            if (py != exif.end()) py->setValue(std::to_string(pixels.rows));
            image->setExifData(exif);
            if (kept != nullptr) kept->push_back("EXIF");
            any = true;
        }
        if (!meta->xmp.empty() && writes(Exiv2::mdXmp)) {
            Exiv2::XmpData xmp = meta->xmp;
            // XMP can repeat the orientation, so it is reset here too, or a viewer that reads XMP
            // would turn the picture again.
            const auto o = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
            if (o != xmp.end()) o->setValue("1");
            image->setXmpData(xmp);
            if (kept != nullptr) kept->push_back("XMP");
            any = true;
        }
        if (!meta->iptc.empty() && writes(Exiv2::mdIptc)) {
            image->setIptcData(meta->iptc);
            if (kept != nullptr) kept->push_back("IPTC");
            any = true;
        }
        // exiv2's table of access modes leaves the ICC profile out; its writers carry it for all but BMP.
        if (!meta->icc.empty() && format != PhotoFormat::kBmp) {
            Exiv2::DataBuf icc(meta->icc.data(), static_cast<long>(meta->icc.size()));
            // With true, exiv2 checks the profile and throws on a malformed one, which makes the
            // whole encode fail through the catch below.
            image->setIccProfile(icc, true);
            if (kept != nullptr) kept->push_back("ICC profile");
            any = true;
        }
        if (any) {
            // The image was opened from memory and writes into its own buffer, not into out, so
            // the result has to be read back through io.
            image->writeMetadata();
            Exiv2::BasicIo &io = image->io();
            if (io.open() != 0) throw std::runtime_error("cannot reopen the written picture");
            const long n = io.size();
            Exiv2::DataBuf buf = io.read(n);
            io.close();
            if (buf.size_ != n) throw std::runtime_error("short read of the written picture");
            out->assign(buf.pData_, buf.pData_ + buf.size_);
        }
        // Runs even when no block was written: out still holds only the stub then, and the swap
        // below brings the full picture back.
        if (stub) {
            // The stub as exiv2 wrote it: the same IHDR first, IEND last.
            if (out->size() < kHead + kEnd || std::memcmp(out->data(), whole.data(), kHead) != 0 ||
                std::memcmp(out->data() + out->size() - kEnd + 4, "IEND", 4) != 0)
                throw std::runtime_error("exiv2 wrote the PNG in another order");
            // The number of bytes exiv2 added between IHDR and IEND; this meta hides the
            // parameter. If the stub grew from 45 to 1045 bytes, 1045 - 33 - 12 = 1000 bytes go in
            // at offset 33.
            const size_t meta = out->size() - kHead - kEnd;
            if (meta > 0) {
                // Its chunks into the whole file, after IHDR: one move of the rest.
                whole.insert(whole.begin() + static_cast<long>(kHead), out->begin() + static_cast<long>(kHead),
                             out->end() - static_cast<long>(kEnd));
            }
            out->swap(whole);
        }
    } catch (const std::exception &e) {
        *error = std::string("cannot carry the photo's metadata over: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace qrun
