/*
 * Turns what an encoder source delivers into plain data that tests can assert on. Reading copies
 * the codec config, the frames and their times into one struct; decoding and ADTS writing both
 * start from that struct and never touch the source. The config has to travel with the frames
 * because raw AAC packets do not state their own rate: the decoder takes it as extradata, and the
 * ADTS writer repeats its fields in each frame header.
 */
#include "AacCheck.h"

#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MetaData.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <fstream>

namespace vrtest {

EncodedAudio readEncoded(const android::sp<android::MediaSource>& source, int maxFrames) {
    EncodedAudio out;
    for (;;) {
        // Config buffers do not count towards the limit. A limit of 0 returns before the first
        // read, and stopping at the limit leaves endStatus at OK.
        if (maxFrames >= 0 && static_cast<int>(out.frames.size()) >= maxFrames) break;
        android::MediaBuffer* buffer = nullptr;
        const android::status_t err = source->read(&buffer);
        if (err != android::OK) {
            out.endStatus = err;
            break;
        }
        const uint8_t* data = static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset();
        std::vector<uint8_t> bytes(data, data + buffer->range_length());
        int32_t isConfig = 0;
        int64_t timeUs = -1;
        buffer->meta_data()->findInt32(android::kKeyIsCodecConfig, &isConfig);
        buffer->meta_data()->findInt64(android::kKeyTime, &timeUs);
        // The bytes and both metadata values are copied out first, since the buffer may not be
        // used after its release.
        buffer->release();
        if (isConfig) {
            // Only the first config is kept; later ones just raise the count, so a test can notice
            // duplicates.
            if (out.configBuffers == 0) {
                out.config = bytes;
                out.configTimeUs = timeUs;
                out.configFirst = out.frames.empty();
            }
            ++out.configBuffers;
        } else {
            out.frames.push_back(std::move(bytes));
            out.timesUs.push_back(timeUs);
        }
    }
    return out;
}

bool parseAsc(const std::vector<uint8_t>& config, AscFields* out) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    if (config.size() < 2) return false;
    out->objectType = config[0] >> 3;
    // The rate index straddles the two bytes. For 0x11 0x90 the object type is 2, the index is (1
    // << 1) | 1 = 3, giving 48000, and the channel field is 2. Indexes from 12 up have no table
    // entry and give -1.
    const int index = ((config[0] & 0x7) << 1) | (config[1] >> 7);
    out->sampleRate = index < 12 ? kRates[index] : -1;
    out->channels = (config[1] >> 3) & 0xF;
    return true;
}

DecodedAudio decodeAac(const EncodedAudio& encoded) {
    DecodedAudio out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx == nullptr) {
        // -1 means that no decoder could be set up, as opposed to a positive count of refused
        // data.
        out.errors = -1;
        return out;
    }
    // The context frees its extradata with FFmpeg's allocator, so the block must come from
    // av_mallocz. The zeroed padding is there because FFmpeg's bit readers may run past the end.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(encoded.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, encoded.config.data(), encoded.config.size());
    ctx->extradata_size = static_cast<int>(encoded.config.size());
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        out.errors = -1;
        return out;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto collect = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out.sampleRate = frame->sample_rate;
            out.channels = frame->ch_layout.nb_channels;
            out.frameSamples.push_back(frame->nb_samples);
            if (out.pcm.size() < static_cast<size_t>(out.channels)) out.pcm.resize(out.channels);
            for (int c = 0; c < out.channels; ++c) {
                if (frame->format != AV_SAMPLE_FMT_FLTP) {
                    ++out.errors;
                    break;
                }
                // FFmpeg aligns its sample planes for any sample type.
                const float* s = static_cast<const float*>(static_cast<const void*>(frame->extended_data[c]));
                out.pcm[c].insert(out.pcm[c].end(), s, s + frame->nb_samples);
            }
            av_frame_unref(frame);
        }
    };
    for (const auto& f : encoded.frames) {
        if (av_new_packet(packet, static_cast<int>(f.size())) < 0) {
            ++out.errors;
            continue;
        }
        std::memcpy(packet->data, f.data(), f.size());
        if (avcodec_send_packet(ctx, packet) < 0) ++out.errors;
        av_packet_unref(packet);
        collect();
    }
    // A null packet starts draining, so frames the decoder still holds come out in the last
    // collect().
    avcodec_send_packet(ctx, nullptr);
    collect();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return out;
}

// A sine crosses zero twice per period: 2000 crossings in one second give 1000 Hz. Skipping
// samples leaves out the codec's start-up, and too few samples give 0.
double toneFrequency(const std::vector<float>& samples, int sampleRate, size_t skip) {
    if (samples.size() <= skip + 1 || sampleRate <= 0) return 0;
    size_t crossings = 0;
    for (size_t i = skip + 1; i < samples.size(); ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    const double seconds = static_cast<double>(samples.size() - skip - 1) / sampleRate;
    return crossings / seconds / 2.0;
}

bool writeAdts(const std::string& path, const EncodedAudio& encoded) {
    AscFields asc{};
    if (!parseAsc(encoded.config, &asc)) return false;
    const int index = ((encoded.config[0] & 0x7) << 1) | (encoded.config[1] >> 7);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& f : encoded.frames) {
        const size_t length = f.size() + 7;
        uint8_t h[7];
        h[0] = 0xFF;
        h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
        // ADTS stores the object type minus one. With type 2, index 3 and two channels this byte
        // is 0x4C, and the channels' low bits land in the next one.
        h[2] = static_cast<uint8_t>(((asc.objectType - 1) << 6) | (index << 2) | ((asc.channels >> 2) & 0x1));
        // The 13-bit length counts the 7 header bytes too and is spread over three bytes: 2 bits
        // here, then 8, then 3.
        h[3] = static_cast<uint8_t>(((asc.channels & 0x3) << 6) | ((length >> 11) & 0x3));
        h[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
        h[5] = static_cast<uint8_t>(((length & 0x7) << 5) | 0x1F);
        h[6] = 0xFC;
        out.write(reinterpret_cast<const char*>(h), sizeof(h));
        out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    return static_cast<bool>(out);
}

}  // namespace vrtest
