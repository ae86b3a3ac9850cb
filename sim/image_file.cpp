#include "sim/image_file.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/cli/files.h"

namespace sim {

namespace {

/* Larger sides are no sensor image, and would only cost memory. */
constexpr uint32_t kMaxSide = 65535;
constexpr uint32_t kMaxGray = 255;
/* The largest image file read. The images read are the sensor's, 70 x 57:
 * a PGM of one is 4,003 bytes, and a PNG that stores 16-bit values without
 * compression 8,105 (signature, header chunk, one stored deflate block of
 * 57 rows of 1 + 140 bytes in its zlib frame, end chunk). Beside the pixels
 * the formats let an editor add text (chunks, header comments) without a
 * bound of their own: 1 MiB, over a hundred times the pixels, leaves room
 * for that and stops an endless or huge file. */
constexpr uint64_t kMaxImageFileBytes = 1 << 20;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

/* A stored sample: one byte, or, above 8 bits, two with the most
 * significant first, in both formats. */
uint32_t Sample(const uint8_t* at, bool two_bytes) { return two_bytes ? uint32_t{at[0]} << 8 | at[1] : at[0]; }

/* A sample as 8 bits: v x 255 / largest, rounded. */
uint8_t EightBits(uint32_t value, uint32_t largest) {
    return static_cast<uint8_t>((value * kMaxGray + largest / 2) / largest);
}

// ---- PGM ---------------------------------------------------------------------

/* A binary PGM's largest value: one byte a sample up to 255, two (most
 * significant first) above it. */
constexpr uint32_t kMaxPgmValue = 65535;
constexpr uint32_t kLargestOneByteValue = 255;
constexpr int kComment = '#';

/* Whitespace as the format has it: space, tab, LF, VT, FF, CR. */
bool IsPgmSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

/* A comment after its '#': through the end of its line, CR or LF; false
 * when the file ends first. */
bool SkipComment(FILE* file) {
    for (int c = std::getc(file); c != EOF; c = std::getc(file))
        if (c == '\n' || c == '\r') return true;
    return false;
}

/* The header's words, read past the whitespace and comments between them.
 * A failed step leaves why in `problem`. */
class PgmHeader {
public:
    explicit PgmHeader(FILE* file) : file_(file) {}

    /* A number from 1 to `most` after whitespace or comments (`after` names
     * the word before them, for a refusal). */
    bool Number(const char* name, const char* after, uint32_t most, uint32_t* value) {
        bool apart = false;
        if (!SkipSpace(&apart)) return false;
        const int first = std::getc(file_);
        if (first == EOF) return Damaged(std::string("no ") + name);
        if (!apart) return Damaged(std::string("no whitespace or comment after ") + after);
        if (!IsDigit(first)) return Damaged(std::string("the ") + name + " is not a decimal number");
        uint64_t number = 0;
        int c = first;
        // Held at most + 1, which is enough to refuse it.
        for (; IsDigit(c); c = std::getc(file_)) {
            number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(c - '0'), uint64_t{most} + 1);
        }
        if (c != EOF) std::ungetc(c, file_);
        if (number == 0) return Damaged(std::string("the ") + name + " is 0; it is 1 to " + std::to_string(most));
        if (number > most) return Damaged(std::string("the ") + name + " is above " + std::to_string(most));
        *value = static_cast<uint32_t>(number);
        return true;
    }

    /* Comments, then the one whitespace byte before the pixels. */
    bool EndOfHeader() {
        int c = std::getc(file_);
        for (; c == kComment; c = std::getc(file_))
            if (!SkipComment(file_)) return Damaged("a comment runs to the end of the file");
        return IsPgmSpace(c) || Damaged("no whitespace byte between the largest value and the pixels");
    }

    std::string problem;

private:
    /* Whitespace and comments up to the next other byte; *apart when there
     * were any. */
    bool SkipSpace(bool* apart) {
        for (int c = std::getc(file_); c != EOF; c = std::getc(file_)) {
            if (c == kComment) {
                if (!SkipComment(file_)) return Damaged("a comment runs to the end of the file");
            } else if (!IsPgmSpace(c)) {
                std::ungetc(c, file_);
                return true;
            }
            *apart = true;
        }
        return true;
    }

    bool Damaged(const std::string& what) {
        problem = what;
        return false;
    }

