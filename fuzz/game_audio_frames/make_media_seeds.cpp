// Writes the seed corpora of game_audio_frames and game_video_frames from
// real media: the AAC tone and the video test pattern of the test peers,
// wrapped in the game server's frames. Built by hand in a test build, run
// from the repository root:
//   cmake --build --preset dev --target make_media_seeds
//   build/dev/fuzz/game_audio_frames/make_media_seeds

#include "tests/peers/game_server/game_server_frames.h"
#include "tests/peers/media/aac_tone.h"
#include "tests/peers/media/test_pattern.h"

#include <cstdio>
#include <string>

namespace {

using game_server::Bytes;

bool write(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// channelsByte and rateIndex as the audio target reads its first two bytes.
Bytes audioSeed(uint8_t channelsByte, uint8_t rateIndex, int rate, int channels, int frames, uint8_t stream) {
    Bytes out{channelsByte, rateIndex};
    for (const auto& f : media::aacToneFrames(rate, channels, 1000.0, frames))
        append(out, game_server::audioFrame(stream, f));
    return out;
}

// A video frame whose header states its own picture size and codec byte.
Bytes video(uint32_t index, const Bytes& data, int width, int height, uint8_t codec, bool idr) {
    Bytes f = game_server::videoFrame(index, data, 2, codec);
    game_server::putU16(f, 16 + 40, static_cast<uint16_t>(width));
    game_server::putU16(f, 16 + 42, static_cast<uint16_t>(height));
    f[16 + 44] = idr ? 1 : 2;
    return f;
}

Bytes videoSeed(uint8_t mode, const std::vector<media::EncodedFrame>& stream, int width, int height,
                uint8_t codec) {
    Bytes out{mode};
    uint32_t index = 0;
    for (const auto& f : stream) {
        append(out, video(index, f.data, width, height, codec, f.idr));
        ++index;
    }
    return out;
}

}  // namespace

int main() {
    const std::string audio = "fuzz/corpus/game_audio_frames/";
    bool ok = write(audio + "stereo_48k", audioSeed(1, 0, 48000, 2, 3, 1));
    ok = write(audio + "mono_22k", audioSeed(0, 2, 22050, 1, 3, 2)) && ok;
    // Announced stereo, sent mono: the decoder must not hand on a block of
    // the wrong channel count.
    ok = write(audio + "mono_sent_as_stereo", audioSeed(1, 1, 44100, 1, 2, 1)) && ok;
    {
        Bytes both = audioSeed(1, 0, 48000, 2, 2, 1);
        append(both, game_server::audioFrame(2, media::aacToneFrames(48000, 2, 440.0, 1)[0]));
        append(both, game_server::audioFrame(3, media::aacToneFrames(48000, 2, 440.0, 1)[0]));
        ok = write(audio + "two_streams_and_a_stranger", both) && ok;
    }

    const std::string video = "fuzz/corpus/game_video_frames/";
    auto h264 = media::makeH264PatternEncoder(64, 32, 30, 200000);
    if (!h264) return 1;
    const auto stream = media::encodePatternStream(*h264, 0, 3, 0);
    ok = write(video + "h264_adapter", videoSeed(0, stream, 64, 32, 1)) && ok;
    ok = write(video + "h264_openh264", videoSeed(1, stream, 64, 32, 1)) && ok;
    ok = write(video + "h264_avcodec", videoSeed(2, stream, 64, 32, 1)) && ok;
    // The header names a larger picture than the stream codes.
    ok = write(video + "h264_header_larger_than_stream", videoSeed(0, stream, 128, 64, 1)) && ok;
    if (auto hevc = media::makeHevcPatternEncoder(64, 32, 30, 200000)) {
        const auto hevcStream = media::encodePatternStream(*hevc, 0, 3, 0);
        ok = write(video + "hevc_qx", videoSeed(3, hevcStream, 64, 32, 3)) && ok;
        ok = write(video + "hevc_adapter", videoSeed(0, hevcStream, 64, 32, 3)) && ok;
    }
    return ok ? 0 : 1;
}
