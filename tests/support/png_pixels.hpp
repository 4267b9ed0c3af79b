// A screenshot's pixels, decoded with gdk-pixbuf, so that a test can check
// the picture's size and what it shows instead of only its signature.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace test_support {

// Decodes PNG bytes once, in the constructor, into a row-by-row copy of their red, green and blue
// values; the accessors then read only that copy. A failed decode does not throw: it leaves a
// message in error(), a size of 0 by 0 and no pixels, so a test checks error() first. Colours
// compare by exact value, and GoogleTest prints them through PrintTo.
struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const Rgb&) const = default;
    // Perceived brightness, 0 to 255.
    int luminance() const { return (r * 299 + g * 587 + b * 114) / 1000; }
};

inline void PrintTo(const Rgb& c, std::ostream* os) { *os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")"; }

class PngPixels {
public:
    explicit PngPixels(const std::vector<std::uint8_t>& bytes) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        GError* error = nullptr;
        if (!gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) ||
            !gdk_pixbuf_loader_close(loader, &error)) {
            m_error = error ? error->message : "not a PNG";
            if (error) g_error_free(error);
            g_object_unref(loader);
            return;
        }
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (!pixbuf) {
            m_error = "no picture";
            g_object_unref(loader);
            return;
        }
        m_width = gdk_pixbuf_get_width(pixbuf);
        m_height = gdk_pixbuf_get_height(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
        m_pixels.reserve(static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height));
        for (int y = 0; y < m_height; ++y) {
            for (int x = 0; x < m_width; ++x) {
                // Rows start a stride apart, which padding can make larger than width times
                // channels. With stride 12 and 3 channels, pixel (2, 1) starts at byte 12 + 6 =
                // 18. An alpha byte is dropped.
                const guchar* p = data + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
                m_pixels.push_back({p[0], p[1], p[2]});
            }
        }
        // The loader owns the pixbuf and its bytes, so it is released only after the copy.
        g_object_unref(loader);
    }

    // Empty when the bytes decoded as a PNG.
    const std::string& error() const { return m_error; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // In a picture 4 wide, (1, 2) is index 2 * 4 + 1 = 9. Keep x below the width; an index past
    // the last pixel throws std::out_of_range.
    Rgb at(int x, int y) const { return m_pixels.at(static_cast<std::size_t>(y) * m_width + x); }

    // How many different colours the picture holds: 1 for a blank one.
    std::size_t colours() const {
        std::set<std::uint32_t> seen;
        for (const Rgb& p : m_pixels) seen.insert((std::uint32_t(p.r) << 16) | (std::uint32_t(p.g) << 8) | p.b);
        return seen.size();
    }

private:
    std::string m_error;
    int m_width = 0;
    int m_height = 0;
    std::vector<Rgb> m_pixels;
};

}  // namespace test_support