    FILE* file_;
};

/* The samples after the header, scaled to 8 bits as PNG's are. */
bool ReadPgmPixels(FILE* file, const std::string& path, uint32_t maxval, GrayImage* image, std::string* error) {
    const size_t bytes_a_sample = maxval > kLargestOneByteValue ? 2 : 1;
    std::vector<uint8_t> row(size_t{image->width} * bytes_a_sample);
    for (uint32_t y = 0; y < image->height; ++y) {
        const size_t got = std::fread(row.data(), 1, row.size(), file);
        if (got != row.size()) {
            const size_t pixels = size_t{y} * image->width + got / bytes_a_sample;
            return Fail(error, path + ": the PGM is cut short (" + std::to_string(pixels) + " of its " +
                                   std::to_string(image->pixels.size()) + " pixels)");
        }
        for (uint32_t x = 0; x < image->width; ++x) {
            const uint8_t* at = &row[x * bytes_a_sample];
            const uint32_t value = Sample(at, bytes_a_sample == 2);
            if (value > maxval) {
                return Fail(error, path + ": a PGM with a pixel above its largest value (" + std::to_string(value) +
                                       " at row " + std::to_string(y + 1) + ", column " + std::to_string(x + 1) +
                                       "; the largest is " + std::to_string(maxval) + ")");
            }
            image->pixels[size_t{y} * image->width + x] = EightBits(value, maxval);
        }
    }
    return true;
}

bool ReadPgm(FILE* file, const std::string& path, GrayImage* image, std::string* error) {
    char magic[2] = {};
    if (std::fread(magic, 1, sizeof magic, file) != sizeof magic) return Fail(error, path + ": not a PGM");
    PgmHeader header(file);
    uint32_t width = 0, height = 0, maxval = 0;
    if (!header.Number("width", "P5", kMaxSide, &width) || !header.Number("height", "the width", kMaxSide, &height) ||
        !header.Number("largest value", "the height", kMaxPgmValue, &maxval) || !header.EndOfHeader()) {
        return Fail(error, path + ": a PGM whose header is damaged (" + header.problem + ")");
    }
    image->width = width;
    image->height = height;
    image->pixels.assign(size_t{width} * height, 0);
    return ReadPgmPixels(file, path, maxval, image, error);
}

// ---- PNG ---------------------------------------------------------------------

/* libpng's low-level reader gives the values as stored; its simplified
 * reader would convert them (a 16-bit PNG is taken as linear light and
 * turned into sRGB), so the same picture would read differently at another
 * depth. libpng reports an error by a long jump back into the read step that
 * was running, so those steps hold nothing that needs a destructor. */
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[160] = "";
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

void PngError(png_structp png, png_const_charp message) {
    auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
    std::snprintf(reader->message, sizeof reader->message, "%s", message);
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int colour = 0;
};

/* The header; for a grey image also the reading set up: one byte a pixel
 * below 8 bits, every pass of an interlaced image. */
bool ReadPngHeader(PngReader* reader, FILE* file, PngHeader* header) {
    if (setjmp(png_jmpbuf(reader->png))) return false;
    png_set_user_limits(reader->png, kMaxSide, kMaxSide);
    png_init_io(reader->png, file);
    png_read_info(reader->png, reader->info);
    png_get_IHDR(reader->png, reader->info, &header->width, &header->height, &header->depth, &header->colour, nullptr,
                 nullptr, nullptr);
    if (header->colour == PNG_COLOR_TYPE_GRAY) {
        if (header->depth < 8) png_set_packing(reader->png);
        png_set_interlace_handling(reader->png);
        png_read_update_info(reader->png, reader->info);
    }
    return true;
}

bool ReadPngRows(PngReader* reader, png_bytepp rows) {
    if (setjmp(png_jmpbuf(reader->png))) return false;
    png_read_image(reader->png, rows);
    png_read_end(reader->png, nullptr);
    return true;
}

const char* RefusedPngKind(int colour) {
    switch (colour) {
        case PNG_COLOR_TYPE_GRAY_ALPHA: return "a grey PNG with an alpha channel";
        case PNG_COLOR_TYPE_PALETTE: return "a palette PNG";
        case PNG_COLOR_TYPE_RGB: return "a colour PNG";
        default: return "a colour PNG with an alpha channel";
    }
}

bool ReadPng(FILE* file, const std::string& path, GrayImage* image, std::string* error) {
    PngReader reader;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, PngError, PngWarning);
    reader.info = reader.png != nullptr ? png_create_info_struct(reader.png) : nullptr;
    if (reader.info == nullptr) return Fail(error, path + ": out of memory reading the PNG");
    const std::string damaged = path + ": a PNG that cannot be read, damaged or cut short (";
    PngHeader header;
    if (!ReadPngHeader(&reader, file, &header)) return Fail(error, damaged + reader.message + ")");
    if (header.colour != PNG_COLOR_TYPE_GRAY) {
        return Fail(error, path + ": " + RefusedPngKind(header.colour) +
                               "; only grey PNG is read (the sensor's images are grey)");
    }
    const size_t row_bytes = png_get_rowbytes(reader.png, reader.info);
    std::vector<uint8_t> stored(row_bytes * header.height);
    std::vector<png_bytep> rows(header.height);
    for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = stored.data() + y * row_bytes;
    if (!ReadPngRows(&reader, rows.data())) return Fail(error, damaged + reader.message + ")");

