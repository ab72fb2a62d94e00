#pragma once

// Cuts NAL units from the front of a file through one read buffer: each unit
// comes with the bytes ahead of its prefix, and a unit is handed out only
// when its end has been seen (the next prefix or the end of the file), so no
// unit is cut at the buffer's edge and the file's last bytes are kept.
//
// Threads: one thread at a time.

#include <cstdint>
#include <cstdio>
#include <vector>

namespace cg::client::env {

class NaluFileReader {
public:
    static constexpr size_t kDefaultBufferSize = 16777216;  // 16 MiB

    // `file` is not owned. False when the buffer cannot be allocated.
    bool open(std::FILE* file, size_t bufferSize = kDefaultBufferSize);
    // Frees the buffer; open makes it again.
    void close();
    // Empties the buffer (after the file was rewound).
    void reset();
    // 0 with the next unit in *unit (empty at the end of the file) and the
    // offset of its header byte in *offset; 20201 when reading failed; 20204
    // when the data holds no unit prefix or a unit does not fit the buffer.
    int read(std::vector<uint8_t>* unit, size_t* offset);

private:
    int fill();

    std::FILE* m_file = nullptr;
    std::vector<uint8_t> m_buffer;
    size_t m_count = 0;  // bytes buffered
    bool m_eof = false;
};

}  // namespace cg::client::env
