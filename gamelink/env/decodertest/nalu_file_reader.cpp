/*
 * Serves NAL units from a sliding window over the file: the first m_count bytes of m_buffer are
 * those read but not yet handed out. read looks for a unit at the front, calls fill while its end
 * is uncertain, then copies it out and moves the rest down. open must come before read, and reset
 * must follow a change of the file position.
 */
#include "gamelink/env/decodertest/nalu_file_reader.h"

#include "gamelink/env/decodertest/decodertest.h"
#include "gamelink/h264/h264_parser.h"
#include "gamelink/report/report_log.h"

#include <cstring>
#include <new>

#define VLOG(level, ...) report_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace cg::client::env {

bool NaluFileReader::open(std::FILE* file, size_t bufferSize) {
    m_file = file;
    try {
        m_buffer.assign(bufferSize, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    reset();
    return true;
}

void NaluFileReader::close() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(m_buffer);
    m_file = nullptr;
    reset();
}

void NaluFileReader::reset() {
    m_count = 0;
    m_eof = false;
}

int NaluFileReader::fill() {
    const size_t want = m_buffer.size() - m_count;
    const size_t got = std::fread(m_buffer.data() + m_count, 1, want, m_file);
    m_count += got;
    // A short fread means either an error or the end, and ferror tells which. A fill that ends
    // exactly at the file's last byte leaves m_eof false; the next one gets 0 bytes and sets it.
    if (got < want) {
        if (std::ferror(m_file)) {
            VLOG(REPORT_LOG_INFO, "std::fread failed with ferror %d", std::ferror(m_file));
            return kDecoderTestReadFailed;
        }
        VLOG(REPORT_LOG_INFO, "end of file");
        m_eof = true;
    }
    return 0;
}

int NaluFileReader::read(std::vector<uint8_t>* unit, size_t* offset) {
    unit->clear();
    *offset = 0;
    for (;;) {
        if (m_count > 4) {
            size_t b = 0, e = 0;
            if (!video::h264::findNalUnit(m_buffer.data(), m_count, &b, &e)) {
                VLOG(REPORT_LOG_INFO, "did not find nal unit start");
                return kDecoderTestDecodeFailed;
            }
            if (e == m_count && !m_eof) {
                // The unit may go on past the buffered bytes.
                if (m_count == m_buffer.size()) {
                    VLOG(REPORT_LOG_INFO, "nal unit larger than the read buffer");
                    return kDecoderTestDecodeFailed;
                }
                // The check above leaves room for at least one byte, so fill either adds data or
                // sets m_eof, and the loop cannot spin.
                if (int rc = fill()) return rc;
                continue;
            }
            unit->assign(m_buffer.begin(), m_buffer.begin() + e);
            *offset = b;
            std::memmove(m_buffer.data(), m_buffer.data() + e, m_count - e);
            m_count -= e;
            return 0;
        }
        if (m_eof) return 0;  // at most 4 bytes left: no unit in them
        if (int rc = fill()) return rc;
    }
}

}  // namespace cg::client::env