    const uint32_t largest = (uint32_t{1} << header.depth) - 1;
    image->width = header.width;
    image->height = header.height;
    image->pixels.resize(size_t{header.width} * header.height);
    for (png_uint_32 y = 0; y < header.height; ++y) {
        for (png_uint_32 x = 0; x < header.width; ++x) {
            const bool two_bytes = header.depth == 16;
            const uint32_t value = Sample(rows[y] + (two_bytes ? 2 * x : x), two_bytes);
            image->pixels[size_t{y} * header.width + x] = EightBits(value, largest);
        }
    }
    return true;
}

bool EncodePngPixels(uint32_t width, uint32_t height, uint32_t format, uint32_t channels,
                     const std::vector<uint8_t>& pixels, std::vector<uint8_t>* bytes, std::string* error) {
    if (width == 0 || height == 0 || pixels.size() != size_t{width} * height * channels) {
        return Fail(error, "image size does not match its pixels");
    }
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = width;
    png.height = height;
    png.format = format;
    png_alloc_size_t size = 0;
    if (png_image_write_get_memory_size(png, size, 0, pixels.data(), 0, nullptr)) {
        bytes->resize(size);
        if (png_image_write_to_memory(&png, bytes->data(), &size, 0, pixels.data(), 0, nullptr)) {
            bytes->resize(size);
            return true;
        }
    }
    return Fail(error, std::string("the PNG cannot be made: ") + png.message);
}

/* The bytes of an image file written to `path`, over any file there. */
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return Fail(error, path + ": cannot create: " + std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int why = errno;
    // A full disk may show only when the buffered bytes are flushed.
    if (std::fclose(file) != 0 || !written) {
        return Fail(error, path + ": cannot write: " + std::strerror(written ? errno : why));
    }
    return true;
}

}  // namespace

bool ReadGrayImage(const std::string& path, GrayImage* image, std::string* error) {
    /* Taken whole first: only a regular file, never one larger than an
     * image file can be, then read from memory. */
    std::vector<uint8_t> bytes;
    std::string why;
    if (!cli::ReadInputFile(path, {"an image file", kMaxImageFileBytes}, &bytes, &why)) return Fail(error, why);
    File file(bytes.empty() ? nullptr : fmemopen(bytes.data(), bytes.size(), "rb"));
    if (!bytes.empty() && !file) return Fail(error, path + ": cannot read: " + std::strerror(errno));
    unsigned char magic[8] = {};
    const size_t got = file ? std::fread(magic, 1, sizeof magic, file.get()) : 0;
    if (file) std::rewind(file.get());
    if (got >= 2 && magic[0] == 'P' && magic[1] == '5') return ReadPgm(file.get(), path, image, error);
    if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) return ReadPng(file.get(), path, image, error);
    // The other Netpbm kinds: say which one it is and what is read instead.
    static const char* const kNetpbm[] = {"an ASCII (P1) bitmap", "an ASCII (P2) PGM", "an ASCII (P3) PPM",
                                          "a binary (P4) bitmap", nullptr, "a binary (P6) colour PPM"};
    if (got >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6') {
        return Fail(error, path + ": " + kNetpbm[magic[1] - '1'] +
                               "; only binary PGM (P5) and PNG are read");
    }
    return Fail(error, path + ": neither a PGM nor a PNG (only binary PGM, P5, and PNG are read)");
}

bool EncodePng(const GrayImage& image, std::vector<uint8_t>* bytes, std::string* error) {
    return EncodePngPixels(image.width, image.height, PNG_FORMAT_GRAY, 1, image.pixels, bytes, error);
}

bool EncodePng(const RgbImage& image, std::vector<uint8_t>* bytes, std::string* error) {
    return EncodePngPixels(image.width, image.height, PNG_FORMAT_RGB, 3, image.pixels, bytes, error);
}

bool EncodePgm(const GrayImage& image, std::vector<uint8_t>* bytes, std::string* error) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t{image.width} * image.height) {
        return Fail(error, "image size does not match its pixels");
    }
    const std::string header = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    bytes->assign(header.begin(), header.end());
    bytes->insert(bytes->end(), image.pixels.begin(), image.pixels.end());
    return true;
}

bool WriteGrayPng(const std::string& path, const GrayImage& image, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!EncodePng(image, &bytes, error)) return Fail(error, path + ": " + *error);
    return WriteBytes(path, bytes, error);
}

bool WritePgm(const std::string& path, const GrayImage& image, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!EncodePgm(image, &bytes, error)) return Fail(error, path + ": " + *error);
    return WriteBytes(path, bytes, error);
}

}  // namespace sim
