// The icon of the web debug page: a 256x256 PNG drawn here on first use, a
// terminal glyph (a green ">" prompt and a white cursor bar on a dark
// rounded square, edges smoothed by 4x4 supersampling).
//
// The image is indexed (8-bit palette with a transparency table for the
// square's rounded corners); its zlib stream is made of stored (not
// compressed) deflate blocks, so no compression library is needed.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "libdbg/dbg_http.h"
#include "libpal/hash/crc.h"

namespace {

constexpr int kSize = 256;
constexpr int kSub = 4;  // samples per pixel and axis

// Colours.
constexpr uint8_t kNavy[3] = {0x1e, 0x2a, 0x3a};
constexpr uint8_t kGreen[3] = {0x4c, 0xd9, 0x64};
constexpr uint8_t kWhite[3] = {0xf4, 0xf6, 0xf8};

// Palette layout: 0..16 the square's edge (navy, alpha k/16); 17..32 navy
// mixed with k/16 green (k = 1..16); 33..48 navy mixed with k/16 white.
constexpr int kEdgeBase = 0;
constexpr int kGreenBase = 16;
constexpr int kWhiteBase = 32;
constexpr int kLevels = kSub * kSub;

enum layer { outside, square, chevron, bar };

double seg_dist(double px, double py, double ax, double ay, double bx, double by) {
    double dx = bx - ax, dy = by - ay;
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    double ex = ax + t * dx - px, ey = ay + t * dy - py;
    return std::sqrt(ex * ex + ey * ey);
}

// What lies at the point (x, y) of the 256x256 canvas.
layer sample(double x, double y) {
    // rounded square 8..248 with corner radius 44
    const double lo = 8, hi = 248, rad = 44;
    if (x < lo || x > hi || y < lo || y > hi) return outside;
    double cx = x < lo + rad ? lo + rad : (x > hi - rad ? hi - rad : x);
    double cy = y < lo + rad ? lo + rad : (y > hi - rad ? hi - rad : y);
    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > rad * rad) return outside;
    // ">" chevron: two strokes of half-width 13 with round ends
    const double w = 13;
    if (seg_dist(x, y, 66, 74, 122, 128) <= w || seg_dist(x, y, 122, 128, 66, 182) <= w) return chevron;
    // cursor bar
    if (x >= 138 && x <= 196 && y >= 166 && y <= 190) return bar;
    return square;
}

void put32(std::string& s, uint32_t v) {
    s += static_cast<char>(v >> 24);
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}

void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put32(png, crc32(body.data(), body.size()));
}

uint8_t mix(uint8_t a, uint8_t b, int k) {
    return static_cast<uint8_t>((a * (kLevels - k) + b * k + kLevels / 2) / kLevels);
}

std::vector<uint8_t> make_icon() {
    // pixel indexes, one filter byte (0, none) before every row
    std::string raw;
    raw.reserve(static_cast<size_t>(kSize) * (kSize + 1));
    for (int y = 0; y < kSize; ++y) {
        raw += '\0';
        for (int x = 0; x < kSize; ++x) {
            int count[4] = {0, 0, 0, 0};
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx) ++count[sample(x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub)];
            int idx;
            if (count[outside] > 0)
                idx = kEdgeBase + (kLevels - count[outside]);  // the glyphs keep clear of the edge
            else if (count[chevron] > 0)
                idx = kGreenBase + count[chevron];
            else if (count[bar] > 0)
                idx = kWhiteBase + count[bar];
            else
                idx = kEdgeBase + kLevels;  // plain navy
            raw += static_cast<char>(idx);
        }
    }
    std::string plte, trns;
    for (int k = 0; k <= kLevels; ++k) {  // 0..16
        plte.append(reinterpret_cast<const char*>(kNavy), 3);
        trns += static_cast<char>((k * 255 + kLevels / 2) / kLevels);
    }
    for (const uint8_t* c : {kGreen, kWhite})
        for (int k = 1; k <= kLevels; ++k) {
            plte += static_cast<char>(mix(kNavy[0], c[0], k));
            plte += static_cast<char>(mix(kNavy[1], c[1], k));
            plte += static_cast<char>(mix(kNavy[2], c[2], k));
        }
    // zlib stream of stored deflate blocks
    std::string z = "\x78\x01";
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
        z += static_cast<char>(pos + n == raw.size() ? 1 : 0);  // BFINAL, BTYPE 00
        z += static_cast<char>(n & 0xff);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xff);
        z += static_cast<char>((~n >> 8) & 0xff);
        z.append(raw, pos, n);
        pos += n;
    }
    uint32_t a = 1, b = 0;  // Adler-32
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, kSize);
    put32(ihdr, kSize);
    ihdr += '\x08';                // bit depth
    ihdr += '\x03';                // indexed colour
    ihdr += std::string(3, '\0');  // compression, filter, interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "PLTE", plte);
    chunk(png, "tRNS", trns);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return std::vector<uint8_t>(png.begin(), png.end());
}

}  // namespace

const std::vector<uint8_t>& dbg_http_icon_png() {
    static const std::vector<uint8_t> png = make_icon();
    return png;
}
