/*
 * Turns a list of pictures into one looping grey GIF, built whole in memory and then written in
 * one go. Each picture is converted to 8-bit grey and its bytes go through a CodeWriter as plain
 * LZW literals, with clear codes between them so that nothing is really compressed. The screen
 * takes the largest width and the largest height found among the frames. The target file is opened
 * only after the stream is complete, so a call refused for its frames leaves an existing file
 * alone.
 */
#include "morvacommon/autotest/result_gif.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kClearCode = 256;
constexpr int kEndCode = 257;
// After a clear code new table entries start at 258. The first literal adds none, so 250 literals
// reach entry 506 at most, below 511, where the decoder would widen its codes to 10 bits.
constexpr int kCodeBits = 9;
// Literals sent between two clear codes: the table the decoder builds stays
// below 512 entries, so every code keeps 9 bits and no compression state is
// needed (an uncompressed GIF stream).
constexpr int kLiteralsPerClear = 250;

// LSB-first bit packing into sub-blocks of at most 255 bytes.
class CodeWriter {
public:
    // Fewer than 8 bits are left over between calls, so at most 16 of the 32 bits are in use. From
    // empty, put(256) pushes 0x00 and keeps one set bit; put(5) then pushes 0x0B and keeps two
    // zero bits.
    void put(int code) {
        m_bits |= static_cast<uint32_t>(code) << m_count;
        m_count += kCodeBits;
        while (m_count >= 8) {
            push(static_cast<uint8_t>(m_bits & 0xff));
            m_bits >>= 8;
            m_count -= 8;
        }
    }
    std::string finish() {
        if (m_count > 0) push(static_cast<uint8_t>(m_bits & 0xff));
        m_bits = 0;
        m_count = 0;
        std::string out;
        // 600 bytes become blocks of 255, 255 and 90, each led by its length; the zero length
        // after the loop ends the image data.
        for (size_t at = 0; at < m_bytes.size(); at += 255) {
            const size_t n = std::min<size_t>(255, m_bytes.size() - at);
            out.push_back(static_cast<char>(n));
            out.append(reinterpret_cast<const char*>(m_bytes.data() + at), n);
        }
        out.push_back('\0');
        return out;
    }

private:
    void push(uint8_t byte) { m_bytes.push_back(byte); }
    uint32_t m_bits = 0;
    int m_count = 0;
    std::vector<uint8_t> m_bytes;
};

void put16(std::string& out, int value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

}  // namespace

bool writeResultGif(const std::string& path, const std::deque<QImage>& frames) {
    if (frames.empty()) return false;
    int width = 0, height = 0;
    for (const QImage& frame : frames) {
        if (frame.width() > 65535 || frame.height() > 65535) return false;
        width = std::max(width, frame.width());
        height = std::max(height, frame.height());
    }
    // Null frames measure 0 x 0, so a list of nothing but null frames ends here.
    if (width == 0 || height == 0) return false;
    std::string gif = "GIF89a";
    put16(gif, width);
    put16(gif, height);
    gif.push_back(static_cast<char>(0xF7));  // global table of 256 colours
    gif.push_back('\0');
    gif.push_back('\0');
    // Entry i is the grey (i, i, i), which lets a pixel's byte serve directly as its colour index.
    for (int i = 0; i < 256; ++i) gif.append(3, static_cast<char>(i));
    // Loop forever.
    gif += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (const QImage& source : frames) {
        if (source.isNull()) continue;
        const QImage frame = source.convertToFormat(QImage::Format_Grayscale8);
        // The explicit length keeps the zero byte, at which a plain literal would end.
        gif += std::string("\x21\xF9\x04\x00", 4);
        put16(gif, 100);  // 1 s, in hundredths
        gif += std::string("\x00\x00", 2);
        gif.push_back(',');
        put16(gif, 0);
        put16(gif, 0);
        put16(gif, frame.width());
        put16(gif, frame.height());
        gif.push_back('\0');
        gif.push_back(8);  // minimum code size
        CodeWriter codes;
        // Starting at the limit makes the first pixel send a clear code before its literal.
        int sinceClear = kLiteralsPerClear;
        for (int y = 0; y < frame.height(); ++y) {
            const uchar* row = frame.constScanLine(y);
            for (int x = 0; x < frame.width(); ++x) {
                if (sinceClear == kLiteralsPerClear) {
                    codes.put(kClearCode);
                    sinceClear = 0;
                }
                codes.put(row[x]);
                ++sinceClear;
            }
        }
        codes.put(kEndCode);
        gif += codes.finish();
    }
    gif.push_back(';');
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return false;
    // The flush pushes out buffered bytes, so a write that fails late still shows in the result.
    return std::fwrite(gif.data(), 1, gif.size(), file.get()) == gif.size() && std::fflush(file.get()) == 0;
}
